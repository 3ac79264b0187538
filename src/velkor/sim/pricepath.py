"""One minute-level price path per instrument: every bar, quote and volume figure of the simulated
market is read from it, so that all of them agree and none depends on the clock that asks.

The path's log price is a Brownian motion in trading time. The closes of the trading days come
from a midpoint (Levy) construction over the weekday index, so a day's close costs a few dozen
hashed draws and never needs the days before it. The minutes of one trading day are a Brownian
bridge between the previous trading day's close and the day's own, drawn from a generator seeded
by (seed, path, day): any past minute is found by drawing its day alone. Each minute has an open,
a close, a high and a low (the extremes of a Brownian bridge over the minute, drawn in closed form)
and a volume; inside a minute the price runs along straight lines from the open through the
minute's two extremes to the close, which is what the live quote of a running clock reads.

Two kinds of session: an equity's trading day runs 04:00-20:00 (the regular session, most of the
movement and volume, inside it); a future's runs 18:00 on the day before to 17:00. An index moves
on the futures' session (its futures price from it overnight) and is quoted and charted over its
regular session only. Days the exchange calendar closes do not move at all.
"""

from __future__ import annotations

import functools
import hashlib
import math
import threading
from collections import OrderedDict
from dataclasses import dataclass
from datetime import date, datetime, time, timedelta

import numpy as np

from ..sessions import EASTERN, session

EQUITY, FUTURE = "equity", "future"
# The weekday index counts from this Monday; the midpoint construction spans 2**LEVELS weekdays.
EPOCH = date(1990, 1, 1)
LEVELS = 16
# The day at whose close each path stands at its instrument's listed base price.
ANCHOR = date(2026, 1, 2)
# A minute's share of the day's variance outside the regular session, against 1 inside it.
EXTENDED_WEIGHT = {EQUITY: 0.04, FUTURE: 0.08}
# Share of a day's volume traded outside the regular session, by kind.
EXTENDED_VOLUME = {EQUITY: 0.04, FUTURE: 0.25}
# Days whose minutes each path keeps drawn (a day of a future's minutes is about 90 KB; the
# whole days' bars are kept apart, so long daily histories do not need the minutes again).
DAY_CACHE = 40


def _digest(key: str) -> bytes:
    return hashlib.blake2b(key.encode(), digest_size=16).digest()


def _gauss(key: str) -> float:
    """A standard normal draw fixed by `key` (Box-Muller on two hashed uniforms)."""
    raw = _digest(key)
    u1 = (int.from_bytes(raw[:8], "little") + 1) / 2.0**64
    u2 = int.from_bytes(raw[8:], "little") / 2.0**64
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def weekdayIndex(day: date) -> int:
    """Weekdays from EPOCH to `day` (a weekend day counts as the Friday before it)."""
    days = (day - EPOCH).days
    return days // 7 * 5 + min(days % 7, 4)


def previousTradingDay(day: date) -> date:
    day -= timedelta(days=1)
    while session(day) is None:
        day -= timedelta(days=1)
    return day


def _at(day: date, hour: int, minute: int = 0) -> datetime:
    return datetime.combine(day, time(hour, minute), EASTERN)


@functools.lru_cache(maxsize=4096)
def bounds(kind: str, day: date) -> tuple[int, int, int, int] | None:
    """(first minute, end, regular open, regular close) of a trading day's session, as epoch
    seconds; None when the exchange does not trade that day."""
    hours = session(day)
    if hours is None:
        return None
    if kind == EQUITY:  # the evening session lasts four hours after an early close too
        start, end = _at(day, 4), min(_at(day, 20), hours[1] + timedelta(hours=4))
    else:
        start, end = _at(day - timedelta(days=1), 18), _at(day, 17)
    return (
        int(start.timestamp()),
        int(end.timestamp()),
        int(hours[0].timestamp()),
        int(hours[1].timestamp()),
    )


