"""A seeded, deterministic market for the simulated broker.

Holds the listed instruments (stocks, indexes, futures and the option chains of the
optionable underlyings), their prices, and the clock. Nothing here talks to a broker:
`velkor.sim.broker` turns this state into the broker client's objects and events.

Every price is read from the instrument's minute-level path (`pricepath`) at the market's
clock: prices move when the clock does (`step`), and a test hook (`setPrice`) shifts an
instrument's quote from then on, so a given seed and sequence of calls always yields the same
answers.
"""

from __future__ import annotations

import copy
import functools
import math
import random
import threading
import zlib
from dataclasses import dataclass, field
from datetime import date, datetime, time, timedelta

from ib_async import (
    Contract,
    ContractDetails,
    Future,
    FuturesOption,
    Index,
    Option,
    PriceIncrement,
    Stock,
)

from ..sessions import EASTERN, lastTradingDayBy, tradingDaysFrom
from . import hours
from .bars import Series, carry
from .pricepath import EQUITY, FUTURE, pathFor, previousTradingDay

RATE = 0.04  # risk-free rate for option pricing
# The implied volatility's search: the lowest and highest volatility, and the halvings between.
IMPLIED_SEARCH = (1e-4, 5.0, 60)
# An underlying's historical volatility (its quote's tick, and its bars) against the volatility
# its path moves at.
HISTORICAL_SHARE = 0.95
YEAR_SECONDS = 365.0 * 24 * 3600
# The order types and attributes contract details list: of the types, only those the gateway takes
# (it refuses REL, SNAP MKT, the trailing touched orders, algorithms, scale and conditional orders
# with 387).
ORDER_TYPES = ",".join(
    "ACTIVETIM AD ADJUST ALERT ALLOC AON AVGCOST BASKET DAY DEACT GAT GTC GTD GTT HID IOC LIT LMT "
    "LOC MIDPX MIT MKT MOC MTL NONALGO OCA OPG SNAPMID STP STPLMT TRAIL TRAILLMT WHATIF".split()
)

# Market rules (price increments by price band), by rule id. A price-dependent tick is a band
# inside one rule: every stock has the same rule on each exchange whatever its price, so the
# records filed by trading class (all NASDAQ stocks share "NMS") tick alike for each of them.
MARKET_RULES: dict[int, list[PriceIncrement]] = {
    26: [PriceIncrement(0.0, 0.01)],  # indexes
    239: [PriceIncrement(0.0, 0.0001), PriceIncrement(1.0, 0.01)],  # stocks: sub-dollar band
    32: [PriceIncrement(0.0, 0.01)],  # penny-class options
    110: [PriceIncrement(0.0, 0.05), PriceIncrement(3.0, 0.10)],  # index options
    67: [PriceIncrement(0.0, 0.01), PriceIncrement(3.0, 0.05)],  # other equity options
    2001: [PriceIncrement(0.0, 0.25)],  # equity index futures
    2002: [PriceIncrement(0.0, 0.01)],  # crude oil
    2003: [PriceIncrement(0.0, 0.10)],  # gold
}


@dataclass(frozen=True)
class StockSpec:
    symbol: str
    price: float
    vol: float
    name: str
    exchange: str = "NASDAQ"
    dailies: bool = False  # options expiring every trading day


@dataclass(frozen=True)
class FutureSpec:
    symbol: str
    exchange: str
    multiplier: str
    tick: float
    ruleId: int
    cycle: str  # month codes it lists
    name: str
    index: str = ""  # index it is priced from (with carry); else its own price
    price: float = 0.0
    vol: float = 0.0
    equityIndex: bool = False  # an equity-index future (expires as the index options do)
    # Exchange margin per contract in USD, (initial, maintenance): see FUTURES_MARGIN_DATE.
    margin: tuple[float, float] = (0.0, 0.0)

    def expiry(self, year: int, month: int) -> date:
        """Last trading day of the contract month: the third Friday for equity-index futures,
        ten days before the month for the others (as crude oil and metals roughly do)."""
        if self.index or self.equityIndex:
            return thirdFriday(year, month)
        return date(year, month, 1) - timedelta(days=10)


