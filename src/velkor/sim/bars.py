"""Bars of any size as aggregates of an instrument's minute-level price path.

A `Series` is what a chart of one instrument reads: its path, the factor that turns the path into
its price on a given day (a future's carry over its index), and whether it trades outside the
regular session at all. Every bar, from seconds to months, and the day's figures of the live
quote are sums, maxima and minima over the same minutes, so they agree to the tick; a minute is
drawn from its own day's seed, so a bar that has ended is the same whichever clock asks for it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from datetime import date, datetime, timedelta
from collections.abc import Callable

import numpy as np

from ..sessions import EASTERN, session
from .pricepath import EQUITY, Day, PricePath, bounds, previousTradingDay


@dataclass(frozen=True)
class Bar:
    """An aggregate over a run of minutes, in path prices times the day's factor (unrounded)."""

    start: datetime
    open: float
    high: float
    low: float
    close: float
    volume: int
    turnover: float  # volume times price, for the average price
    count: int  # minutes (or parts of one) it spans
    live: bool = False  # it holds the minute in progress


@dataclass
class Series:
    path: PricePath
    factor: Callable[[date], float] = lambda day: 1.0
    regularOnly: bool = False  # an index: charted and quoted over its regular session only
    volumeShare: float = 1.0  # of the path's volume (an index trades none; its futures share it)
    _days: dict = field(default_factory=dict)  # (day, rth) -> the whole day's bar

    def price(self, when: datetime) -> float:
        """The price at `when` (the last regular close for an index outside its session)."""
        found, _ = self.path.sessionAt(when)
        raw = self.path.regularPrice(when) if self.regularOnly else self.path.price(when)
        return raw * self.factor(found.day)

    # -- minutes

    def minutes(
        self, day: date, rth: bool, cutoff: float | None, after: float | None = None
    ) -> list[Bar]:
        """The bars of one minute of `day` (the regular session's with `rth`) that start before
        `cutoff` (epoch seconds; None: all), the one in progress at `cutoff` cut there; with
        `after`, only those that end after it (a live update's, from its last bar on)."""
        found = self.path.day(day)
        if found is None:
            return []
        rows = self._select(found, rth, cutoff, after)
        factor = self.factor(day)
        bars = [self._minute(found, i, factor, self.volumeShare) for i in rows.full]
        if rows.partial is not None:
            start = found.start[rows.partial]
            bars.append(
                self._part(found, rows.partial, 0, cutoff - start, factor, self.volumeShare)
            )
        return bars

    def _select(self, found: Day, rth: bool, cutoff: float | None, after: float | None = None):
        regular = rth or self.regularOnly
        mask = found.regular if regular else np.ones(len(found.start), bool)
        if after is not None:
            mask = mask & (found.start + 60 > after)
        partial = None
        if cutoff is not None:
            i = found.index(cutoff)
            if i is not None and mask[i] and cutoff >= found.start[i]:
                partial = i
            mask = mask & (found.start + 60 <= cutoff)
        return _Rows(np.nonzero(mask)[0], partial)

    @staticmethod
    def _minute(found: Day, i: int, factor: float, share: float) -> Bar:
        close = float(found.close[i]) * factor
        volume = math.floor(int(found.volume[i]) * share)
        return Bar(
            _stamp(found.start[i]),
            float(found.open[i]) * factor,
            float(found.high[i]) * factor,
            float(found.low[i]) * factor,
            close,
            volume,
            volume * close,
            1,
        )

    @staticmethod
    def _part(found: Day, i: int, a: float, b: float, factor: float, share: float) -> Bar:
        o, h, low, c, volume = found.span(i, a, b)
        volume = math.floor(volume * share)
        return Bar(
            _stamp(found.start[i] + a),
            o * factor,
            h * factor,
            low * factor,
            c * factor,
            volume,
            volume * c * factor,
            1,
            b < 60,
        )

    def seconds(
        self, day: date, rth: bool, size: int, cutoff: float | None, after: float | None = None
    ) -> list[Bar]:
        """Bars of `size` seconds (under a minute) of `day`, cut at `cutoff`; with `after`, those
        of the minutes that end after it."""
        found = self.path.day(day)
        if found is None:
            return []
        rows = self._select(found, rth, cutoff, after)
        factor = self.factor(day)
        bars = []
        for i in [*rows.full, *([rows.partial] if rows.partial is not None else [])]:
            end = 60 if i != rows.partial else cutoff - found.start[i]
            for a in range(0, 60, size):
                if a >= end:
                    break
                bars.append(self._part(found, i, a, min(a + size, end), factor, self.volumeShare))
        return bars

    # -- days

    def dayBar(self, day: date, rth: bool, cutoff: float | None = None) -> Bar | None:
        """The bar of trading day `day` (its regular session with `rth`) up to `cutoff`; None
        before its first minute or on a day the exchange does not trade."""
        limits = bounds(self.path.kind, day)
        if limits is None:
            return None
        if cutoff is not None and cutoff >= limits[1]:
            cutoff = None
        key = (day, rth or self.regularOnly)
        if cutoff is None and key in self._days:
            return self._days[key]
        found = self.path.day(day)
        rows = self._select(found, rth, cutoff)
        factor = self.factor(day)
        parts = []
        if len(rows.full):
            i = rows.full
            volume = np.floor(found.volume[i] * self.volumeShare)
            parts.append(
                (
                    int(i[0]),
                    float(found.open[i[0]]),
                    float(found.high[i].max()),
                    float(found.low[i].min()),
                    float(found.close[i[-1]]),
                    int(volume.sum()),
                    float((volume * found.close[i]).sum()),
                )
            )
        if rows.partial is not None:
            o, h, low, c, v = found.span(rows.partial, 0, cutoff - found.start[rows.partial])
            v = math.floor(v * self.volumeShare)
            parts.append((rows.partial, o, h, low, c, v, v * c))
        if not parts:
            return None
        bar = Bar(
            datetime.combine(day, datetime.min.time(), EASTERN),
            parts[0][1] * factor,
            max(p[2] for p in parts) * factor,
            min(p[3] for p in parts) * factor,
            parts[-1][4] * factor,
            sum(p[5] for p in parts),
            sum(p[6] for p in parts) * factor,
            len(rows.full) + (rows.partial is not None),
            rows.partial is not None,
        )
        if cutoff is None:
            self._days[key] = bar
        return bar

    def quoteDay(self, now: datetime, rth: bool) -> tuple[Bar | None, Bar | None]:
        """(the day in progress or last traded up to `now`, the trading day before it): the
        day's figures and the previous close of the live quote. A quote of the regular session
        (a stock's, an index's) stands on the last session until the next opens; from the first
        minute of that next day's trading (4:00, its stocks' early session) the last session's
        close is the previous close, so that a price before the open moves against it, not
        against the close before it."""
        stamp = now.timestamp()
        day = now.astimezone(EASTERN).date() + timedelta(days=1)
        regular = rth or self.regularOnly
        for _ in range(15):
            limits = bounds(self.path.kind, day)
            if limits is not None:
                if stamp >= (limits[2] if regular else limits[0]):
                    return self.dayBar(day, rth, stamp), self.dayBar(previousTradingDay(day), rth)
                if regular and stamp >= bounds(EQUITY, day)[0]:
                    last = self.dayBar(previousTradingDay(day), rth)
                    return last, last
            day -= timedelta(days=1)
        return None, None


