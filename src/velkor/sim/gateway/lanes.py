"""A client's requests in lanes, as a broker's order path stands apart from its data paths: the
orders and what tells about them go in one lane, the histories in another, every other request
in a third, each lane answered one request after the other in the order they came,
the three beside each other. So an order, and the contract look-up that comes before it, is
answered while the same client's long history is made, and the order still after every order
request before it (its status after its own placement); the answers of each path keep their
requests' order, but for the contract look-ups: each is answered beside the rest of its lane, as a
broker answers a single contract's details while the same client pulls a whole chain's, so that a
symbol's look-up never waits for a chain asked before it. The client library matches a look-up's
answers by its request id (its details, then their end), which one look-up's answers keep. A clock
request is answered after every request before it in every lane (and holds none after it), the
look-ups answered beside included: a client reads its answer as the sign that the gateway has
answered all it sent before (the terminal settles a line on it).
"""

from __future__ import annotations

import asyncio
import time
import types
from collections.abc import Awaitable, Callable

# Requests of the order path: placing, changing and cancelling orders, the order ids, and what
# tells of the orders (open and completed orders, fills).
ORDER_REQUESTS = frozenset({3, 4, 58, 8, 5, 16, 99, 7, 15})
# Requests of the histories: bars, kept up to date or not, their cancellation, the earliest bar.
HISTORY_REQUESTS = frozenset({20, 25, 87, 90})
# The clock request, answered after every request before it in every lane.
CLOCK_REQUEST = 49
# Requests answered beside the rest of their lane: the contract look-ups (message 9).
BESIDE_REQUESTS = frozenset({9})
# Look-ups of one client answered beside each other at once; the next waits for one of them to
# end (each takes its turn of the gateway's large answers, a slice at a time, `connection.Turns`).
MAX_BESIDE = 16
# Requests read and waiting in one lane, past which the connection is not read until it has
# answered some (a client that sends without pause is held by its socket, not by the gateway's
# memory): far more than the client library's pace sends while a long history is being made.
MAX_WAITING = 4096


@types.coroutine
def _turn():
    """A turn of the loop for whatever else is ready."""
    yield


class Lane:
    """One lane of a client's requests: `hand` queues one (waiting for room when the lane is
    full), `work` answers them in order with `answer` until `end`, with a turn of the loop at
    least every `sliceSeconds()` of their work, those of `beside` (message ids) each in a task of
    its own beside the rest, at most MAX_BESIDE at once; `reached` waits until the first of them
    have been answered."""

    def __init__(
        self,
        answer: Callable[[list[str]], Awaitable[None]],
        sliceSeconds: Callable[[], float],
        beside: frozenset[int] = frozenset(),
    ):
        self._answer = answer
        self._sliceSeconds = sliceSeconds
        self._beside = beside
        self._waiting: asyncio.Queue = asyncio.Queue(MAX_WAITING)
        self.handed = 0  # requests handed to the lane
        self.answered = 0  # of those, answered or being answered beside the rest
        self._marks: list[tuple[int, asyncio.Future]] = []
        self._aside: dict[int, asyncio.Task] = {}  # the requests answered beside, by their place

    async def hand(self, fields: list[str], after: tuple[tuple[Lane, int], ...] = ()) -> None:
        """Queues a request; `after` (lanes and counts): it is answered only once each of those
        lanes has answered that many."""
        await self._waiting.put((fields, after))
        self.handed += 1

    async def end(self) -> None:
        """The connection has ended: the lane answers what it holds, then stops."""
        await self._waiting.put(None)

    async def reached(self, count: int) -> None:
        """Returns once the lane's first `count` requests have been answered (those answered
        beside the rest included)."""
        if self.answered < count:
            mark = asyncio.get_running_loop().create_future()
            self._marks.append((count, mark))
            await mark
        aside = [task for place, task in self._aside.items() if place < count]
        if aside:
            await asyncio.wait(aside)

    async def work(self) -> None:
        """Answers the lane's requests in order, with a turn of the loop at least every slice of
        their work: a client's burst (a P&L request per position) never holds the other clients
        until it is done. A request of `beside` is answered in a task of its own; the lane ends
        once they have too, and one's failure is the lane's."""
        try:
            async with asyncio.TaskGroup() as aside:
                await self._work(aside, asyncio.Semaphore(MAX_BESIDE))
        except ExceptionGroup as failed:
            raise failed.exceptions[0] from None

    async def _work(self, aside: asyncio.TaskGroup, room: asyncio.Semaphore) -> None:
        turnAt = time.perf_counter() + self._sliceSeconds()
        while (item := await self._waiting.get()) is not None:
            fields, after = item
            for lane, count in after:
                await lane.reached(count)
            if self._beside and _messageId(fields) in self._beside:
                await room.acquire()
                place = self.answered
                task = self._aside[place] = aside.create_task(self._answerBeside(fields, room))
                task.add_done_callback(lambda _, place=place: self._aside.pop(place, None))
            else:
                await self._answer(fields)
            self.answered += 1
            if self._marks:
                self._wake()
            if time.perf_counter() >= turnAt:
                await _turn()
                turnAt = time.perf_counter() + self._sliceSeconds()

    async def _answerBeside(self, fields: list[str], room: asyncio.Semaphore) -> None:
        try:
            await self._answer(fields)
        finally:
            room.release()

    def _wake(self) -> None:
        kept = []
        for count, mark in self._marks:
            if self.answered >= count:
                if not mark.done():
                    mark.set_result(None)
            else:
                kept.append((count, mark))
        self._marks = kept


def _messageId(fields: list[str]) -> int | None:
    text = fields[0] if fields else ""
    return int(text) if text.isascii() and text.isdigit() else None


class Lanes:
    """A client's lanes: `hand` queues each request read in its own, `work` answers them until
    `end`. The clock requests have a lane of their own, each waiting for the others to have
    answered what came before it (waiting in the lane of the rest, a clock request would hold
    every request after it there until the history before it was out)."""

    def __init__(
        self, answer: Callable[[list[str]], Awaitable[None]], sliceSeconds: Callable[[], float]
    ):
        self.orders, self.histories, self.clocks = (Lane(answer, sliceSeconds) for _ in range(3))
        self.data = Lane(answer, sliceSeconds, beside=BESIDE_REQUESTS)

    async def hand(self, fields: list[str]) -> None:
        msgId = _messageId(fields)
        if msgId in ORDER_REQUESTS:
            await self.orders.hand(fields)
        elif msgId in HISTORY_REQUESTS:
            await self.histories.hand(fields)
        elif msgId == CLOCK_REQUEST:
            before = tuple((lane, lane.handed) for lane in (self.orders, self.histories, self.data))
            await self.clocks.hand(fields, after=before)
        else:  # the rest, and what is no request at all (answered as such, in order)
            await self.data.hand(fields)

    def work(self) -> list[Awaitable[None]]:
        return [lane.work() for lane in (self.orders, self.histories, self.data, self.clocks)]

    async def end(self) -> None:
        for lane in (self.orders, self.histories, self.data, self.clocks):
            await lane.end()
