"""Historical bars: aggregates of each instrument's minute-level price path (`..bars`), shown as
the request's `whatToShow` asks, and refused as a gateway refuses what it does not serve.

Options take their bars from the model that prices them: each bar of the underlying, valued at
its open, high, low and close with the time left at the bar's start and end.
"""

from __future__ import annotations

import math
import random
import re
from dataclasses import dataclass
from datetime import UTC, date, datetime, timedelta

from ib_async import BarData, BarDataList, Contract

from ...sessions import EASTERN, session
from .. import bars as agg
from ..market import HISTORICAL_SHARE, blackScholes, increment, roundTo, smile
from ..pricepath import bounds

# The bar sizes a gateway serves, in seconds.
BAR_SIZES = {
    "1 secs": 1,
    "5 secs": 5,
    "10 secs": 10,
    "15 secs": 15,
    "30 secs": 30,
    "1 min": 60,
    "2 mins": 120,
    "3 mins": 180,
    "5 mins": 300,
    "10 mins": 600,
    "15 mins": 900,
    "20 mins": 1200,
    "30 mins": 1800,
    "1 hour": 3600,
    "2 hours": 7200,
    "3 hours": 10800,
    "4 hours": 14400,
    "8 hours": 28800,
    "1 day": 86400,
    "1 week": 7 * 86400,
    "1 month": 30 * 86400,
}
# The kinds of data a gateway knows; the simulated one serves the first eight (adjusted last is
# the trades' own while the model has no corporate actions; the volatilities are those the quotes'
# ticks carry) and answers the others with no data.
VOLATILITIES = ("HISTORICAL_VOLATILITY", "OPTION_IMPLIED_VOLATILITY")
SERVED = ("TRADES", "MIDPOINT", "BID", "ASK", "BID_ASK", "ADJUSTED_LAST", *VOLATILITIES)
KNOWN = SERVED + (
    "FEE_RATE",
    "SCHEDULE",
    "AGGTRADES",
    "YIELD_BID",
    "YIELD_ASK",
    "YIELD_BID_ASK",
    "YIELD_LAST",
)
# The most bars one request may ask for (about half a year of regular-hours minutes); beyond it
# the request is refused (162), as a gateway refuses a time length beyond its maximum. Read at
# each request.
MAX_BARS = 50_000
# How many years back one request may reach (30); a longer duration is refused (162) before any
# bar or trading day is worked out, so a request for centuries costs no one a wait. Read at each
# request.
MAX_YEARS = 30
# The days one unit of each duration spans at the least (trading days for D).
_DAYS_PER_UNIT = {"S": 1 / 86_400, "D": 1, "W": 7, "M": 28, "Y": 365}
VALIDATION = 321
NO_DATA = 162


class HistoryRefused(ValueError):
    """A history request the gateway refuses, with its error code."""

    def __init__(self, code: int, text: str):
        super().__init__(text)
        self.code = code


def _validation(cause: str) -> HistoryRefused:
    return HistoryRefused(VALIDATION, f"Error validating request.-'bK' : cause - {cause}")


def _noData(cause: str) -> HistoryRefused:
    return HistoryRefused(NO_DATA, f"Historical Market Data Service error message:{cause}")