STOCKS = [
    StockSpec("AAPL", 230.0, 0.26, "APPLE INC"),
    StockSpec("MSFT", 420.0, 0.24, "MICROSOFT CORP"),
    StockSpec("NVDA", 135.0, 0.50, "NVIDIA CORP"),
    StockSpec("TSLA", 250.0, 0.60, "TESLA INC"),
    StockSpec("AMD", 150.0, 0.48, "ADVANCED MICRO DEVICES"),
    StockSpec("AMZN", 200.0, 0.32, "AMAZON.COM INC"),
    StockSpec("META", 580.0, 0.36, "META PLATFORMS INC-CLASS A"),
    StockSpec("SPY", 590.0, 0.14, "SPDR S&P 500 ETF TRUST", "ARCA", True),
    StockSpec("QQQ", 510.0, 0.18, "INVESCO QQQ TRUST SERIES 1", "NASDAQ", True),
    StockSpec("IWM", 225.0, 0.22, "ISHARES RUSSELL 2000 ETF", "ARCA"),
    StockSpec("SNDL", 0.85, 0.90, "SNDL INC"),
]
INDEXES = [
    StockSpec("SPX", 5900.0, 0.15, "S&P 500 Stock Index", "CBOE", True),
    StockSpec("NDX", 21000.0, 0.19, "NASDAQ 100 Stock Index", "NASDAQ"),
    StockSpec("VIX", 15.0, 0.90, "CBOE Volatility Index", "CBOE"),
]
# The futures' exchange margins: outright figures for a speculator's account, rounded, of the size
# the exchanges published in December 2025 (initial 110% of maintenance). The market's futures
# keep them; the futures catalogue's records do not carry margins.
FUTURES_MARGIN_DATE = "2025-12"
FUTURES = [
    FutureSpec(
        "ES",
        "CME",
        "50",
        0.25,
        2001,
        "HMUZ",
        "E-mini S&P 500",
        index="SPX",
        margin=(24_750.0, 22_500.0),
    ),
    FutureSpec(
        "MES",
        "CME",
        "5",
        0.25,
        2001,
        "HMUZ",
        "Micro E-Mini S&P 500 Stock Price Index",
        index="SPX",
        margin=(2_475.0, 2_250.0),
    ),
    FutureSpec(
        "NQ",
        "CME",
        "20",
        0.25,
        2001,
        "HMUZ",
        "E-mini NASDAQ 100",
        index="NDX",
        margin=(35_200.0, 32_000.0),
    ),
    FutureSpec(
        "RTY",
        "CME",
        "50",
        0.10,
        2003,
        "HMUZ",
        "E-mini Russell 2000 Index",
        price=2250.0,
        vol=0.22,
        equityIndex=True,
        margin=(9_900.0, 9_000.0),
    ),
    FutureSpec(
        "CL",
        "NYMEX",
        "1000",
        0.01,
        2002,
        "FGHJKMNQUVXZ",
        "Light Sweet Crude Oil",
        price=70.0,
        vol=0.35,
        margin=(6_050.0, 5_500.0),
    ),
    FutureSpec(
        "GC",
        "COMEX",
        "100",
        0.10,
        2003,
        "GJMQVZ",
        "Gold",
        price=2650.0,
        vol=0.16,
        margin=(16_500.0, 15_000.0),
    ),
]
MONTH_CODES = "FGHJKMNQUVXZ"
OPTIONABLE = {"SPX", "SPY", "QQQ", "AAPL", "MSFT", "NVDA", "TSLA", "AMD", "AMZN", "META", "IWM"}
# Futures options: root -> (prefix of the weekly trading classes, strike step).
FUTURES_OPTIONS = {"ES": ("EW", 5.0), "NQ": ("QN", 25.0), "CL": ("LO", 0.5), "GC": ("OG", 5.0)}


# ---------------------------------------------------------------------------- pricing


def _ncdf(x: float) -> float:
    return 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))


def _npdf(x: float) -> float:
    return math.exp(-0.5 * x * x) / math.sqrt(2.0 * math.pi)


@dataclass(frozen=True)
class Greeks:
    price: float
    delta: float
    gamma: float
    vega: float  # per one volatility point
    theta: float  # per calendar day


def blackScholes(right: str, S: float, K: float, T: float, iv: float, r: float = RATE) -> Greeks:
    """European option value and Greeks; at or after expiry, the intrinsic value."""
    call = right.upper().startswith("C")
    if T <= 0 or iv <= 0 or S <= 0:
        intrinsic = max(S - K, 0.0) if call else max(K - S, 0.0)
        delta = (1.0 if S > K else 0.0) if call else (-1.0 if S < K else 0.0)
        return Greeks(intrinsic, delta, 0.0, 0.0, 0.0)
    sq = iv * math.sqrt(T)
    d1 = (math.log(S / K) + (r + 0.5 * iv * iv) * T) / sq
    d2 = d1 - sq
    disc = math.exp(-r * T)
    gamma = _npdf(d1) / (S * sq)
    vega = S * _npdf(d1) * math.sqrt(T) / 100.0
    decay = -S * _npdf(d1) * iv / (2 * math.sqrt(T))
    if call:
        value = S * _ncdf(d1) - K * disc * _ncdf(d2)
        delta = _ncdf(d1)
        theta = (decay - r * K * disc * _ncdf(d2)) / 365.0
    else:
        value = K * disc * _ncdf(-d2) - S * _ncdf(-d1)
        delta = _ncdf(d1) - 1.0
        theta = (decay + r * K * disc * _ncdf(-d2)) / 365.0
    return Greeks(value, delta, gamma, vega, theta)


