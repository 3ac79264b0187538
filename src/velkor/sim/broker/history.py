"""Historical bars: a seeded walk back from the current price over the sessions a request covers."""

from __future__ import annotations

import math
import random
import re
from datetime import UTC, date, datetime, timedelta

from ib_async import BarData, BarDataList, Contract

from ...sessions import EASTERN, session
from ..market import increment, roundTo

BAR_SECONDS = {
    "sec": 1,
    "min": 60,
    "hour": 3600,
    "day": 86400,
    "week": 7 * 86400,
    "month": 30 * 86400,
}
MAX_BARS = 20_000


class HistoryMixin:
    """Historical bars."""

    async def reqHistoricalDataAsync(
        self,
        contract: Contract,
        endDateTime="",
        durationStr: str = "1 D",
        barSizeSetting: str = "1 min",
        whatToShow: str = "TRADES",
        useRTH: bool = True,
        formatDate: int = 1,
        keepUpToDate: bool = False,
        chartOptions=None,
        timeout: float = 60,  # noqa: ASYNC109 (ib_async's own signature)
    ) -> BarDataList:
        bars = BarDataList()
        bars.reqId, bars.contract, bars.endDateTime = self._nextId(), contract, endDateTime
        bars.durationStr, bars.barSizeSetting, bars.whatToShow = (
            durationStr,
            barSizeSetting,
            whatToShow,
        )
        bars.useRTH, bars.formatDate, bars.keepUpToDate, bars.chartOptions = (
            useRTH,
            formatDate,
            keepUpToDate,
            chartOptions or [],
        )
        und = self.market.underlyings.get(contract.conId)
        size, span = _barSeconds(barSizeSetting), _duration(durationStr)
        if und is None or not size or not span:
            return bars
        now = self.clock.now().astimezone(EASTERN)
        end = (_endTime(endDateTime) or now).astimezone(EASTERN)
        stamps = _barStamps(contract.secType, min(end, now), size, span, useRTH)
        bars.extend(_bars(und, contract, stamps, size, now, formatDate))
        return bars

    async def reqHeadTimeStampAsync(
        self,
        contract: Contract,
        whatToShow: str = "TRADES",
        useRTH: bool = True,
        formatDate: int = 1,
    ) -> datetime | None:
        """The first bar's time: a seeded listing day for stocks and indexes, two years before
        expiry for futures and options (never after today); None for an unlisted contract."""
        listed = self.market.byConId(contract.conId)
        if listed is None:
            return None
        today = self.clock.now().date()
        expiry = listed.lastTradeDateOrContractMonth
        if expiry:
            day = datetime.strptime(expiry[:8], "%Y%m%d").date() - timedelta(days=730)
        else:
            rng = random.Random(f"listed:{self.market.seed}:{contract.conId}")
            day = date(1985 + rng.randrange(25), 1 + rng.randrange(12), 1 + rng.randrange(28))
        day = min(day, today)
        while day.weekday() >= 5:
            day += timedelta(days=1)
        return datetime.combine(day, datetime.min.time(), EASTERN).replace(hour=9, minute=30)


def _barSeconds(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+)\s+(sec|min|hour|day|week|month)s?\s*", text or "")
    return int(match.group(1)) * BAR_SECONDS[match.group(2)] if match else 0


def _endTime(value) -> datetime | None:
    """The end of a history request: a date-time, or the text forms "YYYYMMDD HH:MM:SS [zone]"
    and "YYYYMMDD-HH:MM:SS" (UTC); None for "now" (empty)."""
    if isinstance(value, datetime):
        return value if value.tzinfo else value.replace(tzinfo=EASTERN)
    if isinstance(value, date):
        return datetime.combine(value, datetime.min.time(), EASTERN) + timedelta(hours=16)
    text = (value or "").strip()
    if not text:
        return None
    if re.fullmatch(r"\d{8}-\d{2}:\d{2}:\d{2}", text):
        return datetime.strptime(text, "%Y%m%d-%H:%M:%S").replace(tzinfo=UTC)
    match = re.fullmatch(r"(\d{8} \d{2}:\d{2}:\d{2})(?: (\S+))?", text)
    if not match:
        raise ValueError(f"Unreadable end date and time: {text!r}")
    from zoneinfo import ZoneInfo

    return datetime.strptime(match.group(1), "%Y%m%d %H:%M:%S").replace(
        tzinfo=ZoneInfo(match.group(2) or "US/Eastern")
    )


def _duration(text: str) -> tuple[int, str] | None:
    match = re.fullmatch(r"\s*(\d+)\s+([SDWMY])\s*", text or "")
    return (int(match.group(1)), match.group(2)) if match and int(match.group(1)) > 0 else None


def _sessionOpen(secType: str, stamp: datetime, rth: bool) -> bool:
    """Whether a bar starting at `stamp` lies in a session of the exchange calendar: the regular
    session, or with `rth` false the stock's 04:00-20:00 day or the future's 18:00-17:00 day
    (which belongs to the trading day it ends on)."""
    minutes = stamp.hour * 60 + stamp.minute
    if secType == "FUT" and not rth:
        day = stamp.date() + timedelta(days=1 if minutes >= 18 * 60 else 0)
        return not (17 * 60 <= minutes < 18 * 60) and session(day) is not None
    hours = session(stamp.date())
    if hours is None:
        return False
    if secType == "STK" and not rth:
        return 4 * 60 <= minutes < 20 * 60
    return hours[0] <= stamp < hours[1]


TRADING_DAYS = {"D": 1, "W": 5, "M": 21, "Y": 252}


