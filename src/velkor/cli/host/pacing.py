"""The host's own requests at the client library's pace.

The client library lets out `MaxRequests` messages every `RequestsInterval` seconds (45 a second)
and holds the rest in one queue, first come first served: an order sent after a burst of data
requests waits behind every one of them. So the host hands what it asks for in numbers (contract
look-ups, quote lines and snapshots and their cancellations, P&L subscriptions) to the library
through its `RequestLane`, which lets out at most that pace less `ORDER_HEADROOM` messages an
interval, counting every message the library is handed from anywhere, and none while the library
holds messages back. An order, a change or a cancel goes to the library at once and finds it free.

Within the lane the requests of the order lines being run go first (`ORDER_WORDS`: a buy, a
change, a cancel: what an order asks before it goes), and they take the room of each interval that
the rest leaves to orders, so that an order line is never held by what the others asked, however
much they asked. Then the requests of the other lines being run (a typed line, a scheduled one, an
`add` of hundreds of quotes, the quotes of each command an `expand` runs), then the cancellations
(they free the lines the others ask for) and the requests that wait for a line one of them frees,
then the requests of the running lines that the trader did not ask for, then the rest (the
subscriptions made at connecting, what lines left behind when they ended), each in the order
asked. So an order typed after `rm` of a hundred rows looks its symbol up and asks for its quote
at once, ahead of their hundred cancellations, which free nothing it needs.

A wait for the gateway's answer to what an order line sent (the account's working orders, an
order's, a change's or a cancel's answer) counts only the time after the library has let the
request out: `LibraryHold` says whether the library holds requests back, and a wait that ends
while it does is waited again once it has let them out (at most HELD_ANSWER_WAIT seconds on).
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import functools
import math
from collections import deque
from collections.abc import Awaitable, Callable
from contextvars import ContextVar

from loguru import logger
from velkor.helpers import Turns, boundSetting, secondsSetting

# Messages an interval of the library's pace that the lane leaves to what goes to the library at
# once (orders, changes, cancels) and to the order lines' requests: an order sends four to six (a
# look-up, the account's positions and open orders, a quote that prices it, the order) and a
# line's settling one more. Read at each request.
ORDER_HEADROOM = 8
# Seconds the requests of the line being run must have paused before the others take the room: a
# line that asks one thing after another (`positions` qualifies each position in turn) waits a
# round trip between two, and the rest would take every room that frees meanwhile. Read at use.
LINE_QUIET = 0.1
# The commands whose lines are orders, changes and cancels: what they ask goes ahead of every
# other line's requests (`straddle` and `align` send orders too).
ORDER_WORDS = frozenset({"buy", "modify", "cancel", "evict", "fast", "scale", "straddle", "align"})
# Seconds at most that a wait for the gateway's answer is drawn out while the client library holds
# requests back: a library that never lets them out still ends the wait. Read at use.
HELD_ANSWER_WAIT = 120.0
# Seconds of the loop that the requests the lane lets out at once may take before the loop gets a
# turn (the rest go in the turns after it, in their order): a window's worth of quote requests
# went out in one turn, each handed to the library while another thread wanted the interpreter,
# and held the loop 17-127 ms. Read at use.
BULK_TURN = 0.01


def heldPast() -> str:
    """Why a wait for the gateway's answer ended with the client library still holding its
    request back: said by every such wait."""
    most = secondsSetting(__name__, "HELD_ANSWER_WAIT") or 0.0
    return f"the client library held the request back past HELD_ANSWER_WAIT ({most:g} s)"


class LibraryHold:
    """Whether the client library holds requests back behind its pace (its `throttleStart` and
    `throttleEnd`), for the waits on the gateway's answers: the time a request sits in the
    library's queue is not the gateway's."""

    __slots__ = ("holding", "_listeners")

    def __init__(self, calls=None):
        """`calls`: what tells the library's holding back (`LaneCalls`); None, or a library
        without a pace, never holds."""
        self.holding = False
        self._listeners: list[Callable[[], None]] = []
        if calls is not None and getattr(calls, "throttleStart", None) is not None:
            calls.throttleStart += self._held
            calls.throttleEnd += self._freed

    def listen(self, freed: Callable[[], None]) -> None:
        """`freed()` is called each time the library has let out what it held back."""
        self._listeners.append(freed)

    def unlisten(self, freed: Callable[[], None]) -> None:
        with contextlib.suppress(ValueError):
            self._listeners.remove(freed)

    def dropped(self) -> None:
        """The connection has ended: nothing is held back any longer."""
        if self.holding:
            self._freed()

    async def within(self, awaitable: Awaitable, seconds: float):
        """What `awaitable` answers, waited for `seconds` as `asyncio.wait_for` does (TimeoutError
        when they pass, the awaitable then cancelled), except that a wait that ends while the
        library holds requests back is waited again, `seconds` from when it has let them out. The
        holding back is waited through for at most HELD_ANSWER_WAIT seconds in all: a wait that
        ends with the library still holding them then raises a TimeoutError that says so (the
        request may never have reached the gateway)."""
        answer = asyncio.ensure_future(awaitable)
        loop = asyncio.get_running_loop()
        try:
            await asyncio.wait((answer,), timeout=seconds)
            most = secondsSetting(__name__, "HELD_ANSWER_WAIT") or 0.0
            bound = loop.time() + most
            while not answer.done() and self.holding and (left := bound - loop.time()) > 0:
                if not await self._freedWithin(answer, left):
                    break
                await asyncio.wait((answer,), timeout=seconds)
            if not answer.done() and self.holding:
                raise TimeoutError(heldPast())
            if not answer.done():
                raise TimeoutError
            return answer.result()
        finally:
            if not answer.done():
                answer.cancel()

    async def _freedWithin(self, answer: asyncio.Future, seconds: float) -> bool:
        """Waits, at most `seconds`, until the library has let out what it holds or `answer` is
        done; true when the library let them out with `answer` not done."""
        freed = asyncio.get_running_loop().create_future()

        def wake() -> None:
            if not freed.done():
                freed.set_result(None)

        self.listen(wake)
        try:
            await asyncio.wait(
                (answer, freed), timeout=seconds, return_when=asyncio.FIRST_COMPLETED
            )
        finally:
            self.unlisten(wake)
            freed.cancel()
        return not answer.done() and freed.done() and not freed.cancelled()

    def _held(self) -> None:
        self.holding = True

    def _freed(self) -> None:
        self.holding = False
        for freed in tuple(self._listeners):
            freed()


class Line:
    """One command line as the lane and the quote table know it: its word, and whether it is an
    order's (`ORDER_WORDS`)."""

    __slots__ = ("word", "orders")

    def __init__(self, word: str):
        self.word = word
        self.orders = word in ORDER_WORDS


