"""The live quote entry (`ITicker`) and the statistics the host keeps on it."""

from __future__ import annotations

import math
from collections import deque

from velkor.frisolet import ATRLive, BarAggregator, NineTurn, RSILive

EMA_SPANS = (15, 60, 120, 300, 900, 1800, 3600)  # seconds
BAR_SECONDS = (60,)  # the live bar periods each entry keeps (the gateway's formulas run on them)


def _number(value) -> float | None:
    return None if value is None or value != value else float(value)


def _logRatio(value: float | None, base: float | None) -> float:
    if not value or not base or value <= 0 or base <= 0:
        return 0.0
    return math.log(value / base)


# The weights of a new value in each span's average after `dt` seconds, by (dt, spans): the quotes
# of one market step share their `dt`, so each step works them out once. Kept small.
_WEIGHTS: dict[tuple, tuple[float, ...]] = {}


def _weights(dt: float, spans: tuple[int, ...]) -> tuple[float, ...]:
    found = _WEIGHTS.get((dt, spans))
    if found is None:
        if len(_WEIGHTS) >= 64:
            _WEIGHTS.clear()
        found = _WEIGHTS[dt, spans] = tuple(1.0 - math.exp(-dt / span) for span in spans)
    return found


class ScoreEMA:
    """Time-weighted moving averages of one series over several spans, with log scores.

    A score is the log of the current value over its average: positive while the value runs
    above it. Looked up by span in seconds (`ema[60]`). An update costs its averages alone: the
    score before it (`prevScore`) is worked out when asked, from the averages it replaced."""

    def __init__(self, spans=EMA_SPANS):
        self.spans = tuple(spans)
        self.values: dict[int, float] = {}
        self.current: float | None = None
        self.vwap: float | None = None
        self._before: tuple | None = None  # (current, values) before the latest update
        self._stamp: float | None = None

    @property
    def durations(self) -> tuple[int, ...]:
        """The spans kept, in seconds, shortest first (what the indicator commands read)."""
        return self.spans

    def __getitem__(self, span: int) -> float | None:
        # Span 0 is no average at all: the latest value itself.
        return self.current if span == 0 else self.values.get(span)

    def update(self, value, stamp: float, vwap=None) -> None:
        value = _number(value)
        if value is None:
            return
        before = self.values
        self._before = (self.current, before)
        if before:
            dt = max(stamp - self._stamp, 0.0)
            self.values = {
                span: old + weight * (value - old)
                for span, old, weight in zip(self.spans, before.values(), _weights(dt, self.spans))
            }
        else:
            self.values = dict.fromkeys(self.spans, value)
        self.current, self._stamp = value, stamp
        self.vwap = _number(vwap) if vwap is not None else self.vwap

    @property
    def prevScore(self) -> float:
        """The log score before the latest update (0 until there was one before it)."""
        if self._before is None:
            return 0.0
        current, values = self._before
        return sum(_logRatio(current, v) for v in values.values())

    def _score(self, base: float | None) -> float:
        return _logRatio(self.current, base)

    def logScore(self) -> float:
        return sum(self._score(v) for v in self.values.values())

    @property
    def diffPrevLogScore(self) -> float:
        return self.logScore() - self.prevScore

    @property
    def diffVWAPLogScore(self) -> float:
        return self._score(self.vwap)

    def logScoreFrame(self, digits: int):
        import pandas as pd

        rows = {
            span: {"ema": round(v, digits), "score": self._score(v)}
            for span, v in self.values.items()
        }
        return pd.DataFrame.from_dict(rows, orient="index")


class QuoteFlow:
    """How long the price takes to move up or down by given amounts."""

    AMOUNTS = (0.01, 0.05, 0.10, 0.25, 0.50, 1.00)

    def __init__(self, keep: int = 5000):
        self.points: deque[tuple[float, float]] = deque(maxlen=keep)

    def update(self, price, stamp: float) -> None:
        price = _number(price)
        if price is not None and (not self.points or self.points[-1][1] != price):
            self.points.append((stamp, price))

    def analyze(self) -> dict:
        up: dict[float, list[float]] = {a: [] for a in self.AMOUNTS}
        down: dict[float, list[float]] = {a: [] for a in self.AMOUNTS}
        for amount in self.AMOUNTS:
            anchor = self.points[0] if self.points else None
            for stamp, price in list(self.points)[1:]:
                if price - anchor[1] >= amount:
                    up[amount].append(stamp - anchor[0])
                    anchor = (stamp, price)
                elif anchor[1] - price >= amount:
                    down[amount].append(stamp - anchor[0])
                    anchor = (stamp, price)
        duration = self.points[-1][0] - self.points[0][0] if len(self.points) > 1 else 0.0

        def speeds(moves):
            return {a: sum(m) / len(m) for a, m in moves.items() if m}

        return {
            "duration": duration,
            "upspeed": speeds(up),
            "uplen": {a: len(m) for a, m in up.items() if m},
            "downspeed": speeds(down),
            "downlen": {a: len(m) for a, m in down.items() if m},
        }


