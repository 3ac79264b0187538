"""The host's one clock: "now" is the broker's (the simulated market's clock, or the wall clock
for a real gateway), and every date the host derives comes from it."""

from __future__ import annotations

import asyncio
import calendar
import heapq
import itertools
import time
import weakref
from datetime import date, datetime, timedelta
from typing import TYPE_CHECKING, Any

from velkor.helpers import secondsSetting

from .gateway_clock import GatewayClock

# Real seconds between two looks at a clock that is not this machine's while something waits for
# it: a market's clock may run slower or faster than the wall clock, so a wait on it is checked
# against it, never worked out once in wall seconds. Scheduled lines run within this much (plus
# one reading of a gateway's clock) after their time.
CLOCK_POLL = 0.1
# Real seconds (at the clock's pace, if faster) before a waited-for moment from which a gateway's
# own clock is read at every look, not only by its background follower (once a second).
CLOCK_NEAR = 2.0


class ClockWaits:
    """Sleeps by the host's clock (`Clock.clockSleep`, the scheduled tasks' sleep): every waiter
    in one heap, by the moment it waits for and then in the order it came, woken by one timer,
    so that lines scheduled a moment apart run in their order whatever the clock's pace.

    On the wall clock the timer is set for the first moment itself; on a clock of its own (the
    simulated market's, in this process or a gateway's over the wire) it looks every CLOCK_POLL
    real seconds, and near the moment asks a gateway for its time at each look."""

    def __init__(self, host: Clock):
        self.host = host
        self._waiting: list[tuple[float, int, asyncio.Future]] = []
        self._order = itertools.count()
        self._timer: asyncio.TimerHandle | None = None

    async def sleep(self, seconds: float, since: float | None = None) -> None:
        """Returns once the clock reads `seconds` past `since` (epoch seconds; default now)."""
        loop = asyncio.get_running_loop()
        woken = loop.create_future()
        if since is None:
            since = self.host.clockTime()
        # To the microsecond the clock is read in: two waits for one moment are one moment.
        until = round(since + float(seconds), 6)
        heapq.heappush(self._waiting, (until, next(self._order), woken))
        self._arm(loop)
        try:
            await woken
        finally:
            if not woken.done():  # cancelled: the timer forgets it at its next look
                woken.cancel()

    def close(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _arm(self, loop: asyncio.AbstractEventLoop) -> None:
        waiting = self._waiting
        while waiting and waiting[0][2].done():
            heapq.heappop(waiting)
        self.close()
        if not waiting:
            return
        now = self.host.clockTime()
        remaining = waiting[0][0] - now
        own = self.host.clockOfItsOwn()
        if own and remaining <= secondsSetting(__name__, "CLOCK_NEAR") * self.host.clockPace():
            self.host.askClock()
        # The wall clock's timer is set for the moment itself, but looks again within a minute:
        # a host may connect meanwhile to a gateway that keeps a clock of its own.
        delay = min(remaining, secondsSetting(__name__, "CLOCK_POLL") if own else 60.0)
        self._timer = loop.call_later(max(delay, 0.0), self._look, loop)

    def _look(self, loop: asyncio.AbstractEventLoop) -> None:
        self._timer = None
        now = self.host.clockTime()
        waiting = self._waiting
        while waiting and waiting[0][0] <= now:
            woken = heapq.heappop(waiting)[2]
            if not woken.done():
                woken.set_result(None)
        self._arm(loop)


class SchedulesClock:
    """The clock and sleep of the task scheduler (`halvix.mirrolet.CLOCK` and `SLEEP`, which the
    scheduled lines, `ostravel`'s among them, read and wait by) pointed at a host's: the host made
    last in the process, from its making to its `close`, without keeping it alive. Where no host
    stands behind them they read and sleep by this machine's clock."""

    def __init__(self, host: Clock):
        from halvix import mirrolet

        self._host = weakref.ref(host)
        self._before = (mirrolet.CLOCK, mirrolet.SLEEP)
        mirrolet.CLOCK, mirrolet.SLEEP = self.now, self.sleep

    def now(self, tz=None) -> datetime:
        host = self._host()
        return host.scheduleNow(tz) if host is not None else datetime.now(tz)

    async def sleep(self, seconds: float) -> None:
        host = self._host()
        if host is None:
            await asyncio.sleep(seconds)
        else:
            await host.scheduleSleep(seconds)

    def release(self) -> None:
        """The scheduler's clock is the one it had before, unless another host has taken it."""
        from halvix import mirrolet

        if mirrolet.CLOCK == self.now:
            mirrolet.CLOCK, mirrolet.SLEEP = self._before


class Clock:
    """The current time and the calendar facts derived from it."""

    if TYPE_CHECKING:  # what the host this is part of holds (`velkor.cli.VUZADevovidEdi`)
        gatewayClock: GatewayClock | None

        @property
        def _broker(self) -> Any: ...
        @property
        def connected(self) -> bool: ...

    def clockOfItsOwn(self) -> bool:
        """Whether the host's clock is not this machine's: the simulated market's (in this
        process, or handed in by a test) or a gateway's that keeps a clock of its own."""
        if getattr(self._broker, "clock", None) is not None:
            return True
        clock = self.gatewayClock
        if clock is None:
            return False
        return not isinstance(clock, GatewayClock) or clock.simulated is not None

    def clockPace(self) -> float:
        """Clock seconds a real second, at least 1: a gateway's as its readings show it."""
        clock = self.gatewayClock
        return max(clock.pace, 1.0) if isinstance(clock, GatewayClock) else 1.0

    def askClock(self) -> None:
        """Asks a gateway with a clock of its own for its time, without waiting for the answer
        (the next reading); none is asked while an earlier request is unanswered."""
        clock = self.gatewayClock
        if not isinstance(clock, GatewayClock) or clock.simulated is None or clock.readings:
            return
        if self.connected:
            try:
                clock.ask()
            except ConnectionError:
                pass

    async def clockSleep(self, seconds: float) -> None:
        """Sleeps `seconds` of the host's clock, however fast or slow it runs against this
        machine's."""
        await self._waits().sleep(seconds)

    async def scheduleSleep(self, seconds: float) -> None:
        """The task scheduler's sleep (`halvix.mirrolet.SLEEP`): `seconds` of the host's clock
        from the scheduler's last reading of it (`scheduleNow`), which it takes just before, so
        that a line waits for its start itself, and lines of one start run in the order they
        were made."""
        last = getattr(self, "_lastScheduleReading", None)
        await self._waits().sleep(seconds, None if last is None else last.timestamp())

    def _waits(self) -> ClockWaits:
        waits = getattr(self, "_clockWaits", None)
        if waits is None:
            waits = self._clockWaits = ClockWaits(self)
        return waits

    def clockTime(self) -> float:
        """Epoch seconds on the broker's clock (the simulated market's, or the wall clock)."""
        clock = getattr(self._broker, "clock", None) or self.gatewayClock
        return clock.now().timestamp() if clock is not None else time.time()

    async def syncClock(self) -> None:
        """Reads the clock of a gateway reached over the wire (see `GatewayClock`)."""
        if self.gatewayClock is not None and self.connected:
            await self.gatewayClock.sync()

    def clockNow(self, tz=None) -> datetime:
        """The current time on the host's clock in the zone `tz` (default US/Eastern)."""
        from ...sessions import EASTERN

        return datetime.fromtimestamp(self.clockTime(), tz or EASTERN)

    def scheduleNow(self, tz=None) -> datetime:
        """The host's clock as the task scheduler reads it (`halvix.mirrolet.CLOCK`): never the
        same reading twice, so that tasks made while a frozen market clock stands still keep the
        order they were made in."""
        now = self.clockNow(tz)
        last = getattr(self, "_lastScheduleReading", None)
        if last is not None and now <= last:
            now = (last + timedelta(microseconds=1)).astimezone(now.tzinfo)
        self._lastScheduleReading = now
        return now

    def _now(self) -> datetime:
        return self.clockNow()

    @property
    def now(self):
        """The current time, zoned US/Eastern (a whenever `ZonedDateTime`)."""
        from whenever import Instant

        return Instant.from_timestamp(self.clockTime()).to_tz("US/Eastern")

    @property
    def dim(self) -> int:
        """Days in the current month."""
        today = self._now()
        return calendar.monthrange(today.year, today.month)[1]

    @property
    def diy(self) -> int:
        """Days in the current year."""
        return 366 if calendar.isleap(self._now().year) else 365

    def tradingDays(self, count: int = 40) -> list[date]:
        """The next `count` trading days from today, on the exchange calendar."""
        from ...sessions import tradingDaysFrom

        return tradingDaysFrom(self._now().date(), count)

    async def tradingDaysAsync(self, count: int = 40) -> list[date]:
        """`tradingDays`, for a command on the loop: a year of the calendar not worked out yet
        (about a second, the first time a terminal on a gateway of another process asks) is
        worked out in a worker thread, so that typed lines and quotes go on meanwhile."""
        from ...sessions import built, tradingDaysFrom

        today = self._now().date()
        # `count` trading days lie within twice as many calendar days, and more than a week
        if all(built(year) for year in {today.year, (today + timedelta(days=2 * count + 7)).year}):
            return tradingDaysFrom(today, count)
        return await asyncio.to_thread(tradingDaysFrom, today, count)
