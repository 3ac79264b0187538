"""The host's one clock: "now" is the broker's (the simulated market's clock, or the wall clock
for a real gateway), and every date the host derives comes from it."""

from __future__ import annotations

import asyncio
import calendar
import time
from datetime import date, datetime, timedelta


class Clock:
    """The current time and the calendar facts derived from it."""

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
