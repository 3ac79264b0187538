"""Historical bars: a seeded walk back from the current price over the sessions a request covers."""

from __future__ import annotations

import math
import random
import re
from datetime import UTC, date, datetime, timedelta

from ib_async import BarData, BarDataList, Contract

from ..simmarket import EASTERN, increment, roundTo
from .common import _runNow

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
        end = _endTime(endDateTime) or self.clock.now()
        stamps = _barStamps(contract.secType, end.astimezone(EASTERN), size, span, useRTH)
        rng = random.Random(
            f"bars:{contract.conId}:{size}:{int(stamps[-1].timestamp()) if stamps else 0}"
        )
        step = increment(und.ruleId, und.price)
        vol = (
            und.vol * math.sqrt(size / (252 * 6.5 * 3600))
            if size < 86400
            else und.vol * math.sqrt(size / 86400 / 252)
        )
        close = und.price
        made = []
        for stamp in reversed(stamps):  # walk back from the current price
            open_ = close / math.exp(vol * rng.gauss(0, 1))
            hi = max(open_, close) * (1 + abs(rng.gauss(0, vol / 2)))
            lo = min(open_, close) * (1 - abs(rng.gauss(0, vol / 2)))
            volume = float(rng.randrange(1, 500) * (100 if contract.secType == "STK" else 1))
            day = (
                stamp.date()
                if size >= 86400
                else (stamp.astimezone(UTC) if formatDate == 2 else stamp)
            )
            made.append(
                BarData(
                    day,
                    roundTo(open_, step),
                    roundTo(hi, step),
                    roundTo(lo, step),
                    roundTo(close, step),
                    volume,
                    roundTo((hi + lo + close) / 3, step),
                    rng.randrange(1, 900),
                )
            )
            close = open_
        bars.extend(reversed(made))
        return bars

    def reqHistoricalData(self, *args, **kw) -> BarDataList:
        return _runNow(self.reqHistoricalDataAsync(*args, **kw))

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
    if stamp.weekday() >= 5:
        return False
    minutes = stamp.hour * 60 + stamp.minute
    if secType == "FUT" and not rth:
        return not (17 * 60 <= minutes < 18 * 60)
    if secType == "STK" and not rth:
        return 4 * 60 <= minutes < 20 * 60
    return 9 * 60 + 30 <= minutes < 16 * 60


TRADING_DAYS = {"D": 1, "W": 5, "M": 21, "Y": 252}


def _barStamps(
    secType: str, end: datetime, size: int, span: tuple[int, str], rth: bool
) -> list[datetime]:
    """Start times of the bars that a duration of `span` before `end` covers, inside sessions.

    A duration in seconds is wall time; one in days, weeks, months or years counts trading days."""
    count, unit = span
    days = count * TRADING_DAYS[unit] if unit != "S" else 0
    if size >= 86400:
        stamps, day = [], end.date()
        while len(stamps) < min(max(1, days // (size // 86400)), MAX_BARS):
            if day.weekday() < 5:
                stamps.append(datetime.combine(day, datetime.min.time(), EASTERN))
            day -= timedelta(days=size // 86400)
        return sorted(stamps)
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