@functools.lru_cache(maxsize=64)
def _shape(kind: str, n: int, opens: int, closes: int) -> tuple:
    """What every day of one session's shape shares: (minutes, whether each is regular, its share
    of the day's variance, the running share, the root of each share, its share of the volume:
    busier at the regular session's open and close, thin outside it)."""
    regular = np.zeros(n, bool)
    regular[max(opens, 0) : max(closes, 0)] = True
    weight = np.where(regular, 1.0, EXTENDED_WEIGHT[kind])
    weight /= weight.sum()  # a trading day's variance is one day's
    share = np.cumsum(weight)
    share /= share[-1]
    place = np.cumsum(regular) / max(int(regular.sum()), 1)  # 0..1 through the regular day
    volume = np.where(regular, 0.6 + 2.4 * (2 * place - 1) ** 2, 0.0)
    outside = EXTENDED_VOLUME[kind] if (~regular).any() else 0.0
    volume = volume / max(volume.sum(), 1e-12) * (1 - outside)
    if outside:
        volume += np.where(regular, 0.0, outside / (~regular).sum())
    for array in (regular, weight, share, volume):
        array.flags.writeable = False
    return n, regular, weight, share, np.sqrt(weight), volume


@dataclass(frozen=True)
class Day:
    """The minutes of one trading day (arrays by minute): start times, prices, volumes, whether
    each lies in the regular session, and where inside it the minute reaches its extremes."""

    day: date
    start: np.ndarray  # epoch seconds
    open: np.ndarray
    high: np.ndarray
    low: np.ndarray
    close: np.ndarray
    volume: np.ndarray  # int64
    regular: np.ndarray  # bool
    highFirst: np.ndarray  # bool: the minute reaches its high before its low
    first: np.ndarray  # second of the minute at which it reaches its first extreme
    second: np.ndarray  # ... and its second

    def index(self, when: float) -> int | None:
        """The minute that `when` (epoch seconds) falls in, or None outside the session."""
        if not len(self.start) or when < self.start[0] or when >= self.start[-1] + 60:
            return None
        return int((when - self.start[0]) // 60)

    def within(self, i: int, seconds: float) -> float:
        """The price `seconds` into minute `i`: straight lines from the open through the two
        extremes to the close."""
        o, c = float(self.open[i]), float(self.close[i])
        if seconds <= 0:
            return o
        if seconds >= 60:
            return c
        points = self._points(i)
        for (t0, p0), (t1, p1) in zip(points, points[1:]):
            if seconds <= t1:
                return p0 + (p1 - p0) * (seconds - t0) / (t1 - t0) if t1 > t0 else p1
        return c

    def _points(self, i: int) -> list[tuple[float, float]]:
        hi, lo = float(self.high[i]), float(self.low[i])
        x1, x2 = (hi, lo) if self.highFirst[i] else (lo, hi)
        return [
            (0.0, float(self.open[i])),
            (float(self.first[i]), x1),
            (float(self.second[i]), x2),
            (60.0, float(self.close[i])),
        ]

    def span(self, i: int, a: float, b: float) -> tuple[float, float, float, float, int]:
        """(open, high, low, close, volume) of minute `i` from second `a` to second `b`."""
        o, c = self.within(i, a), self.within(i, b)
        inside = [p for t, p in self._points(i) if a < t < b]
        volume = int(self.volume[i])
        traded = volume * min(b, 60) // 60 - volume * max(a, 0) // 60
        return o, max([o, c, *inside]), min([o, c, *inside]), c, int(traded)


@functools.lru_cache(maxsize=256)
def pathFor(seed: int, name: str, kind: str, base: float, vol: float, volume: float) -> PricePath:
    """The path of these terms, shared by every market of the same seed (it is the same path)."""
    return PricePath(seed, name, kind, base, vol, volume)


class PricePath:
    """The path of one instrument (or of an index and the futures priced from it)."""

    def __init__(self, seed: int, name: str, kind: str, base: float, vol: float, volume: float):
        self.seed, self.name, self.kind = seed, name, kind
        self.vol, self.dailyVolume = vol, volume
        self._nodes: dict[tuple[int, int], float] = {}
        self._top = math.sqrt(2**LEVELS) * _gauss(f"{seed}:{name}:top")
        self._days: OrderedDict[date, Day] = OrderedDict()
        self._lock = threading.Lock()
        self.base = base / math.exp(self._scale * self.level(ANCHOR))

    @property
    def _scale(self) -> float:
        return self.vol / math.sqrt(252)

    # -- the closes of the trading days

    def level(self, day: date) -> float:
        """The motion's value at the close of `day` (in units of one day's deviation)."""
        k = weekdayIndex(day)
        lo, hi, wlo, whi = 0, 2**LEVELS, 0.0, self._top
        while hi - lo > 1:
            mid = (lo + hi) // 2
            wmid = self._nodes.get((lo, hi))
            if wmid is None:
                wmid = (wlo + whi) / 2 + math.sqrt(hi - lo) / 2 * _gauss(
                    f"{self.seed}:{self.name}:{lo}:{hi}"
                )
                self._nodes[(lo, hi)] = wmid
            if k == mid:
                return wmid
            if k < mid:
                hi, whi = mid, wmid
            else:
                lo, wlo = mid, wmid
        return wlo if k == lo else whi

    def dayVolume(self, day: date) -> int:
        """The volume of a trading day's whole session (known without drawing its minutes)."""
        factor = math.exp(0.3 * _gauss(f"{self.seed}:{self.name}:volume:{day}") - 0.045)
        return int(self.dailyVolume * factor)

    # -- the minutes of a day

    def day(self, day: date) -> Day | None:
        """The minutes of trading day `day`, or None when the exchange does not trade then."""
        with self._lock:  # the gateway's history worker draws too
            found = self._days.get(day)
            if found is not None:
                self._days.move_to_end(day)
                return found
        limits = bounds(self.kind, day)
        if limits is None:
            return None
        found = self._draw(day, limits)
        with self._lock:
            self._days[day] = found
            while len(self._days) > DAY_CACHE:
                self._days.popitem(last=False)
        return found

    def _draw(self, day: date, limits: tuple[int, int, int, int]) -> Day:
        first, end, opens, closes = limits
        shape = _shape(
            self.kind, (end - first) // 60, (opens - first) // 60, (closes - first) // 60
        )
        n, regular, weight, share, root, volumeShape = shape
        start = first + 60 * np.arange(n, dtype=np.int64)
        seed = int.from_bytes(_digest(f"{self.seed}:{self.name}:minutes:{day}")[:8], "little")
        rng = np.random.Generator(np.random.PCG64(seed))
        normal, uniform = rng.standard_normal((2, n)), rng.random((5, n))
        a, b = self.level(previousTradingDay(day)), self.level(day)
        walk = np.cumsum(normal[0] * root)
        close = a + walk - share * (walk[-1] - (b - a))
        close[-1] = b
        open_ = np.empty(n)
        open_[0], open_[1:] = a, close[:-1]
        move = close - open_
        # the extremes of a Brownian bridge over the minute
        spread = -2 * weight * np.log(1.0 - uniform[:2])
        up = (move + np.sqrt(move * move + spread[0])) / 2
        down = (move - np.sqrt(move * move + spread[1])) / 2
        levels = self.base * np.exp(
            self._scale * np.stack((open_, open_ + up, open_ + down, close))
        )
        split = volumeShape * np.exp(0.5 * normal[1])
        total = self.dayVolume(day)
        cumulative = np.floor(total * np.cumsum(split) / split.sum()).astype(np.int64)
        cumulative[-1] = total
        return Day(
            day,
            start,
            levels[0],
            levels[1],
            levels[2],
            levels[3],
            np.diff(cumulative, prepend=0),
            regular,
            uniform[2] < 0.5,
            5.0 + 25.0 * uniform[3],
            32.0 + 25.0 * uniform[4],
        )

    # -- reading the path at a moment

    def sessionAt(self, when: datetime) -> tuple[Day, int | None]:
        """The trading day whose session holds `when` and the minute it falls in; when no
        session does, the last day whose session has ended, with None."""
        stamp = when.timestamp()
        day = when.astimezone(EASTERN).date() + timedelta(days=1)
        for _ in range(15):
            limits = bounds(self.kind, day)
            if limits is not None and limits[0] <= stamp:
                found = self.day(day)
                if stamp < limits[1]:
                    return found, found.index(stamp)
                return found, None
            day -= timedelta(days=1)
        raise ValueError(f"no trading day near {when}")

    def price(self, when: datetime) -> float:
        """The price at `when` (unrounded); outside any session, the last session's close."""
        found, i = self.sessionAt(when)
        if i is None:
            return float(found.close[-1])
        return found.within(i, int(when.timestamp() - found.start[i]))

    def regularPrice(self, when: datetime) -> float:
        """The price at `when` during the regular session, else at the last regular close (an
        index is quoted over its regular session only)."""
        found, i = self.sessionAt(when)
        if i is not None and found.regular[i]:
            return found.within(i, int(when.timestamp() - found.start[i]))
        stamp = when.timestamp()
        day = found
        while True:
            ended = np.nonzero(day.regular & (day.start + 60 <= stamp))[0]
            if len(ended):
                return float(day.close[ended[-1]])
            day = self.day(previousTradingDay(day.day))