def _tradingDaysBack(last: date, count: int) -> list[date]:
    """The `count` trading days up to `last`, oldest first."""
    days, day = [], last
    while len(days) < count:
        if session(day) is not None:
            days.append(day)
        day -= timedelta(days=1)
    return days[::-1]


def _barStamps(
    secType: str, end: datetime, size: int, span: tuple[int, str], rth: bool
) -> list[datetime]:
    """Start times of the bars that a duration of `span` before `end` covers, inside sessions.

    A duration in seconds is wall time; one in days, weeks, months or years counts trading days.
    Bars of a day or longer start on the first trading day of their period (day, week, month); a
    day's bar exists once its session has opened."""
    count, unit = span
    days = count * TRADING_DAYS[unit] if unit != "S" else 0
    if size >= 86400:
        last = end.date()
        if (hours := session(last)) is None or end < hours[0]:
            last -= timedelta(days=1)
        period = size // 86400
        wanted = min(max(1, days // period), MAX_BARS)
        group = _periodOf(size)
        starts: dict = {}
        for day in reversed(_tradingDaysBack(last, wanted * period + period)):
            starts[group(day)] = day  # walking back, the period's first day is set last
        return sorted(
            datetime.combine(day, datetime.min.time(), EASTERN) for day in starts.values()
        )[-wanted:]
    stamps, dates = [], set()
    oldest = end - timedelta(seconds=count) if unit == "S" else end - timedelta(days=days * 2 + 7)
    stamp = datetime.fromtimestamp(end.timestamp() // size * size, EASTERN)
    while stamp > oldest and len(stamps) < MAX_BARS:
        if _sessionOpen(secType, stamp, rth):
            if days and stamp.date() not in dates:
                if len(dates) == days:
                    break
                dates.add(stamp.date())
            stamps.append(stamp)
        stamp -= timedelta(seconds=size)
    return sorted(stamps)


def _periodOf(size: int):
    """What a bar of `size` seconds (a day or longer) spans: a day, an ISO week or a month."""
    days = size // 86400
    if days < 7:
        return lambda day: day
    if days < 28:
        return lambda day: day.isocalendar()[:2]
    return lambda day: (day.year, day.month)


def _bars(
    und, contract: Contract, stamps: list[datetime], size: int, now: datetime, formatDate: int
):
    """The bars at `stamps`, agreeing with the live quote: the session in progress opens at the
    quote's open and its last bar closes at the current price; the bar before it closes at the
    quote's previous close, and a seeded walk goes back from there."""
    hours = session(now.date())
    opened = hours[0] if hours is not None and now >= hours[0] else None
    daily = size >= 86400
    if opened is None or not stamps:
        current = 0
    elif daily:
        current = int(_periodOf(size)(stamps[-1].date()) == _periodOf(size)(now.date()))
    else:
        current = sum(1 for stamp in stamps if stamp >= opened)
    vol = (
        und.vol * math.sqrt(size / (252 * 6.5 * 3600))
        if size < 86400
        else und.vol * math.sqrt(size / 86400 / 252)
    )
    rng = random.Random(f"bars:{contract.conId}:{size}:{now.date()}")
    today: list[tuple[float, float]] = []  # (open, close) of the bars of the period in progress
    close = und.close
    if current and not daily:
        walk = _bridge(und.open, und.price, current, vol, rng)
        today = [(min(max(o, und.low), und.high), min(max(c, und.low), und.high)) for o, c in walk]
    elif current and stamps[-1].date() == now.date():  # a bar that began with today's session
        today = [(und.open, und.price)]
    elif current:  # a week or month in progress: its open lies before the previous close
        close = und.close / math.exp(vol * rng.gauss(0, 1))
        today = [(close, und.price)]
    earlier = []
    for _ in range(len(stamps) - current):  # walk back from the previous close
        open_ = close / math.exp(vol * rng.gauss(0, 1))
        earlier.append((open_, close))
        close = open_
    step = increment(und.ruleId, und.price)
    bars = []
    for index, (stamp, (open_, close)) in enumerate(zip(stamps, [*earlier[::-1], *today])):
        hi = max(open_, close) * (1 + abs(rng.gauss(0, vol / 2)))
        lo = min(open_, close) * (1 - abs(rng.gauss(0, vol / 2)))
        volume = float(rng.randrange(1, 500) * (100 if contract.secType == "STK" else 1))
        if index < len(stamps) - current:
            pass
        elif not daily:  # today's bars stay inside the day's range
            hi, lo = min(hi, und.high), max(lo, und.low)
        elif stamp.date() == now.date():  # today's bar is the day's quote
            hi, lo, volume = und.high, und.low, und.volume
        else:  # a week or month in progress holds the day's range
            hi, lo = max(hi, und.high), min(lo, und.low)
        when = stamp.date() if daily else (stamp.astimezone(UTC) if formatDate == 2 else stamp)
        o, c = roundTo(open_, step), roundTo(close, step)
        h, low = max(roundTo(hi, step), o, c), min(roundTo(lo, step), o, c)
        bars.append(
            BarData(
                when, o, h, low, c, volume, roundTo((h + low + c) / 3, step), rng.randrange(1, 900)
            )
        )
    return bars


def _bridge(first: float, last: float, n: int, vol: float, rng: random.Random):
    """`n` (open, close) pairs of a seeded walk from `first` that ends exactly at `last`."""
    steps = [vol * rng.gauss(0, 1) for _ in range(n)]
    total, drift = sum(steps), math.log(last / first)
    level, pairs, walked = first, [], 0.0
    for k, move in enumerate(steps, 1):
        walked += move
        close = first * math.exp(walked - k / n * (total - drift))
        pairs.append((level, close))
        level = close
    pairs[-1] = (pairs[-1][0], last)
    return pairs