# The statistics an entry keeps (`ITicker._keepStatistics`), made when first fed or read: an
# entry whose ticker holds nothing yet (the thousand options `positions` starts, waiting for
# their lines) costs none of them.
_STATISTICS = frozenset(
    {
        "ema",
        "emaTradeRate",
        "emaVolumeRate",
        "emaIV",
        "emaDelta",
        "quoteflow",
        "history",
        "atrs",
        "rsis",
        "nines",
        "bars",
    }
)


def _holdsNothing(ticker, price) -> bool:
    """Whether a ticker holds none of what an entry's statistics are fed (as a blank one)."""
    return (
        price != price
        and ticker.modelGreeks is None
        and _number(ticker.last) is None
        and _number(ticker.tradeRate) is None
        and _number(ticker.volumeRate) is None
    )


class ITicker:
    """The host's entry of `quoteState` for one quote key.

    It holds the broker ticker and answers the ticker's fields directly (`bid`, `last`,
    `modelGreeks`, `marketPrice()`, ...), with the statistics the host derives from it."""

    def __init__(self, ticker, state, key: str):
        self.ticker = ticker
        self.contract = ticker.contract
        self.state = state
        self.name = key
        self.symbol = ticker.contract.symbol
        self.created = state.clockTime()
        self._lastPrint: tuple | None = None
        # The combination entries that hold this one as a leg, and (for a combination) its
        # legs as (ratio, entry) pairs, the entry None while the leg has no quote.
        self.bags: set = set()
        self.legs: list = []
        self.levels: dict = {}
        self.processTicker(ticker)

    def _keepStatistics(self) -> None:
        self.ema = ScoreEMA()
        self.emaTradeRate = ScoreEMA()
        self.emaVolumeRate = ScoreEMA()
        self.emaIV = ScoreEMA()
        self.emaDelta = ScoreEMA()
        self.quoteflow = QuoteFlow()
        self.history: deque[float] = deque(maxlen=300)
        # Live indicators over trade prices, keyed by their length.
        self.atrs: dict = {20: ATRLive(20, 55)}
        self.rsis: dict = {14: RSILive(14)}
        self.nines: dict = {9: NineTurn()}
        # Live bars of trade prints by period in seconds, read by the gateway's formulas.
        self.bars: dict = {period: BarAggregator(period) for period in BAR_SECONDS}

    def __getattr__(self, name):
        # Only reached for names the entry does not hold itself: its statistics not made yet,
        # and the broker ticker's fields.
        if name == "ticker":
            raise AttributeError(name)
        if name in _STATISTICS:
            self._keepStatistics()
            return self.__dict__[name]
        return getattr(self.ticker, name)

    def __repr__(self) -> str:
        return f"ITicker({self.name!r}, bid={self.ticker.bid}, ask={self.ticker.ask}, last={self.ticker.last})"

    @property
    def current(self) -> float | None:
        """The latest price fed to the averages (None before the first)."""
        return self.ema.current

    @property
    def age(self) -> float:
        """Seconds since the entry was made."""
        return self.state.clockTime() - self.created

    def processTicker(self, ticker) -> None:
        """Feeds one ticker update into the entry's statistics and bar aggregators."""
        price = ticker.marketPrice()
        if "ema" not in self.__dict__ and _holdsNothing(ticker, price):
            return  # nothing to feed: its statistics wait for its first data
        stamp = self.state.clockTime()
        self.ema.update(price, stamp, ticker.vwap)
        self.emaTradeRate.update(ticker.tradeRate, stamp)
        self.emaVolumeRate.update(ticker.volumeRate, stamp)
        greeks = ticker.modelGreeks
        if greeks is not None:
            self.emaIV.update(greeks.impliedVol, stamp)
            self.emaDelta.update(greeks.delta, stamp)
        self.quoteflow.update(price, stamp)
        if _number(price) is not None and (not self.history or self.history[-1] != price):
            self.history.append(price)
        self._feedIndicators(ticker)

    def _feedIndicators(self, ticker) -> None:
        """Feeds the trade price to every live indicator, once per trade print.

        A print is new when its price, size or time changed: a quote-only update repeats all
        three, while a second trade at the same price is a close of its own."""
        trade = _number(ticker.last)
        if trade is None:
            return
        print_ = (trade, _number(ticker.lastSize), ticker.lastTimestamp)
        if print_ == self._lastPrint:
            return
        self._lastPrint = print_
        for indicator in (*self.atrs.values(), *self.rsis.values(), *self.nines.values()):
            indicator.update(trade)
        stamp = self.state.clockTime()
        for aggregator in self.bars.values():
            aggregator.update(trade, stamp)

    def to_dict(self) -> dict:
        t = self.ticker
        greeks = t.modelGreeks
        return {
            "symbol": self.name,
            "conId": self.contract.conId,
            "secType": self.contract.secType,
            "bid": _number(t.bid),
            "ask": _number(t.ask),
            "last": _number(t.last),
            "close": _number(t.close),
            "bidSize": _number(t.bidSize),
            "askSize": _number(t.askSize),
            "volume": _number(t.volume),
            "high": _number(t.high),
            "low": _number(t.low),
            "vwap": _number(t.vwap),
            "delta": _number(greeks.delta) if greeks else None,
            "iv": _number(greeks.impliedVol) if greeks else None,
            "time": t.time.isoformat() if t.time else None,
        }
