"""The clock of a broker gateway reached over the wire, as the host's "now", and what of this
client's requests the gateway has answered.

A gateway reports its time in whole seconds (`reqCurrentTime`). One whose time lies within
`CLOCK_SKEW` of this machine's runs on wall time, and the host follows the wall clock. One that
lies further off runs a simulated clock of its own (the simulated gateway started at another
moment): the host then reads that clock at connecting and, in the background, every
`FOLLOW_INTERVAL` seconds, and "now" is the time last read.

A gateway answers a clock request after its replies to every request the client sent before it
(the simulated gateway answers orders beside the data, each path in order, and the clock after
both). The clock counts the requests
this client queues (less those a gateway answers nothing to, such as the end of a quote's market
data, and the clock requests themselves) and, for each clock request, how many came before it: when its answer arrives, all of those
have been answered (`pending` is false). An order, its change or its cancel, and a list of the
open orders, are answered by answers of their own (a status, an open order or an error under the
order's id; the list's end), which tell it as well: they are not counted, but followed until
that answer comes, so that an order line costs the order alone, not a clock request beside it.
The terminal reads the gateway before a line only while a request may still be unanswered: with
a round trip after a line that sent something else (a subscription), and lines that follow
while its answer is on its way share that one request, waited out once; by waiting for their
own answers while only orders and lists are unanswered; quick lines (`alias`, `math`) send
nothing and never wait.
"""

from __future__ import annotations

import asyncio
import collections
import time
from datetime import datetime

from velkor.helpers import secondsSetting

# Seconds between a gateway's time and this machine's beyond which the gateway is taken to run a
# simulated clock of its own (5 minutes; machine clocks agree far closer than that).
CLOCK_SKEW = 300.0
# Seconds a clock reading may take before the host keeps its last reading.
SYNC_TIMEOUT = 5.0
# Seconds between the terminal's readings of a gateway's own clock between lines.
FOLLOW_INTERVAL = 1.0
# Real seconds, at least, between the two readings of a gateway's own clock its pace is taken from
# (its readings are whole seconds).
PACE_WINDOW = 2.0
# The wire message of a clock request (its id, 49, and version 1).
CLOCK_REQUEST = "49\0"
# Wire messages a gateway answers nothing to, so that nothing the next line reads can follow them:
# the end of a quote's market data (its id, 2, and version 2), which `rm` sends for each quote.
UNANSWERED = ("2\0",)
# Wire messages that ask for the open orders (of this client, of every client), each answered by
# the list's end.
OPEN_ORDER_LISTS = ("5\0", "16\0")
# Wire messages of an order (its id, 3, then the order's) and of its cancel (4, version 1, then the
# order's id), answered under the order's id: the field of the id in each.
ORDER_MESSAGES = {"3": 1, "4": 2}


def _orderOf(msg: str) -> int | None:
    """The order id of an order's or a cancel's wire message; None for any other."""
    fields = msg.split("\0", 3)
    at = ORDER_MESSAGES.get(fields[0])
    if at is None or len(fields) <= at:
        return None
    try:
        return int(fields[at])
    except ValueError:
        return None


