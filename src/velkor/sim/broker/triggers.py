"""When an order with a trigger begins to meet the book, as a broker works it:

- stop orders (STP, STP LMT) once the market reaches their stop (`auxPrice`): a buy's at or above
  it, a sell's at or below; then as a market order, or as a limit order at `lmtPrice`;
- touched orders (MIT, LIT) once the market touches their trigger (`auxPrice`) from the other
  side: a buy's at or below it, a sell's at or above; then as a market or a limit order;
- trailing stops (TRAIL, TRAIL LIMIT): their stop (`trailStopPrice`, given or made when they
  begin to work) follows the best price since then at the trail (`auxPrice`, or
  `trailingPercent` of that price) and moves only in the trader's favour; once the market
  reaches it, a TRAIL works as a market order, a TRAIL LIMIT as a limit order at the stop less
  (a buy's: plus) its limit offset (`lmtPriceOffset`, or the distance from the first stop to
  `lmtPrice`).

The price an order watches is its `triggerMethod`, as the broker defines its values: 0 the
default (double bid/ask for options, last for everything else), 1 double bid/ask, 2 last,
3 double last, 4 bid/ask, 7 last or bid/ask, 8 the midpoint. "bid/ask" is the price the order
would trade at (the ask for a buy, the bid for a sell); "double" asks for two quotes in a row at
or through the trigger. A quote is one state of the contract's market (a step of its market, or
a change a test hook makes to its prices): an order that looks at the same quote again does not
count it twice. Orders watch
only while they work (in their market's hours), and once triggered they stay so: a stop-limit
after a gap rests at its limit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from ib_async import Bag, Contract, Ticker, Trade

from ..market import increment, roundTo
from .common import _isSet

STOPS = frozenset({"STP", "STP LMT"})
TOUCHED = frozenset({"MIT", "LIT"})
TRAILING = frozenset({"TRAIL", "TRAIL LIMIT"})
TRIGGERED = STOPS | TOUCHED | TRAILING
# The order types that work as limit orders once triggered.
LIMITED = frozenset({"STP LMT", "LIT", "TRAIL LIMIT"})
# triggerMethod values: (what is watched, quotes in a row it takes).
METHODS = {
    1: ("bid/ask", 2),
    2: ("last", 1),
    3: ("last", 2),
    4: ("bid/ask", 1),
    7: ("last or bid/ask", 1),
    8: ("midpoint", 1),
}
OPTIONS = frozenset({"OPT", "FOP"})


@dataclass
class Trigger:
    """What a triggered order has seen: whether it has triggered, the quotes in a row at or
    through its trigger and the last one counted, and a trailing stop's best price, stop and
    limit offset."""

    triggered: bool = False
    streak: int = 0
    seen: tuple = ()
    best: float = math.nan
    stop: float = math.nan
    offset: float = math.nan


def _down(ticks: float) -> int:
    return math.floor(ticks + 1e-6)  # a price on the tick stays there despite float error


def _up(ticks: float) -> int:
    return math.ceil(ticks - 1e-6)


def _prices(quote: Ticker) -> tuple[float, float, float]:
    return quote.bid, quote.ask, quote.last


def _known(price: float) -> float | None:
    return None if price != price else price


def _side(trade: Trade) -> bool:
    return trade.order.action.upper() == "BUY"


class TriggersMixin:
    """Triggers, trailing stops and the quotes they count."""

    def _initState(self) -> None:
        super()._initState()
        self._triggers: dict[int, Trigger] = {}  # permId -> what its trigger has seen

    def _method(self, trade: Trade) -> tuple[str, int]:
        """(watched price, quotes in a row) of the order's trigger method; the default watches
        double bid/ask on options (a combination of them too), the last on everything else."""
        method = int(trade.order.triggerMethod or 0)
        if method in METHODS:
            return METHODS[method]
        return METHODS[1] if self._isOption(trade.contract) else METHODS[2]

    def _isOption(self, contract: Contract) -> bool:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            legs = [self.market.byConId(leg.conId) for leg in contract.comboLegs]
            return bool(legs) and all(leg is not None and leg.secType in OPTIONS for leg in legs)
        return contract.secType in OPTIONS

    @staticmethod
    def _watched(quote: Ticker, watched: str, buy: bool) -> list[float]:
        """The prices a trigger reads from a quote (a NaN one has not arrived)."""
        touch = quote.ask if buy else quote.bid
        prices = {
            "bid/ask": [touch],
            "last": [quote.last],
            "last or bid/ask": [quote.last, touch],
            "midpoint": [(quote.bid + quote.ask) / 2],
        }[watched]
        return [p for p in prices if p == p]

    def _triggered(self, trade: Trade, quote: Ticker) -> bool:
        """Whether the order has triggered, counting this quote once."""
        state = self._triggers.setdefault(trade.order.permId, Trigger())
        stamp = (self.market.movedAt(trade.contract), *(_known(p) for p in _prices(quote)))
        if state.triggered or state.seen == stamp:
            return state.triggered
        state.seen = stamp
        buy, kind = _side(trade), trade.order.orderType.upper()
        watched, inARow = self._method(trade)
        prices = self._watched(quote, watched, buy)
        if kind in TRAILING:
            self._trail(trade, state, prices)
            level, rising = state.stop, buy
        else:
            level, rising = trade.order.auxPrice, buy if kind in STOPS else not buy
        reached = _isSet(level) and any(p >= level if rising else p <= level for p in prices)
        state.streak = state.streak + 1 if reached else 0
        state.triggered = state.streak >= inARow
        return state.triggered

    def _trail(self, trade: Trade, state: Trigger, prices: list[float]) -> None:
        """Moves a trailing stop with the best price since the order began to work."""
        if not prices:
            return
        o, buy, price = trade.order, _side(trade), prices[0]
        state.best = price if state.best != state.best else (min if buy else max)(state.best, price)
        percent = _isSet(o.trailingPercent) and o.trailingPercent > 0
        amount = state.best * o.trailingPercent / 100 if percent else o.auxPrice
        if not _isSet(amount):
            return
        step = self._tickOf(trade.contract, state.best)
        # on the tick away from the market: never tighter than the trail asked for
        stop = roundTo(
            state.best + amount if buy else state.best - amount, step, _up if buy else _down
        )
        if state.stop != state.stop:
            state.stop = o.trailStopPrice if _isSet(o.trailStopPrice) else stop
            state.offset = self._limitOffset(trade, state.stop)
        state.stop = (min if buy else max)(state.stop, stop)
        o.trailStopPrice = state.stop

    @staticmethod
    def _limitOffset(trade: Trade, firstStop: float) -> float:
        """A TRAIL LIMIT's distance from its stop to its limit."""
        o = trade.order
        if _isSet(o.lmtPriceOffset):
            return abs(o.lmtPriceOffset)
        if _isSet(o.lmtPrice):
            return abs(firstStop - o.lmtPrice)
        return math.nan

    def _triggeredLimit(self, trade: Trade) -> float | None:
        """The limit a triggered order works with: None for a market order."""
        kind = trade.order.orderType.upper()
        if kind not in LIMITED:
            return None
        if kind != "TRAIL LIMIT":
            return trade.order.lmtPrice
        state = self._triggers[trade.order.permId]
        buy = _side(trade)
        limit = state.stop + state.offset if buy else state.stop - state.offset
        # a limit rounds to the trader's side of the tick: down to buy, up to sell
        return roundTo(limit, self._tickOf(trade.contract, limit), _down if buy else _up)

    def _tickOf(self, contract: Contract, price: float) -> float:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return 0.01
        return increment(self.market.ruleFor(contract), price)