def impliedVol(
    right: str, S: float, K: float, T: float, price: float, r: float = RATE
) -> float | None:
    """The volatility at which the model gives `price` (bisection), or None when none does."""
    if T <= 0 or price <= 0:
        return None
    lo, hi, steps = IMPLIED_SEARCH
    if not (
        blackScholes(right, S, K, T, lo, r).price
        <= price
        <= blackScholes(right, S, K, T, hi, r).price
    ):
        return None
    for _ in range(steps):
        mid = 0.5 * (lo + hi)
        if blackScholes(right, S, K, T, mid, r).price < price:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def smile(baseVol: float, S: float, K: float) -> float:
    """Volatility of strike K: the base volatility with a downward skew and a smile."""
    m = math.log(K / S)
    return min(max(baseVol * (1.0 - 0.8 * m + 3.0 * m * m), 0.05), 3.0)


def increment(ruleId: int, price: float) -> float:
    """The price increment that rule `ruleId` sets at `price`."""
    step = MARKET_RULES[ruleId][0].increment
    for band in MARKET_RULES[ruleId]:
        if abs(price) >= band.lowEdge:
            step = band.increment
    return step


def roundTo(price: float, step: float, how=round) -> float:
    digits = max(0, -int(math.floor(math.log10(step))) + 1)
    return round(how(price / step) * step, digits)


def onTick(price: float, step: float) -> bool:
    """Whether `price` is a whole number of `step`s (up to the float error of decimal prices)."""
    ticks = price / step
    return abs(ticks - round(ticks)) <= 1e-6


# ---------------------------------------------------------------------------- clock


class SimClock:
    """The market's clock. Frozen clocks move only when set or advanced; a running clock
    follows wall time from its start (the interactive terminal)."""

    def __init__(self, start: datetime | None = None, *, frozen: bool = True):
        import time as _time

        self._monotonic = _time.monotonic
        self.frozen = frozen
        self._base = (start or datetime.now(EASTERN)).astimezone(EASTERN)
        self._mark = self._monotonic()

    def now(self) -> datetime:
        if self.frozen:
            return self._base
        return self._base + timedelta(seconds=self._monotonic() - self._mark)

    def set(self, when: datetime) -> None:
        if when.tzinfo is None:
            when = when.replace(tzinfo=EASTERN)
        self._base = when.astimezone(EASTERN)
        self._mark = self._monotonic()

    def advance(self, seconds: float) -> None:
        self.set(self.now() + timedelta(seconds=seconds))


# ---------------------------------------------------------------------------- instruments


@dataclass
class Underlying:
    """A priced instrument with a life of its own: a stock, an index or a future."""

    contract: Contract
    ruleId: int
    price: float
    vol: float
    close: float
    open: float
    high: float
    low: float
    volume: float
    longName: str
    rng: random.Random
    halted: bool = False
    series: Series | None = None  # the path its bars and quote are read from
    shift: float = 0.0  # log factor a test hook put on its quote (setPrice)
    leader: Underlying | None = None  # the index a future follows (its shift applies too)
    vwap: float = math.nan  # the day's volume-weighted average price
    # Exact values set by a test hook; they win over the computed quote until cleared.
    overrides: dict = field(default_factory=dict)
    # The price its options were last valued at while their market was open: a closed option
    # market's quotes stand there while the underlying trades on in its extended hours.
    optionBasis: float = math.nan
    # The market's step at its last move (and its options'): what varies by step (sizes, the
    # book) varies only while its market is open.
    movedAt: int = 0
    optionsMovedAt: int = 0


@functools.lru_cache(maxsize=4096)
def _expiryMoment(day: str) -> datetime:
    """The last trading moment of an option expiring on `day` (yyyymmdd): 16:00 New York time."""
    return datetime.combine(datetime.strptime(day, "%Y%m%d").date(), time(16, 0), EASTERN)


def _conIdFor(key: str) -> int:
    return 100_000_000 + zlib.crc32(key.encode()) % 800_000_000


def thirdFriday(year: int, month: int) -> date:
    """The monthly expiry: the third Friday, or the trading day before it when the exchange is
    closed that Friday."""
    first = date(year, month, 1)
    return lastTradingDayBy(first + timedelta(days=(4 - first.weekday()) % 7 + 14))


def weeklyExpiries(start: date, count: int) -> list[date]:
    """The next `count` weekly expiries from `start` on: each week's Friday, or its last trading
    day before the Friday when the exchange is closed that Friday."""
    friday = start + timedelta(days=(4 - start.weekday()) % 7)
    days = []
    while len(days) < count:
        day = lastTradingDayBy(friday)
        if day >= start:
            days.append(day)
        friday += timedelta(days=7)
    return days


def occSymbol(root: str, expiry: str, right: str, strike: float) -> str:
    return f"{root:<6}{expiry[2:]}{right}{round(strike * 1000):08d}"


def strikeStep(symbol: str, price: float) -> float:
    if symbol == "SPX":
        return 5.0
    if price < 25:
        return 0.5
    if price < 300 or symbol in ("SPY", "QQQ", "IWM"):
        return 1.0
    return 5.0