# The line whose command runs in this context (set while it runs).
LINE: ContextVar[Line | None] = ContextVar("LINE", default=None)


class RequestLane:
    """The queue of the host's own requests in front of the client library's pace.

    `calls` are the library client's calls it makes (`LaneCalls` of `ib.client`); a broker
    without a pace (the simulated broker in this process), or none, is not paced, and its
    requests go at once."""

    # The queues, in the order they go: the order lines' requests, the other lines' own, the
    # cancellations (with what waits for a line they free), those of the lines that the trader
    # did not ask for, the rest.
    ORDER, OWN, AHEAD, UNASKED, REST = range(5)

    def __init__(self, calls):
        self.calls = calls
        self._paced = calls is not None and calls.paced
        self._handed: deque[float] = deque()  # loop times of the messages handed to the library
        # whether the library holds messages back (the order lines' waits read it too)
        self.hold = LibraryHold(calls if self._paced else None)
        self._queues: tuple[deque, ...] = tuple(deque() for _ in range(5))  # (make, future, line)
        self._wake: asyncio.TimerHandle | None = None
        self._lastOwn = -math.inf  # loop time the lines' own last request went out
        self._running: set[Line] = set()
        self._following: set[asyncio.Future] = set()  # requests placed behind cancellations
        self._batches = 0  # handing-offs under way (`batch`): their requests wait for its end
        self._turns = None  # this turn of the loop's slice (a Turns of BULK_TURN), while it lasts
        self._turn: asyncio.Handle | None = None  # the loop's next turn, which lets out the rest
        if self._paced:
            calls.followSent(self._noted)
            self.hold.listen(self._release)

    @property
    def waiting(self) -> int:
        """Requests the lane holds."""
        return sum(len(queue) for queue in self._queues)

    @contextlib.contextmanager
    def line(self, word: str):
        """While the block runs, a command line runs (in the caller's context): its requests go
        ahead of the rest. What it leaves waiting when it ends goes behind the requests of the
        lines still running, ahead of the rest."""
        line = Line(word)
        token = LINE.set(line)
        self._running.add(line)
        try:
            yield line
        finally:
            self._running.discard(line)
            LINE.reset(token)
            orders, own, _, unasked, rest = self._queues
            left = [item for queue in (orders, own, unasked) for item in queue if item[2] is line]
            if left:
                for queue in (orders, own, unasked):
                    kept = [item for item in queue if item[2] is not line]
                    queue.clear()
                    queue.extend(kept)
                rest.extendleft(reversed(left))

    @contextlib.contextmanager
    def batch(self):
        """While the block runs, the requests sent are queued as `send` queues them, each in its
        place and order, and let out together as it ends: many requests handed over at once (the
        quotes of a long `add`) cost one look at the library's window, not one each."""
        self._batches += 1
        try:
            yield
        finally:
            self._batches -= 1
            if not self._batches:
                self._release()

    def send(
        self,
        make: Callable[[], object],
        *,
        later: bool | None = None,
        line: Line | None = None,
        ahead: bool = False,
        behind: int | None = None,
    ) -> asyncio.Future:
        """Hands one request to the library by calling `make()` (which sends it) once the lane
        lets it out: at once when the lane has room and nothing waits ahead of it. Answers the
        future of what `make` answered or raised. `later`: whether it waits behind the requests
        the lines being run ask for themselves (true: the trader did not ask for it; false: it is
        one of them, wherever it is asked from); by default, when no running line asks it (the
        line of this context, or `line` when the request is asked on its behalf). `ahead`: a
        cancellation, or a request that waits for the line one frees: behind the lines' own
        requests, ahead of the rest, in the order asked; with `behind`, right behind the first
        `behind` of them (the cancellations that free the line it needs). A running order line's
        own requests go ahead of all of them."""
        loop = self._pacedLoop()
        if loop is None:  # nothing to pace
            try:
                running = asyncio.get_running_loop()
            except RuntimeError:  # off the loop (a broker in this process, before its loop runs)
                running = None
            future = running.create_future() if running is not None else concurrent.futures.Future()
            _made(make, future)
            return future
        future = loop.create_future()
        self._place(make, future, later, line, ahead, behind)
        return future

    def _pacedLoop(self) -> asyncio.AbstractEventLoop | None:
        """The running loop when the lane paces what is sent now; None when nothing is paced."""
        if not self._paced or not self.calls.MaxRequests:
            return None
        try:
            return asyncio.get_running_loop()
        except RuntimeError:
            return None

    def _place(self, make, future, later, line, ahead, behind) -> None:
        """Queues a request (its `future` None when nobody awaits it) as `send` says."""
        line = line or LINE.get()
        ours = line in self._running
        if ahead:
            kind = self.AHEAD
        elif later is False or (later is None and ours):
            kind = self.ORDER if ours and line is not None and line.orders else self.OWN
        else:
            kind = self.UNASKED if ours else self.REST
        queue = self._queues[kind]
        queue.insert(
            self._behindPlace(queue, behind) if ahead else len(queue), (make, future, line)
        )
        if ahead and behind is not None and future is not None:
            self._following.add(future)
            future.add_done_callback(self._following.discard)
        if not self._batches:
            self._release()

    async def ask(
        self,
        make: Callable[[], Awaitable],
        *,
        later: bool | None = None,
        line: Line | None = None,
        ahead: bool = False,
    ):
        """`send` for a request whose answer is awaited (`make` answers an awaitable, as the
        library's `...Async` calls do): the answer, or what the request raised."""
        return await (await self.send(make, later=later, line=line, ahead=ahead))

    def sendLater(
        self,
        make: Callable[[], object],
        what: str | Callable[[], str],
        *,
        later: bool | None = None,
        line: Line | None = None,
        ahead: bool = False,
    ) -> None:
        """`send` for a request nobody awaits: a failure is logged with `what` it was (a text,
        or what makes it, made only then). It has no future of its own to answer: the
        snapshots of a thousand quotes entered at once cost their requests alone."""
        sent = functools.partial(_sentLogged, make, what)
        if self._pacedLoop() is None:
            sent()
        else:
            self._place(sent, None, later, line, ahead, None)

    def dropped(self) -> None:
        """The connection has ended: what waits is not sent (each future fails with a
        ConnectionError, which a request nobody awaits does not log)."""
        for queue in self._queues:
            while queue:
                _, future, _ = queue.popleft()
                if future is not None and not future.done():
                    future.set_exception(ConnectionError("Not connected"))
        self._handed.clear()
        self.hold.dropped()

    def _behindPlace(self, queue: deque, behind: int | None) -> int:
        """Where a request that follows the first `behind` cancellations waiting goes: right after
        them (the requests placed so before it not counted); at the end without `behind`."""
        if behind is None:
            return len(queue)
        passed = 0
        for place, (_, future, _) in enumerate(queue):
            if passed >= behind:
                return place
            if future not in self._following:
                passed += 1
        return len(queue)

    def _next(self) -> int | None:
        """The queue whose request goes next; None when none waits."""
        return next((kind for kind, queue in enumerate(self._queues) if queue), None)

    def _goes(self, kind: int) -> bool:
        """Whether a request of `kind` may go now: a cancellation and the lines' own at once; the
        others once the lines' own requests have paused (LINE_QUIET)."""
        if kind <= self.AHEAD:
            return True
        quiet = secondsSetting(__name__, "LINE_QUIET")
        return asyncio.get_running_loop().time() - self._lastOwn >= quiet

    def _make(self, kind: int, make, future) -> None:
        if kind <= self.OWN:
            self._lastOwn = asyncio.get_running_loop().time()
        _made(make, future)

    def _room(self, kind: int) -> bool:
        """Whether a request of `kind` fits in the library's window: an order line's up to its
        pace less half of ORDER_HEADROOM (it takes the room left to orders, but for what they
        send at once), a cancellation and the other lines' own up to its pace less
        ORDER_HEADROOM, the others up to three quarters of that, so that a line that asks one
        thing after another finds room whenever it asks."""
        if not self._paced:
            return True
        most = self.calls.MaxRequests
        if not most:
            return True
        if self.hold.holding:
            return False
        now = asyncio.get_running_loop().time()
        interval = self.calls.RequestsInterval
        handed = self._handed
        while handed and now - handed[0] > interval:
            handed.popleft()
        headroom = boundSetting(__name__, "ORDER_HEADROOM", most=most)
        room = max(most - headroom, 1)
        if kind == self.ORDER:  # half the headroom: the other half is what goes at once
            return len(handed) < room + (most - room) // 2
        if kind > self.AHEAD:
            room = max(room - room // 4, 1)
        return len(handed) < room

    def _noted(self, msg) -> None:
        if msg:  # None: the library sending what it held back
            self._handed.append(asyncio.get_running_loop().time())

    def _schedule(self) -> None:
        kind = self._next()
        if kind is None or self.hold.holding:
            return  # a library that holds messages back says when it has let them out
        # A moment after the oldest message counted leaves the library's window (when it is
        # full), or once the line's own requests have paused (when only the others wait).
        loop = asyncio.get_running_loop()
        when = loop.time()
        if not self._room(kind):
            when = self._handed[0] + self.calls.RequestsInterval
        if kind > self.AHEAD:
            when = max(when, self._lastOwn + secondsSetting(__name__, "LINE_QUIET"))
        self._wake = loop.call_at(when + 0.001, self._release)

    def _release(self) -> None:
        """Lets out what may go now, in turns of the loop of at most BULK_TURN seconds: what the
        slice leaves goes in the loop's next turn, ahead of anything asked meanwhile of its kind."""
        if self._wake is not None:
            self._wake.cancel()
        self._wake = None
        if self._turn is not None:
            return  # the loop's next turn goes on where this one stopped
        turns = self._slice()
        while (kind := self._next()) is not None and self._goes(kind) and self._room(kind):
            if turns.spent():
                self._turn = asyncio.get_running_loop().call_soon(self._turned)
                return
            make, future, _ = self._queues[kind].popleft()
            if future is None or not future.cancelled():
                self._make(kind, make, future)
        self._schedule()

    def _slice(self):
        """This turn of the loop's slice, shared by every release in it (requests sent one by
        one in a turn take one slice too), started by the first of them: the next turn starts
        another."""
        if self._turns is None:
            self._turns = Turns(secondsSetting(__name__, "BULK_TURN", most=1.0) or 0.0)
            asyncio.get_running_loop().call_soon(self._sliceEnds)
        return self._turns

    def _sliceEnds(self) -> None:
        self._turns = None

    def _turned(self) -> None:
        self._turn = None
        self._release()


def _made(make: Callable[[], object], future: asyncio.Future | None) -> None:
    if future is None:  # nobody awaits it: it says its own failure (`_sentLogged`)
        make()
        return
    try:
        answer = make()
    except Exception as error:
        future.set_exception(error)
    else:
        future.set_result(answer)


def _sentLogged(make: Callable[[], object], what: str | Callable[[], str]) -> None:
    try:
        make()
    except ConnectionError:
        pass  # a connection that ended is said by whoever connects again
    except Exception as error:
        said = what() if callable(what) else what
        logger.warning("{} could not be asked for: {}", said, error)
