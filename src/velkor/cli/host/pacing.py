"""The host's own requests at the client library's pace.

The client library lets out `MaxRequests` messages every `RequestsInterval` seconds (45 a second)
and holds the rest in one queue, first come first served: an order sent after a burst of data
requests waits behind every one of them. So the host hands what it asks for in numbers (contract
look-ups, quote lines and snapshots and their cancellations, P&L subscriptions) to the library
through its `RequestLane`, which lets out at most that pace less `ORDER_HEADROOM` messages an
interval, counting every message the library is handed from anywhere, and none while the library
holds messages back. An order, a change or a cancel goes to the library at once and finds it free.

Within the lane the requests of the line being run go first, then the rest (the subscriptions made
at connecting, quotes the trader did not ask for, what earlier lines left behind), each in the
order asked.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
from collections import deque
from collections.abc import Callable
from contextvars import ContextVar

from loguru import logger
from velkor.helpers import boundSetting

from .follow import follow

# Messages an interval of the library's pace that the lane leaves to what goes to the library at
# once (orders, changes, cancels, a command's own requests). Read at each request.
ORDER_HEADROOM = 5


class Line:
    """One command line as the lane and the quote table know it: its word."""

    __slots__ = ("word",)

    def __init__(self, word: str):
        self.word = word


# The line whose command is running in this context (set as each line starts).
LINE: ContextVar[Line | None] = ContextVar("LINE", default=None)


class RequestLane:
    """The queue of the host's own requests in front of the client library's pace.

    `client` is the library's client (`ib.client`); a broker without one (the simulated broker in
    this process) is not paced, and its requests go at once."""

    def __init__(self, client):
        self.client = client
        self._paced = all(
            hasattr(client, name)
            for name in ("sendMsg", "MaxRequests", "RequestsInterval", "throttleStart")
        )
        self._handed: deque[float] = deque()  # loop times of the messages handed to the library
        self._holding = False  # the library holds messages back
        self._first: deque = deque()  # (make, future) of the line being run
        self._later: deque = deque()  # the others
        self._wake: asyncio.TimerHandle | None = None
        self.current: Line | None = None
        if self._paced:
            follow(client, "sendMsg", self._noted)
            client.throttleStart += self._held
            client.throttleEnd += self._freed

    @property
    def waiting(self) -> int:
        """Requests the lane holds."""
        return len(self._first) + len(self._later)

    def lineStarts(self, word: str) -> Line:
        """A new line runs (in the caller's context): its requests go ahead of those that earlier
        lines left waiting, which keep their order ahead of the rest."""
        line = Line(word)
        LINE.set(line)
        self.current = line
        if self._first:
            self._later.extendleft(reversed(self._first))
            self._first.clear()
        return line

    def send(self, make: Callable[[], object], *, later: bool | None = None) -> asyncio.Future:
        """Hands one request to the library by calling `make()` (which sends it) once the lane
        lets it out: at once when the lane has room and nothing waits ahead of it. Answers the
        future of what `make` answered or raised. `later`: whether it waits behind the requests
        of the line being run (true: the trader did not ask for it); by default, unless it is
        one of them."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # off the loop (a broker in this process, before its loop runs)
            loop = None
        if loop is None or not self._paced:
            future = loop.create_future() if loop is not None else concurrent.futures.Future()
            _made(make, future)
            return future
        future = loop.create_future()
        first = LINE.get() is self.current if later is None else not later
        if not self._first and (first or not self._later) and self._room():
            _made(make, future)
        else:
            (self._first if first else self._later).append((make, future))
            self._schedule()
        return future

    def sendLater(self, make: Callable[[], object], what: str, *, later: bool | None = None) -> None:
        """`send` for a request nobody awaits: a failure is logged with `what` it was."""
        self.send(make, later=later).add_done_callback(lambda done: _logFailure(done, what))

    def _room(self) -> bool:
        if not self._paced:
            return True
        most = self.client.MaxRequests
        if not most:
            return True
        if self._holding:
            return False
        now = asyncio.get_running_loop().time()
        interval = self.client.RequestsInterval
        handed = self._handed
        while handed and now - handed[0] > interval:
            handed.popleft()
        headroom = boundSetting(__name__, "ORDER_HEADROOM", most=most)
        return len(handed) < max(most - headroom, 1)

    def _noted(self, msg) -> None:
        if msg:  # None: the library sending what it held back
            self._handed.append(asyncio.get_running_loop().time())

    def _held(self) -> None:
        self._holding = True

    def _freed(self) -> None:
        self._holding = False
        self._release()

    def _schedule(self) -> None:
        if self._wake is not None or not (self._first or self._later):
            return
        loop = asyncio.get_running_loop()
        if self._holding:
            return  # the library says when it has let out what it held
        # A moment after the oldest message counted leaves the library's window.
        when = (self._handed[0] + self.client.RequestsInterval) if self._handed else loop.time()
        self._wake = loop.call_at(when + 0.001, self._release)

    def _release(self) -> None:
        self._wake = None
        while (self._first or self._later) and self._room():
            make, future = (self._first or self._later).popleft()
            if not future.cancelled():
                _made(make, future)
        self._schedule()


def _made(make: Callable[[], object], future: asyncio.Future) -> None:
    try:
        answer = make()
    except Exception as error:
        future.set_exception(error)
    else:
        future.set_result(answer)


def _logFailure(done: asyncio.Future, what: str) -> None:
    if not done.cancelled() and done.exception() is not None:
        logger.warning("{} could not be asked for: {}", what, done.exception())