@dataclass(frozen=True)
class Asked:
    """A history request, validated."""

    size: int
    span: tuple[int, str]
    what: str
    rth: bool
    end: datetime  # the request's end, never past now
    now: datetime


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
        try:
            bars.extend(
                self.historicalBars(
                    contract,
                    endDateTime,
                    durationStr,
                    barSizeSetting,
                    whatToShow,
                    useRTH,
                    formatDate,
                    keepUpToDate,
                )
            )
        except HistoryRefused as refused:  # as the client sees a gateway's refusal
            self.errorEvent.emit(bars.reqId, refused.code, str(refused), contract)
        return bars

    def historicalBars(
        self,
        contract: Contract,
        endDateTime="",
        durationStr: str = "1 D",
        barSizeSetting: str = "1 min",
        whatToShow: str = "TRADES",
        useRTH: bool = True,
        formatDate: int = 1,
        keepUpToDate: bool = False,
        since: datetime | None = None,
    ) -> list[BarData]:
        """The bars a request asks for (from `since` on, when given: a live update's); raises
        HistoryRefused for what a gateway refuses."""
        listed, und, asked, first = self._checked(
            contract, endDateTime, durationStr, barSizeSetting, whatToShow, useRTH, keepUpToDate
        )
        option = listed.secType in ("OPT", "FOP")
        raw = _aggregate(und, asked, first, since)
        if asked.what in VOLATILITIES:
            return _volatilityBars(
                self.market, listed if option else None, und, raw, asked, formatDate
            )
        if option:
            return _optionBars(self.market, listed, und, raw, asked, formatDate)
        return [_shown(self.market, und, bar, asked, formatDate) for bar in raw]

    def checkHistory(
        self,
        contract: Contract,
        endDateTime="",
        durationStr: str = "1 D",
        barSizeSetting: str = "1 min",
        whatToShow: str = "TRADES",
        useRTH: bool = True,
        keepUpToDate: bool = False,
    ) -> None:
        """Raises HistoryRefused for a request a gateway refuses (cheap: nothing is drawn)."""
        self._checked(
            contract, endDateTime, durationStr, barSizeSetting, whatToShow, useRTH, keepUpToDate
        )

    def _checked(
        self, contract, endDateTime, durationStr, barSizeSetting, whatToShow, useRTH, keepUpToDate
    ):
        """(listed contract, the underlying whose path it charts, the request, its first day)."""
        size = BAR_SIZES.get(" ".join((barSizeSetting or "").split()))
        if size is None:
            raise _validation("Historical data bar size setting is invalid.")
        what = (whatToShow or "").upper()
        if what not in KNOWN:
            raise _validation(f"Invalid what to show: {whatToShow!r}.")
        if keepUpToDate and _endTime(endDateTime) is not None:
            raise _validation("End date not supported with live updates.")
        span = _duration(durationStr)
        if span is None:
            raise _validation(f"Historical data duration is invalid: {durationStr!r}.")
        count, unit = span
        if count * _DAYS_PER_UNIT[unit] * (7 / 5 if unit == "D" else 1) > MAX_YEARS * 366:
            raise _noData(
                f"Time length exceed max. ({durationStr} reaches back more than {MAX_YEARS} years)"
            )
        self.market.sync()
        listed = self.market.byConId(contract.conId)
        if listed is None:
            raise _noData("No security definition has been found for the request")
        option = listed.secType in ("OPT", "FOP")
        und = self.market.optionUnderlying(listed) if option else None
        und = und or self.market.underlyings[listed.conId]
        if what not in SERVED or (
            listed.secType == "IND" and what not in ("TRADES", *VOLATILITIES)
        ):
            raise _noData(f"No data of type {what} for {listed.localSymbol or listed.symbol}")
        now = self.clock.now().astimezone(EASTERN)
        end = min((_endTime(endDateTime) or now).astimezone(EASTERN), now)
        asked = Asked(size, span, what, bool(useRTH), end, now)
        first = _firstDay(und, asked)
        if _estimate(und, asked, first) > MAX_BARS:
            raise _noData(
                f"Time length exceed max. ({durationStr} of {barSizeSetting} bars is over "
                f"{MAX_BARS:,} bars)"
            )
        return listed, und, asked, first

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


# ---------------------------------------------------------------------------- the request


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
        raise _validation(f"Unreadable end date and time: {text!r}")
    from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

    try:
        zone = ZoneInfo(match.group(2) or "US/Eastern")
    except (ZoneInfoNotFoundError, ValueError):
        raise _validation(f"Unknown time zone: {match.group(2)!r}") from None
    return datetime.strptime(match.group(1), "%Y%m%d %H:%M:%S").replace(tzinfo=zone)


def _duration(text: str) -> tuple[int, str] | None:
    match = re.fullmatch(r"\s*(\d+)\s+([SDWMY])\s*", text or "")
    return (int(match.group(1)), match.group(2)) if match and int(match.group(1)) > 0 else None


def _regular(und, asked: Asked) -> bool:
    return asked.rth or und.contract.secType == "IND"


def _lastDay(und, asked: Asked) -> date | None:
    """The last trading day whose (regular, with useRTH) session began by the request's end."""
    stamp = asked.end.timestamp()
    day = asked.end.date() + timedelta(days=1)
    for _ in range(15):
        limits = bounds(und.series.path.kind, day)
        if limits is not None and (limits[2] if _regular(und, asked) else limits[0]) <= stamp:
            return day
        day -= timedelta(days=1)
    return None