@dataclass
class _Rows:
    full: np.ndarray
    partial: int | None


def _stamp(seconds) -> datetime:
    return datetime.fromtimestamp(float(seconds), EASTERN)


def combine(bars: list[Bar], start: datetime | None = None) -> Bar:
    """One bar over a run of bars (in order)."""
    return Bar(
        start or bars[0].start,
        bars[0].open,
        max(b.high for b in bars),
        min(b.low for b in bars),
        bars[-1].close,
        sum(b.volume for b in bars),
        sum(b.turnover for b in bars),
        sum(b.count for b in bars),
        bars[-1].live,
    )


def intraday(minutes: list[Bar], size: int) -> list[Bar]:
    """Bars of `size` seconds (a whole number of minutes) from the minutes of one session:
    buckets aligned on the local clock, each stamped at its first minute (so the session's first
    bar may be short, and starts at the open)."""
    if size == 60:
        return minutes
    groups: dict[tuple, list[Bar]] = {}
    for bar in minutes:
        local = bar.start.astimezone(EASTERN)
        midnight = datetime.combine(local.date(), datetime.min.time(), EASTERN)
        key = (local.date(), int((local - midnight).total_seconds()) // size)
        groups.setdefault(key, []).append(bar)
    return [combine(group) for group in groups.values()]


def periodOf(size: int) -> Callable[[date], object]:
    """What a bar of `size` seconds (a day or longer) spans: a day, an ISO week or a month."""
    days = size // 86400
    if days < 7:
        return lambda day: day
    if days < 28:
        return lambda day: day.isocalendar()[:2]
    return lambda day: (day.year, day.month)


def periods(days: list[tuple[date, Bar]], size: int) -> list[Bar]:
    """Bars of a day or longer from the day bars: each stamped at its period's first trading day."""
    key = periodOf(size)
    groups: dict[object, list[Bar]] = {}
    for day, bar in days:
        groups.setdefault(key(day), []).append(bar)
    return [combine(group) for group in groups.values()]


def tradingDays(first: date, last: date) -> list[date]:
    """The trading days from `first` to `last`, in order."""
    days, day = [], first
    while day <= last:
        if session(day) is not None:
            days.append(day)
        day += timedelta(days=1)
    return days


def carry(expiry: date, rate: float) -> Callable[[date], float]:
    """A future's factor over its index: the carry of the years from a day's close to expiry."""

    def factor(day: date) -> float:
        return 1 + rate * max((expiry - day).days, 0) / 365.0

    return factor