class GatewayClock:
    """Reads a gateway's time; `now()` answers it (or wall time for a gateway on wall time);
    `pending` tells whether a request this client sent may still be unanswered."""

    def __init__(self, calls):
        self.calls = calls  # the broker client's calls it makes (`ClockCalls`)
        self.simulated: float | None = None  # the gateway's time last read, when it is its own
        # Its clock seconds a real second, and the reading (monotonic time, seconds) taken from.
        self.pace = 1.0
        self._paceFrom: tuple[float, float] | None = None
        self.sent = 0  # requests this client queued to the gateway
        self.answered = 0  # of those, the ones a clock answer has come back after
        # Clock requests on their way, oldest first: [requests queued up to it, the future of
        # its answer when a reading waits for it, whether a wait for it has run out, the place
        # of the last request answered by its own answer queued before it].
        self.readings: collections.deque[list] = collections.deque()
        # The requests answered by answers of their own, not answered yet, each at its place in
        # the order queued: orders by their ids, lists of the open orders oldest first.
        self._queuedOwn = 0
        self._orders: dict[int, int] = {}
        self._lists: collections.deque[int] = collections.deque()
        self._ownAnswered: asyncio.Future | None = None  # set once none of them is left
        # What the client queues is counted before its pacing (which keeps the order), and every
        # clock answer read, its own requests' and any other's.
        calls.followSent(self._queued)
        calls.followTime(self._answered)
        calls.followOrderAnswers(self._orderAnswered, self._listed)
        calls.disconnectedEvent += self._dropped

    def _queued(self, msg) -> None:
        # The pacing sends what it held back with `sendMsg(None)`: nothing new is queued then.
        if not isinstance(msg, str) or not msg:
            return
        orderId = _orderOf(msg)
        if msg.startswith(CLOCK_REQUEST):
            # A clock request is not counted itself: a line needs only what came before it,
            # and the background reading of a gateway's own clock sends nothing a line reads.
            self.readings.append([self.sent, None, False, self._queuedOwn])
        elif orderId is not None:
            self._queuedOwn += 1
            self._orders[orderId] = self._queuedOwn
        elif msg.startswith(OPEN_ORDER_LISTS):
            self._queuedOwn += 1
            self._lists.append(self._queuedOwn)
        elif not msg.startswith(UNANSWERED):
            self.sent += 1

    def _orderAnswered(self, orderId) -> None:
        if self._orders.pop(orderId, None) is not None:
            self._ownChecked()

    def _listed(self) -> None:
        if self._lists:
            self._lists.popleft()
            self._ownChecked()

    def _ownChecked(self) -> None:
        if not self._orders and not self._lists and self._ownAnswered is not None:
            if not self._ownAnswered.done():
                self._ownAnswered.set_result(None)
            self._ownAnswered = None

    def _ownBefore(self, place: int) -> None:
        """A clock answer: the orders and lists queued before its request were answered too."""
        for orderId in [i for i, at in self._orders.items() if at <= place]:
            del self._orders[orderId]
        while self._lists and self._lists[0] <= place:
            self._lists.popleft()
        self._ownChecked()

    def _answered(self, seconds: int) -> None:
        if self.readings:
            before, reading, _, own = self.readings.popleft()
            self.answered = max(self.answered, before)
            self._ownBefore(own)
            if reading is not None and not reading.done():
                reading.set_result(seconds)
        skew = secondsSetting(__name__, "CLOCK_SKEW")
        self.simulated = None if abs(seconds - time.time()) <= skew else float(seconds)
        self._notePace(float(seconds))

    def _notePace(self, seconds: float) -> None:
        """A gateway's clock may run slower or faster than this machine's: how fast, for the
        waits on it (`ClockWaits`), from readings PACE_WINDOW apart."""
        now = time.monotonic()
        since = self._paceFrom
        if self.simulated is None or since is None or seconds < since[1]:
            self.pace, self._paceFrom = 1.0, (now, seconds)
        elif now - since[0] >= secondsSetting(__name__, "PACE_WINDOW", least=0.1):
            self.pace, self._paceFrom = (seconds - since[1]) / (now - since[0]), (now, seconds)

    def _dropped(self) -> None:
        """A connection's requests end with it: none of them will be answered."""
        self.answered = self.sent
        while self.readings:
            reading = self.readings.popleft()[1]
            if reading is not None:
                reading.cancel()
        self._forgetOwn()

    def _forgetOwn(self) -> None:
        self._orders.clear()
        self._lists.clear()
        self._ownChecked()

    @property
    def pending(self) -> bool:
        return self.sent > self.answered or bool(self._orders or self._lists)

    def settled(self) -> None:
        """What was sent so far is no line's (the start's own requests: the account's, the
        quotes restored): the next line waits for none of its answers."""
        self.answered = self.sent
        self._forgetOwn()

    async def settle(self, bound: float) -> None:
        """Returns once every request sent so far has been answered, within `bound` seconds: by
        a clock request (`sync`) when one of them is answered by nothing of its own, else by
        waiting for the answers of the orders and lists. Those a wait has run out on are not
        waited for again (a gateway that never answers one would hold every later line)."""
        if self.sent > self.answered:
            await self.sync(bound)
            return
        if not self._orders and not self._lists:
            return
        if self._ownAnswered is None:
            self._ownAnswered = asyncio.get_running_loop().create_future()
        try:
            await asyncio.wait_for(asyncio.shield(self._ownAnswered), bound)
        except (TimeoutError, asyncio.CancelledError):
            task = asyncio.current_task()
            if task is not None and task.cancelling():
                raise
            self._forgetOwn()

    def ask(self) -> None:
        """Asks for the gateway's time without waiting: its answer is the next reading."""
        self.calls.reqCurrentTime()

    async def sync(self, bound: float | None = None) -> None:
        """Reads the gateway's time; a gateway that does not answer within `bound` seconds
        (default SYNC_TIMEOUT) leaves the last reading. Its answer also tells that every request
        sent before it was answered."""
        if bound is None:
            bound = secondsSetting(__name__, "SYNC_TIMEOUT")
        if self.readings and self.readings[-1][0] == self.sent:
            # A clock request is on its way and nothing was sent after it: its answer tells the
            # same, and another request would only be one more to wait for. One that a wait has
            # already run out on is not waited for again: the lines after it sent nothing.
            # (Asked again and waited for each time, a gateway slower than the bound, a busy
            # market's, kept every later line waiting its bound.)
            last = self.readings[-1]
            if last[2]:
                return
            if last[1] is None:
                last[1] = asyncio.get_running_loop().create_future()
            reading = last[1]
        else:
            try:
                self.calls.reqCurrentTime()
            except ConnectionError:
                return
            reading = self.readings[-1][1] = asyncio.get_running_loop().create_future()
        try:
            # Shielded: a reading that times out stays in line for its answer.
            await asyncio.wait_for(asyncio.shield(reading), bound)
        except (TimeoutError, asyncio.CancelledError):
            if asyncio.current_task().cancelling():
                raise
            for waited in self.readings:
                if waited[1] is reading:
                    waited[2] = True  # run out on

    def now(self) -> datetime:
        from ...sessions import EASTERN

        return datetime.fromtimestamp(
            self.simulated if self.simulated is not None else time.time(), EASTERN
        )