def _firstDay(und, asked: Asked) -> date | None:
    """The first trading day the duration reaches back to: a count of trading days (D), wall
    time (S), or calendar weeks, months and years; a bar of a week or a month is whole."""
    last = _lastDay(und, asked)
    if last is None:
        return None
    count, unit = asked.span
    if unit == "D":
        day, seen = last, 1
        while seen < count:
            day -= timedelta(days=1)
            seen += session(day) is not None
        first = day
    elif unit == "S":
        first = (asked.end - timedelta(seconds=count)).date() - timedelta(days=1)
    elif unit == "W":
        first = last - timedelta(days=7 * count) + timedelta(days=1)
    else:
        months = count * (12 if unit == "Y" else 1)
        year, month = divmod(last.year * 12 + last.month - 1 - months, 12)
        first = _clampDay(year, month + 1, last.day) + timedelta(days=1)
    if asked.size >= 7 * 86400:  # the whole week or month the span starts in
        first = (
            first - timedelta(days=first.weekday())
            if asked.size < 28 * 86400
            else first.replace(day=1)
        )
    return first


def _clampDay(year: int, month: int, day: int) -> date:
    while True:
        try:
            return date(year, month, day)
        except ValueError:
            day -= 1


def _estimate(und, asked: Asked, first: date | None) -> int:
    """About how many bars the request makes (before any is drawn)."""
    last = _lastDay(und, asked)
    if first is None or last is None:
        return 0
    days = max(1, round(((last - first).days + 1) * 252 / 365))
    if asked.size >= 86400:
        return days
    limits = bounds(und.series.path.kind, last) or (0, 0, 0, 23400)
    seconds = (limits[3] - limits[2]) if _regular(und, asked) else (limits[1] - limits[0])
    if asked.span[1] == "S":
        return min(days * seconds, asked.span[0]) // asked.size
    return days * seconds // asked.size


def _aggregate(und, asked: Asked, first: date | None, since: datetime | None) -> list[agg.Bar]:
    """The request's bars, unrounded, oldest first."""
    last = _lastDay(und, asked)
    if first is None or last is None:
        return []
    series, rth, cutoff = und.series, asked.rth, asked.now.timestamp()
    # A live update is made from its last bar on: the days and minutes before it are not drawn,
    # so that it costs what changed, not what the request spans (the day before stays, for a
    # session that opens the evening before).
    after = None
    if since is not None:
        first, after = max(first, since.date() - timedelta(days=1)), since.timestamp()
    days = agg.tradingDays(first, last)
    if asked.size >= 86400:
        dayBars = [(d, b) for d in days if (b := series.dayBar(d, rth, cutoff)) is not None]
        out = agg.periods(dayBars, asked.size)
    else:
        out = []
        for day in days:
            if asked.size < 60:
                out += series.seconds(day, rth, asked.size, cutoff, after)
            else:
                out += agg.intraday(series.minutes(day, rth, cutoff, after), asked.size)
        if asked.span[1] == "S":
            begin = asked.end - timedelta(seconds=asked.span[0])
            out = [b for b in out if b.start > begin]
    out = [b for b in out if b.start <= asked.end]
    if asked.size < 86400 and out and out[-1].start == asked.end and asked.end < asked.now:
        out.pop()  # a bar that begins at the end asked for lies after it
    if since is not None:
        out = [b for b in out if b.start >= since]
    return out


# ---------------------------------------------------------------------------- what is shown


def _spreadTicks(und) -> int:
    return 1 if und.contract.secType != "STK" or und.price > 5 else 2


def _when(start: datetime, size: int, formatDate: int):
    if size >= 86400:
        return start.date()
    return start.astimezone(UTC) if formatDate == 2 else start


def _shown(market, und, bar: agg.Bar, asked: Asked, formatDate: int) -> BarData:
    """A bar as the request's `whatToShow` gives it, on the instrument's ticks."""
    r = lambda price: market.rounded(und, price)  # noqa: E731
    o, h, low, c = r(bar.open), r(bar.high), r(bar.low), r(bar.close)
    shifted = und.shift or (und.leader.shift if und.leader else 0.0)
    if shifted and bar.live:
        c = und.price  # a price a test set closes the bar in progress
        h, low = max(h, c), min(low, c)
    when = _when(bar.start, asked.size, formatDate)
    if asked.what in ("TRADES", "ADJUSTED_LAST"):
        lot = 100 if und.contract.secType == "STK" else 2
        average = round(bar.turnover / bar.volume, 4) if bar.volume else c
        count = max(1, round(bar.volume / lot)) if bar.volume else 0
        return BarData(when, o, h, low, c, float(bar.volume), average, count)
    step = increment(und.ruleId, c)
    spread = _spreadTicks(und) * step
    if asked.what == "BID":
        return BarData(when, o, h, low, c, -1.0, -1.0, -1)
    if asked.what == "ASK":
        o, h, low, c = (round(p + spread, 6) for p in (o, h, low, c))
        return BarData(when, o, h, low, c, -1.0, -1.0, -1)
    if asked.what == "MIDPOINT":
        o, h, low, c = (round(p + spread / 2, 6) for p in (o, h, low, c))
        return BarData(when, o, h, low, c, -1.0, -1.0, -1)
    # BID_ASK: the time-average bid, the highest ask, the lowest bid, the time-average ask
    average = roundTo((o + h + low + c) / 4, step)
    return BarData(
        when, average, round(h + spread, 6), low, round(average + spread, 6), -1.0, -1.0, -1
    )