class SimMarket:
    """Every instrument the simulated broker lists, with its prices, on one clock."""

    def __init__(self, seed: int = 7, clock: SimClock | None = None):
        self.seed = seed
        self.clock = clock or SimClock()
        self.rng = random.Random(seed)
        self.underlyings: dict[int, Underlying] = {}  # conId -> priced instrument
        self.bySymbol: dict[tuple[str, str], list[int]] = {}  # (secType, symbol) -> conIds
        self.options: dict[int, Option] = {}  # conId -> qualified option (made on demand)
        self.chains: dict[
            str, tuple[list[str], list[float], str]
        ] = {}  # symbol -> expiries, strikes, class
        self.ladders: dict[
            str, dict[str, list[float]]
        ] = {}  # symbol -> expiry -> the strikes it lists
        # Futures options: root -> expiry -> (trading class, conId of the future, strikes).
        self.futuresChains: dict[str, dict[str, tuple[str, int, list[float]]]] = {}
        self.futuresOptionUnder: dict[int, int] = {}  # conId of a futures option -> its future's
        self.steps = 0
        self._quotedAt = None
        self._thread = threading.get_ident()  # the thread whose market moves (the loop's)
        self._averages: dict[tuple, float] = {}
        self._listedIds: dict[int, tuple] = {}  # every listed option's id (`byConId`)
        self._idsListedOn: date | None = None
        today = self.clock.now().date()
        for spec in STOCKS:
            self._listEquity(
                Stock(spec.symbol, "SMART", "USD", primaryExchange=spec.exchange), spec
            )
        for spec in INDEXES:
            self._listEquity(Index(spec.symbol, spec.exchange, "USD"), spec)
        for spec in FUTURES:
            self._listFutures(spec, today)
        self.listedOn = today
        for symbol in sorted(OPTIONABLE):
            self._listChain(symbol, today)
        for root in sorted(FUTURES_OPTIONS):
            self._listFuturesChain(root, today)

    # -- listing

    def _newUnderlying(
        self,
        contract: Contract,
        ruleId: int,
        base: float,
        vol: float,
        name: str,
        series: Series | None = None,
    ) -> Underlying:
        rng = random.Random(f"{self.seed}:{contract.localSymbol}")
        if series is None:
            kind = EQUITY if contract.secType == "STK" else FUTURE
            volume = (5e6, 60e6) if contract.secType == "STK" else (2e5, 1.5e6)
            path = pathFor(self.seed, contract.localSymbol, kind, base, vol, rng.uniform(*volume))
            index = contract.secType == "IND"  # trades none of the volume its futures do
            series = Series(path, regularOnly=index, volumeShare=0.0 if index else 1.0)
        und = Underlying(
            contract, ruleId, 0.0, vol, 0.0, 0.0, 0.0, 0.0, 0.0, name, rng, series=series
        )
        contract.conId = _conIdFor(f"{contract.secType}:{contract.localSymbol}")
        self.underlyings[contract.conId] = und
        self.bySymbol.setdefault((contract.secType, contract.symbol), []).append(contract.conId)
        self._quote(und)
        return und

    def rounded(self, und: Underlying, price: float) -> float:
        """A path price as the instrument quotes it: on its tick, never below one tick."""
        return max(roundTo(price, increment(und.ruleId, price)), increment(und.ruleId, 0))

    def _quote(self, und: Underlying) -> None:
        """The instrument's quote at the clock: its price on the path (moved by what a test set),
        and the day's open, high, low and volume with the previous close, from the same minutes
        its daily bars hold (a future's whole session, the others' regular session)."""
        now = self._quotedAt = self.clock.now()
        shift = und.shift + (und.leader.shift if und.leader else 0.0)
        if not und.halted:
            und.price = self.rounded(und, und.series.price(now) * math.exp(shift))
        today, before = und.series.quoteDay(now, und.contract.secType != "FUT")
        if today is not None:
            und.open, und.high = self.rounded(und, today.open), self.rounded(und, today.high)
            und.low, und.volume = self.rounded(und, today.low), float(today.volume)
        und.close = self.rounded(und, before.close) if before else und.price
        # options trade in the regular session (a future's: in the future's session): outside
        # it they stand at the underlying's last regular price
        if und.contract.secType == "FUT" or und.halted:
            und.optionBasis = und.price
        else:
            regular = und.series.path.regularPrice(now) * und.series.factor(now.date())
            und.optionBasis = self.rounded(und, regular * math.exp(shift))
        if shift or und.halted:  # a price a test set stands in the day's range
            und.high, und.low = max(und.high, und.price), min(und.low, und.price)
        if today is not None and today.volume:
            und.vwap = round(today.turnover / today.volume, 4)
        else:  # nothing traded (an index): the day's typical price
            und.vwap = self.rounded(und, (und.open + und.high + und.low + und.price) / 4)

    def _listEquity(self, contract: Contract, spec: StockSpec) -> None:
        contract.localSymbol = spec.symbol
        contract.tradingClass = (
            spec.symbol
            if contract.secType == "IND"
            else ("NMS" if spec.exchange == "NASDAQ" else spec.symbol)
        )
        ruleId = 26 if contract.secType == "IND" else 239
        self._newUnderlying(contract, ruleId, spec.price, spec.vol, spec.name)

    def _listFutures(self, spec: FutureSpec, today: date) -> None:
        listed, year, month = 0, today.year, today.month
        while listed < 3:
            code = MONTH_CODES[month - 1]
            if code in spec.cycle:
                expiry = spec.expiry(year, month)
                if expiry > today:
                    fut = Future(
                        spec.symbol,
                        f"{expiry:%Y%m%d}",
                        spec.exchange,
                        multiplier=spec.multiplier,
                        currency="USD",
                        localSymbol=f"{spec.symbol}{code}{year % 10}",
                        tradingClass=spec.symbol,
                    )
                    index = self.underlying("IND", spec.index) if spec.index else None
                    series = None
                    if index:  # priced from its index's path, with carry
                        share = (1.0 if listed == 0 else 0.05) * (
                            0.3 if spec.symbol == "MES" else 1
                        )
                        series = Series(
                            index.series.path, carry(expiry, RATE - 0.013), volumeShare=share
                        )
                    base = index.price if index else spec.price
                    vol = index.vol if index else spec.vol
                    und = self._newUnderlying(fut, spec.ruleId, base, vol, spec.name, series)
                    und.leader = index
                    listed += 1
            month += 1
            if month > 12:
                year, month = year + 1, 1

    def _listChain(self, symbol: str, today: date) -> None:
        """Lists the expirations from `today` on with their strike ladders. Every expiration lists
        the core ladder (70% to 130% of the price at the underlying's strike step); those more than
        45 days out add wings to 50% and 150% at five times the step, as long-dated series do.
        Expirations listed before keep their ladders (listed strikes never vanish)."""
        und = self.underlying("IND" if symbol == "SPX" else "STK", symbol)
        daily = any(s.symbol == symbol and s.dailies for s in STOCKS + INDEXES)
        days = tradingDaysFrom(today, 40)
        fridays = weeklyExpiries(today, 6)
        monthlies = [
            thirdFriday(today.year + (today.month + i - 1) // 12, (today.month + i - 1) % 12 + 1)
            for i in range(4)
        ]
        expiries = {*fridays, *(m for m in monthlies if m >= today)}
        if daily:
            expiries |= set(days[:10])
        step = strikeStep(symbol, und.price)
        low = math.floor(und.price * 0.7 / step) * step
        core = [round(low + i * step, 2) for i in range(int(und.price * 0.6 / step) + 1)]
        wide = step * 5
        wings = [
            round(k * wide, 2)
            for k in range(
                math.ceil(und.price * 0.5 / wide), math.floor(und.price * 1.5 / wide) + 1
            )
        ]
        old = self.ladders.get(symbol, {})
        ladders = {}
        for day in sorted(expiries):
            expiry = f"{day:%Y%m%d}"
            if expiry in old:
                ladders[expiry] = old[expiry]
            elif (day - today).days > 45:
                ladders[expiry] = sorted(
                    {*core, *(k for k in wings if k < core[0] or k > core[-1])}
                )
            else:
                ladders[expiry] = list(core)
        self.ladders[symbol] = ladders
        common = sorted(set.intersection(*(set(v) for v in ladders.values())))
        self.chains[symbol] = (list(ladders), common, "SPXW" if symbol == "SPX" else symbol)

    def _listFuturesChain(self, root: str, today: date) -> None:
        """Futures options: weekly Friday series for the next six Fridays (classes prefix + week
        of the month, EW1 to EW5) on the first future expiring on or after them, and the
        standard series (the root's own class) on the day an index future expires. Strikes span
        85% to 115% of the future's price at the root's step."""
        prefix, step = FUTURES_OPTIONS[root]
        futures = sorted(
            self.futuresOf(root), key=lambda u: u.contract.lastTradeDateOrContractMonth
        )
        if not futures:
            return
        fridays = weeklyExpiries(today, 6)
        old = self.futuresChains.get(root, {})
        listed = {}
        for day in sorted(set(fridays)):
            expiry = f"{day:%Y%m%d}"
            under = next(
                (u for u in futures if u.contract.lastTradeDateOrContractMonth >= expiry), None
            )
            if under is None:
                continue
            if expiry in old:
                listed[expiry] = old[expiry]
                continue
            standard = under.contract.lastTradeDateOrContractMonth == expiry
            cls = root if standard else f"{prefix}{(day.day - 1) // 7 + 1}"
            low = math.floor(under.price * 0.85 / step) * step
            strikes = [round(low + i * step, 2) for i in range(int(under.price * 0.3 / step) + 1)]
            listed[expiry] = (cls, under.contract.conId, strikes)
        self.futuresChains[root] = listed

    def futuresOption(
        self, root: str, expiry: str, right: str, strike: float
    ) -> FuturesOption | None:
        """The listed futures option for these terms (made on first use), or None."""
        self.rollChains()
        series = self.futuresChains.get(root, {}).get(expiry)
        if not series or strike not in series[2] or right not in ("C", "P"):
            return None
        cls, underConId, _ = series
        fut = self.underlyings[underConId].contract
        local = f"{cls}{fut.localSymbol[-2:]} {right}{strike:g}"
        conId = _conIdFor(f"FOP:{local}:{expiry}")
        if conId not in self.options:
            self.options[conId] = FuturesOption(
                root,
                expiry,
                strike,
                right,
                fut.exchange,
                multiplier=fut.multiplier,
                currency="USD",
                localSymbol=local,
                tradingClass=cls,
                conId=conId,
            )
            self.futuresOptionUnder[conId] = underConId
        return self.options[conId]

    def rollChains(self) -> None:
        """Lists the expirations of the clock's day once the clock has moved to another day, so
        that the chains stay relative to the market's clock."""
        today = self.clock.now().date()
        if today == self.listedOn:
            return
        self.listedOn = today
        for symbol in sorted(OPTIONABLE):
            self._listChain(symbol, today)
        for root in sorted(FUTURES_OPTIONS):
            self._listFuturesChain(root, today)

    def chainOf(self, symbol: str) -> tuple[list[str], list[float], str] | None:
        """(expirations, strikes every one of them lists, trading class) of an underlying."""
        self.rollChains()
        return self.chains.get(symbol)

    def strikesOf(self, symbol: str, expiry: str) -> list[float]:
        """The strike ladder of one expiration (empty when it is not listed)."""
        self.rollChains()
        return self.ladders.get(symbol, {}).get(expiry, [])

    # -- lookups

    def underlying(self, secType: str, symbol: str) -> Underlying | None:
        ids = self.bySymbol.get((secType, symbol))
        return self.underlyings[ids[0]] if ids else None

    def futuresOf(self, symbol: str) -> list[Underlying]:
        return [self.underlyings[i] for i in self.bySymbol.get(("FUT", symbol), [])]

    def option(self, symbol: str, expiry: str, right: str, strike: float) -> Option | None:
        """The listed option for these terms (made on first use), or None when not listed."""
        chain = self.chainOf(symbol)
        if not chain or strike not in self.strikesOf(symbol, expiry) or right not in ("C", "P"):
            return None
        root = chain[2]
        local = occSymbol(root, expiry, right, strike)
        conId = _conIdFor(f"OPT:{local}")
        if conId not in self.options:
            exchange = "SMART"
            self.options[conId] = Option(
                symbol,
                expiry,
                strike,
                right,
                exchange,
                multiplier="100",
                currency="USD",
                localSymbol=local,
                tradingClass=root,
                conId=conId,
            )
        return self.options[conId]

    def futureMargin(self, contract: Contract) -> tuple[float, float]:
        """(initial, maintenance) exchange margin of one contract of a future (of a futures
        option: of its future)."""
        symbol = contract.symbol
        spec = next((s for s in FUTURES if s.symbol == symbol), None)
        return spec.margin if spec else (0.0, 0.0)

    def optionRule(self, symbol: str) -> int:
        return 110 if symbol == "SPX" else (32 if symbol in ("SPY", "QQQ", "IWM") else 67)

    def byConId(self, conId: int) -> Contract | None:
        """The listed contract of an id: an option too when nothing has named it yet (a gateway
        knows every listed id, so a contract kept from an earlier session is found by its id
        alone)."""
        if conId in self.underlyings:
            return self.underlyings[conId].contract
        found = self.options.get(conId)
        if found is not None or not conId:
            return found
        self.rollChains()
        if self._idsListedOn != self.listedOn:
            self._listedIds, self._idsListedOn = self._optionIds(), self.listedOn
        terms = self._listedIds.get(conId)
        if terms is None:
            return None
        kind, root, expiry, right, strike = terms
        if kind == "OPT":
            return self.option(root, expiry, right, strike)
        return self.futuresOption(root, expiry, right, strike)

    def _optionIds(self) -> dict[int, tuple]:
        """conId -> ("OPT" or "FOP", symbol, expiry, right, strike) of every option listed
        today. An id is a checksum of the option's local symbol, so each series' common part is
        summed once and each strike adds its own: the tens of thousands of a day's listings
        take a few tens of milliseconds."""
        ids: dict[int, tuple] = {}

        def add(kind: str, symbol: str, expiry: str, head: str, tails: list[tuple[bytes, float]]):
            for right in "CP":
                start, crc = zlib.crc32(f"{head}{right}".encode()), zlib.crc32
                ids.update(
                    (100_000_000 + crc(tail, start) % 800_000_000, (kind, symbol, expiry, right, k))
                    for tail, k in tails
                )

        for symbol, (expiries, _, root) in self.chains.items():
            for expiry in expiries:
                tails = [
                    (f"{round(k * 1000):08d}".encode(), k) for k in self.ladders[symbol][expiry]
                ]
                add("OPT", symbol, expiry, f"OPT:{root:<6}{expiry[2:]}", tails)
        for root, series in self.futuresChains.items():
            for expiry, (cls, underConId, strikes) in series.items():
                month = self.underlyings[underConId].contract.localSymbol[-2:]
                tails = [(f"{k:g}:{expiry}".encode(), k) for k in strikes]
                add("FOP", root, expiry, f"FOP:{cls}{month} ", tails)
        return ids

    def ruleFor(self, contract: Contract) -> int:
        if contract.conId in self.underlyings:
            return self.underlyings[contract.conId].ruleId
        if contract.conId in self.futuresOptionUnder:  # a futures option ticks as its future
            return self.underlyings[self.futuresOptionUnder[contract.conId]].ruleId
        return self.optionRule(contract.symbol)

    def optionExpiry(self, opt: Contract) -> datetime:
        return _expiryMoment(opt.lastTradeDateOrContractMonth[:8])

    def yearsLeft(self, opt: Contract) -> float:
        return max((self.optionExpiry(opt) - self.clock.now()).total_seconds(), 0.0) / YEAR_SECONDS

    def pricedAt(self, opt: Contract) -> datetime:
        """The moment an option is valued at: the market's moment (`moment`) while its market is
        open, else the end of its last session (its quotes stand still while its market is
        closed)."""
        now = self.moment()
        if self.isOpen(opt):
            return now
        return hours.lastClose(hours.kindOf(opt.secType), now)

    def moment(self) -> datetime:
        """The moment the market's prices are of: a frozen clock's time, or a running clock's
        last step (the underlyings move by steps, so their options are valued at the step too,
        and priced once per step however often they are read)."""
        if self.clock.frozen or self._quotedAt is None:
            return self.clock.now()
        return self._quotedAt

    def pricingYears(self, opt: Contract) -> float:
        """Years left to expiry at the moment the option is valued at (`pricedAt`)."""
        left = (self.optionExpiry(opt) - self.pricedAt(opt)).total_seconds()
        return max(left, 0.0) / YEAR_SECONDS

    def expired(self, contract: Contract) -> bool:
        """Whether an option's or a future's last trading moment has passed."""
        day = contract.lastTradeDateOrContractMonth
        if contract.secType not in ("OPT", "FOP", "FUT") or len(day or "") < 8:
            return False
        return self.clock.now() >= self.optionExpiry(contract)

    def movedAt(self, contract: Contract) -> int:
        """The step at which the contract's market last moved (an option's: its underlying's
        options); 0 for what this market does not price."""
        und = self.underlyings.get(contract.conId)
        if und is not None:
            return und.movedAt
        if contract.conId in self.options:
            return self.optionUnderlying(contract).optionsMovedAt
        return 0

    # -- trading hours

    def _kind(self, contract: Contract) -> str:
        return hours.kindOf(contract.secType)

    def isOpen(self, contract: Contract) -> bool:
        """Whether the instrument's market is in one of its sessions now (its quotes move)."""
        if self.expired(contract):
            return False
        return hours.phase(self._kind(contract), self.clock.now()) is not None

    def tradable(self, contract: Contract, outsideRth: bool = False) -> bool:
        """Whether an order on the contract fills now (a combination: every leg fills)."""
        if contract.secType == "BAG":
            legs = [self.byConId(leg.conId) for leg in contract.comboLegs]
            return all(leg is not None and self.tradable(leg, outsideRth) for leg in legs)
        if self.expired(contract):
            return False
        return hours.tradable(self._kind(contract), self.clock.now(), outsideRth)

    def sessionEnd(self, contract: Contract, outsideRth: bool = False) -> datetime:
        """The end of the session an order placed now works in (where a DAY order ends)."""
        if contract.secType == "BAG":
            legs = [self.byConId(leg.conId) for leg in contract.comboLegs]
            kinds = {self._kind(leg) for leg in legs if leg is not None} or {"IND"}
            return min(hours.sessionEnd(k, self.clock.now(), outsideRth) for k in kinds)
        return hours.sessionEnd(self._kind(contract), self.clock.now(), outsideRth)

    def optionUnderlying(self, opt: Contract) -> Underlying:
        if opt.conId in self.futuresOptionUnder:
            return self.underlyings[self.futuresOptionUnder[opt.conId]]
        return self.underlying("IND" if opt.symbol == "SPX" else "STK", opt.symbol)

    def optionModel(
        self, opt: Contract, underPrice: float | None = None
    ) -> tuple[Greeks, float, float]:
        """(Greeks, volatility, underlying price) of an option at the current clock."""
        und = self.optionUnderlying(opt)
        if underPrice is not None:
            S = underPrice
        else:
            S = und.price if self.isOpen(opt) else und.optionBasis
        iv = smile(und.vol, S, opt.strike)
        return blackScholes(opt.right, S, opt.strike, self.pricingYears(opt), iv), iv, S

    # -- movement

    def averageVolume(self, und: Underlying, days: int = 90) -> float:
        """The average volume of the `days` trading days before the quote's day (what the
        average-volume tick reports), from the same days' bars."""
        key = (und.contract.conId, self.clock.now().date())
        if key not in self._averages:
            today, _ = und.series.quoteDay(self.clock.now(), und.contract.secType != "FUT")
            day = today.start.date() if today else self.clock.now().date()
            volumes = []
            while len(volumes) < days:
                day = previousTradingDay(day)
                volumes.append(und.series.dayBar(day, und.contract.secType != "FUT").volume)
            self._averages[key] = float(sum(volumes) // days)
        return self._averages[key]

    def sync(self) -> None:
        """Quotes follow a frozen clock that was set or advanced without a step (a running
        clock's quotes move with each step)."""
        if threading.get_ident() != self._thread:  # a history worker reads, never moves
            return
        if self.clock.frozen and self.clock.now() != self._quotedAt:
            for und in self.underlyings.values():
                self._quote(und)

    def step(self, seconds: float = 1.0) -> None:
        """Move every price along its path to the clock (a frozen clock is advanced by
        `seconds`; a running one has moved on by itself)."""
        if self.clock.frozen:
            self.clock.advance(seconds)
        self.steps += 1
        now = self.clock.now()
        phases = {kind: hours.phase(kind, now) for kind in ("STK", "IND", "FUT")}
        for und in self.underlyings.values():
            kind = self._kind(und.contract)
            if phases[kind] is None:
                continue  # a closed market stands still
            self._quote(und)
            und.movedAt = self.steps
            if kind == "FUT" or phases[kind] == "regular":
                und.optionsMovedAt = self.steps

    def setPrice(self, symbol: str, price: float, secType: str | None = None) -> Underlying:
        """Test hook: put an underlying at an exact price from now on (its futures follow when
        they track it); the bars that have ended keep their prices."""
        und = self._find(symbol, secType)
        und.shift = 0.0
        leader = und.leader.shift if und.leader else 0.0
        path = und.series.price(self.clock.now()) * math.exp(leader)
        und.shift = math.log(price / path) if price > 0 and path > 0 else 0.0
        self._quote(und)
        und.price = und.optionBasis = price  # its options follow at once, open or not
        und.high, und.low = max(und.high, price), min(und.low, price)
        for other in self.underlyings.values():
            if other.leader is und:
                self._quote(other)
        return und

    def _find(self, symbol: str, secType: str | None) -> Underlying:
        """A stock or index by symbol, a future by local symbol or (front month) by root."""
        for kind in [secType] if secType else ["STK", "IND", "FUT"]:
            if kind == "FUT":
                futures = [
                    u for u in self.underlyings.values() if u.contract.localSymbol == symbol
                ] or self.futuresOf(symbol)
                found = futures[0] if futures else None
            else:
                found = self.underlying(kind, symbol)
            if found:
                return found
        raise KeyError(f"no listed instrument {symbol!r}")

    # -- reference data

    def validExchanges(self, contract: Contract) -> str:
        """The exchanges a listed contract trades on, as its details name them."""
        return {
            "STK": "SMART,NASDAQ,ARCA,BATS,IEX",
            "OPT": "SMART,CBOE,AMEX,ISE",
            "IND": contract.exchange,
        }.get(contract.secType, contract.exchange)

    def detailsKey(self, contract: Contract) -> tuple:
        """What the details of a listed contract (`details`) are made of besides its listing,
        which never changes: the day its hours list from and how many days, and an
        underlying's price (its tick there). Equal keys make equal details: what `details`
        comes to read besides goes here too."""
        und = self.underlyings.get(contract.conId)
        price = und.price if und is not None else None
        return (contract.conId, self.clock.now().date(), hours.LISTED_DAYS, price)

    def details(self, contract: Contract) -> ContractDetails:
        """The broker's contract details record of a listed contract (`detailsKey` names what
        it is made of)."""
        und = self.underlyings.get(contract.conId)
        ruleId = self.ruleFor(contract)
        trading, liquid = hours.listedHours(self._kind(contract), self.clock.now().date())
        exchanges = self.validExchanges(contract)
        underConId = 0
        if contract.secType in ("OPT", "FOP"):
            underConId = self.optionUnderlying(contract).contract.conId
        # The market's contracts are of their kind's class already: a plain copy is the record
        # recreating one makes, at a fraction of its cost (a chain's answer copies thousands).
        own = copy.copy(contract) if type(contract) is not Contract else Contract.recreate(contract)
        return ContractDetails(
            contract=own,
            marketName=contract.tradingClass,
            # the tick at the instrument's price: a stock's rule has a sub-dollar band
            minTick=increment(ruleId, und.price) if und else MARKET_RULES[ruleId][0].increment,
            orderTypes=ORDER_TYPES,
            validExchanges=exchanges,
            priceMagnifier=1,
            underConId=underConId,
            longName=und.longName if und else f"{contract.symbol} option",
            contractMonth=contract.lastTradeDateOrContractMonth[:6],
            industry="Technology" if contract.secType == "STK" else "",
            category="Computers" if contract.secType == "STK" else "",
            timeZoneId="US/Eastern",
            tradingHours=trading,
            liquidHours=liquid,
            underSymbol=contract.symbol,
            underSecType={"OPT": "IND" if contract.symbol == "SPX" else "STK", "FOP": "FUT"}.get(
                contract.secType, ""
            ),
            marketRuleIds=",".join([str(ruleId)] * len(exchanges.split(","))),
            realExpirationDate=contract.lastTradeDateOrContractMonth,
            lastTradeTime="16:00:00" if contract.lastTradeDateOrContractMonth else "",
            stockType="COMMON" if contract.secType == "STK" else "",
            minSize=1.0,
            sizeIncrement=1.0,
            suggestedSizeIncrement=100.0 if contract.secType == "STK" else 1.0,
        )
