"""A client's requests in lanes, as a broker's order path stands apart from its data paths: the
orders and what tells about them go in one lane, the histories in another, every other request
in a third, each lane answered one request after the other in the order they came,
the three beside each other. So an order, and the contract look-up that comes before it, is
answered while the same client's long history is made, and the order still after every order
request before it (its status after its own placement); the answers of each path keep their
requests' order. A clock request is answered after every request before it in every lane (and
holds none after it): a client reads its answer as the sign that the gateway has answered all it
sent before (the terminal settles a line on it).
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
    least every `sliceSeconds()` of their work; `reached` waits until a number of them have been
    answered."""

    def __init__(
        self, answer: Callable[[list[str]], Awaitable[None]], sliceSeconds: Callable[[], float]
    ):
        self._answer = answer
        self._sliceSeconds = sliceSeconds
        self._waiting: asyncio.Queue = asyncio.Queue(MAX_WAITING)
        self.handed = 0  # requests handed to the lane
        self.answered = 0  # of those, answered
        self._marks: list[tuple[int, asyncio.Future]] = []

    async def hand(self, fields: list[str], after: tuple[tuple[Lane, int], ...] = ()) -> None:
        """Queues a request; `after` (lanes and counts): it is answered only once each of those
        lanes has answered that many."""
        await self._waiting.put((fields, after))
        self.handed += 1

    async def end(self) -> None:
        """The connection has ended: the lane answers what it holds, then stops."""
        await self._waiting.put(None)

    async def reached(self, count: int) -> None:
        if self.answered >= count:
            return
        mark = asyncio.get_running_loop().create_future()
        self._marks.append((count, mark))
        await mark

    async def work(self) -> None:
        """Answers the lane's requests in order, with a turn of the loop at least every slice of
        their work: a client's burst (a P&L request per position) never holds the other clients
        until it is done."""
        turnAt = time.perf_counter() + self._sliceSeconds()
        while (item := await self._waiting.get()) is not None:
            fields, after = item
            for lane, count in after:
                await lane.reached(count)
            await self._answer(fields)
            self.answered += 1
            if self._marks:
                self._wake()
            if time.perf_counter() >= turnAt:
                await _turn()
                turnAt = time.perf_counter() + self._sliceSeconds()

    def _wake(self) -> None:
        kept = []
        for count, mark in self._marks:
            if self.answered >= count:
                if not mark.done():
                    mark.set_result(None)
            else:
                kept.append((count, mark))
        self._marks = kept


class Lanes:
    """A client's lanes: `hand` queues each request read in its own, `work` answers them until
    `end`. The clock requests have a lane of their own, each waiting for the others to have
    answered what came before it (waiting in the lane of the rest, a clock request would hold
    every request after it there until the history before it was out)."""

    def __init__(
        self, answer: Callable[[list[str]], Awaitable[None]], sliceSeconds: Callable[[], float]
    ):
        self.orders, self.histories, self.data, self.clocks = (
            Lane(answer, sliceSeconds) for _ in range(4)
        )

    async def hand(self, fields: list[str]) -> None:
        text = fields[0] if fields else ""
        msgId = int(text) if text.isascii() and text.isdigit() else None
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