def _optionBars(market, opt: Contract, und, raw: list[agg.Bar], asked: Asked, formatDate: int):
    """An option's bars: the model's value of it along its underlying's bars."""
    expiry = market.optionExpiry(opt)
    ruleId = market.ruleFor(opt)
    share = 2e-5 * (1 + random.Random(opt.conId).random())  # of the underlying's volume
    out = []

    def value(S: float, when: datetime) -> float:
        years = max((expiry - when).total_seconds(), 0.0) / (365.0 * 24 * 3600)
        return blackScholes(opt.right, S, opt.strike, years, smile(und.vol, S, opt.strike)).price

    def step(price: float) -> float:
        return increment(ruleId, price)

    def half(price: float) -> float:  # the quote's half spread
        return max(step(price), price * 0.01)

    r = lambda price: market.rounded(und, price)  # noqa: E731
    for index, bar in enumerate(raw):
        S = [r(bar.open), r(bar.high), r(bar.low), r(bar.close)]
        if bar.live:  # the bar in progress ends at the quote's price
            S[3] = und.price
            end = asked.now
        elif asked.size < 86400:
            end = bar.start + timedelta(seconds=asked.size)
        else:
            end = raw[index + 1].start if index + 1 < len(raw) else asked.now
        o = value(S[0], bar.start if asked.size < 86400 else _openOf(bar.start))
        end = min(end, asked.now)
        c = value(S[3], end)
        extremes = [value(S[1], end), value(S[2], end)]
        o, c = roundTo(o, step(o)), roundTo(c, step(c))
        h = max(o, c, *(roundTo(p, step(p)) for p in extremes))
        low = min(o, c, *(roundTo(p, step(p)) for p in extremes))
        when = _when(bar.start, asked.size, formatDate)
        if asked.what in ("TRADES", "ADJUSTED_LAST"):
            volume = float(math.floor(bar.volume * share))
            out.append(
                BarData(when, o, h, low, c, volume, round((h + low + c) / 3, 4), int(volume))
            )
            continue
        if asked.what == "BID":
            prices = [max(roundTo(p - half(p), step(p), math.floor), 0.0) for p in (o, h, low, c)]
        elif asked.what == "ASK":
            prices = [roundTo(p + half(p), step(p), math.ceil) for p in (o, h, low, c)]
        elif asked.what == "MIDPOINT":
            prices = [o, h, low, c]
        else:
            bid = [max(roundTo(p - half(p), step(p), math.floor), 0.0) for p in (o, c)]
            ask = [roundTo(p + half(p), step(p), math.ceil) for p in (o, c)]
            prices = [
                round(sum(bid) / 2, 4),
                roundTo(h + half(h), step(h), math.ceil),
                max(roundTo(low - half(low), step(low), math.floor), 0.0),
                round(sum(ask) / 2, 4),
            ]
        out.append(BarData(when, *prices, -1.0, -1.0, -1))
    return out


def _volatilityBars(
    market, opt: Contract | None, und, raw: list[agg.Bar], asked: Asked, formatDate: int
):
    """The volatilities the quotes' ticks carry, bar by bar: the historical volatility (an
    underlying's, for its options too), and the implied volatility: an option's own, on its
    smile at each price of its underlying's bar, or the one an underlying's options are priced
    at."""
    out = []
    for bar in raw:
        if asked.what == "HISTORICAL_VOLATILITY":
            values = [und.vol * HISTORICAL_SHARE] * 4
        elif opt is None:
            values = [und.vol] * 4
        else:
            prices = [market.rounded(und, p) for p in (bar.open, bar.high, bar.low, bar.close)]
            if bar.live:  # the bar in progress ends at the quote's price
                prices[3] = und.price
            ivs = [smile(und.vol, S, opt.strike) for S in prices]
            values = [ivs[0], max(ivs), min(ivs), ivs[3]]
        when = _when(bar.start, asked.size, formatDate)
        out.append(BarData(when, *(round(v, 6) for v in values), -1.0, -1.0, -1))
    return out


def _openOf(start: datetime) -> datetime:
    hours = session(start.date())
    return hours[0] if hours else start
