"""Working orders against the market: what each order type meets the book with, the fills it
takes there, a combination's legs, and the pass over the working orders at each market move.

A market order (MKT, MKT PRT) walks the book; a limit order walks it up to its limit; a
market-to-limit order (MTL) takes the touch and becomes a limit order at that price for its rest;
a midpoint order (MIDPRICE, SNAP MID) fills at the midpoint, within its limit if it has one;
orders with a trigger wait for it (`triggers`); opening and closing orders trade only in their
auction (`auctions`). A combination fills whole at its price, each leg at a price within its own
market (`_fillLegs`).
"""

from __future__ import annotations

import math

from ib_async import Bag, Contract, OrderStatus, Ticker, Trade
from loguru import logger

from ..market import roundTo
from .common import _isSet
from .triggers import TRIGGERED

MARKET = frozenset({"MKT", "MKT PRT", "MTL"})
MIDPOINT_TYPES = frozenset({"MIDPRICE", "PEG MID", "SNAP MID"})


def _combo(contract: Contract) -> bool:
    return isinstance(contract, Bag) or contract.secType == "BAG"


def _buys(trade: Trade) -> bool:
    return trade.order.action.upper() == "BUY"


def _up(ticks: float) -> int:
    return math.ceil(ticks - 1e-6)  # a price on the tick stays there despite float error


class MatchingMixin:
    """Orders meeting the book."""

    _takenInStep: dict[int, Trade]  # the orders' area keeps it (`OrdersMixin`)

    def _quote(self, contract: Contract) -> Ticker:
        """The market of a contract now, as its quote shows it."""
        ticker = Ticker(contract=contract)
        self._fill(ticker)
        return ticker

    @staticmethod
    def _touchOf(quote: Ticker, buy: bool) -> float | None:
        """The price an order of this side trades at: the ask to buy, the bid to sell (an index
        or a quote without a book, at its last)."""
        price = quote.ask if buy else quote.bid
        if price != price:
            price = quote.last
        return None if price != price else price

    def _touch(self, contract: Contract, action: str) -> float | None:
        return self._touchOf(self._quote(contract), action.upper() == "BUY")

    def _meets(self, trade: Trade, quote: Ticker) -> tuple[bool, float | None]:
        """(whether the order meets the book now, its limit there: None for none)."""
        o, kind = trade.order, trade.order.orderType.upper()
        if kind in TRIGGERED:
            if not self._triggered(trade, quote):
                return False, None
            limit = self._triggeredLimit(trade)
        elif kind in MARKET:
            return True, None
        else:
            limit = o.lmtPrice if _isSet(o.lmtPrice) else None
            if kind in MIDPOINT_TYPES:
                return True, limit  # a midpoint order's limit is its cap
        return limit is None or _isSet(limit), limit

    def _midpoint(self, trade: Trade, quote: Ticker, limit: float | None) -> float | None:
        """The midpoint on the contract's tick (up to buy, down to sell), within the limit."""
        buy = _buys(trade)
        touch = self._touchOf(quote, buy)
        if touch is None:
            return None
        mid = (touch + (self._touchOf(quote, not buy) or touch)) / 2
        mid = roundTo(mid, self._tickOf(trade.contract, mid), math.ceil if buy else math.floor)
        if limit is not None and (mid > limit if buy else mid < limit):
            return None
        return mid

    def _work(self, trade: Trade) -> None:
        if trade.orderStatus.status != OrderStatus.Submitted or trade.order.permId in self._held:
            return  # not yet working, done, or kept in the state a test set
        if not self._tradableNow(trade) or self._inAuction(trade):
            return  # its market is closed (it works on at the next session), or its auction's
        quantity = trade.order.totalQuantity - trade.orderStatus.filled
        if quantity <= 0:
            return
        quote = self._quote(trade.contract)
        works, limit = self._meets(trade, quote)
        if not works:
            return
        if _combo(trade.contract):
            self._workCombo(trade, quote, quantity, limit)
            return
        fills = self._bookFills(trade, quote, quantity, limit)
        for price, part in fills:
            if trade.orderStatus.status in OrderStatus.DoneStates:
                break
            self._execute(trade, trade.contract, trade.order.action, part, price)
            self._finish(trade, part, price)
        if fills:
            self._becomesLimit(trade, fills[0][0])
            self._showTaken(trade.contract)

    def _bookFills(
        self, trade: Trade, quote: Ticker, quantity: float, limit: float | None
    ) -> list[tuple[float, float]]:
        """(price, size) of each fill the order meets in the book now, taken from it."""
        o, kind = trade.order, trade.order.orderType.upper()
        if kind in MIDPOINT_TYPES:
            mid = self._midpoint(trade, quote, limit)
            return [] if mid is None else [(mid, quantity)]
        if kind == "MTL":  # the touch only: its rest becomes a limit order at that price
            first = self._take(trade.contract, o.action, quantity, commit=False)
            if not first:
                return []
            limit = first[0][0]
        return self._take(
            trade.contract, o.action, quantity, limit, allOrNone=(o.tif or "").upper() == "FOK"
        )

    def _becomesLimit(self, trade: Trade, price: float) -> None:
        """A market-to-limit order that has filled at the touch works on as a limit order at
        that price, and says so (the client takes the new type and price)."""
        if trade.order.orderType.upper() != "MTL":
            return
        trade.order.orderType, trade.order.lmtPrice = "LMT", price
        self._keep(trade)
        if trade.orderStatus.status not in OrderStatus.DoneStates:
            self.openOrderEvent.emit(trade)

    def _workCombo(self, trade: Trade, quote: Ticker, quantity: float, limit: float | None) -> None:
        """A combination fills whole, at its touch (within its limit) or its midpoint."""
        buy = _buys(trade)
        if trade.order.orderType.upper() in MIDPOINT_TYPES:
            price = self._midpoint(trade, quote, limit)
        else:
            price = self._touchOf(quote, buy)
            if (
                price is not None
                and limit is not None
                and (price > limit if buy else price < limit)
            ):
                price = None
        legs = self._legMarkets(trade)
        if price is None or legs is None:
            return
        self._finish(trade, quantity, self._fillLegs(trade, legs, quantity, price))

    def _legMarkets(self, trade: Trade) -> list[list] | None:
        """[contract, action, ratio, touch, spread] of each leg as the combination's side
        trades it; None while a leg has no market."""
        sell = not _buys(trade)
        legs = []
        for leg in trade.contract.comboLegs:
            contract = self.market.byConId(leg.conId)
            action = leg.action.upper()
            if sell:
                action = "SELL" if action == "BUY" else "BUY"
            quote, bought = self._quote(contract), action == "BUY"
            touch = self._touchOf(quote, bought)
            if touch is None:
                return None
            other = self._touchOf(quote, not bought)
            room = abs(other - touch) if other is not None else 0.0
            legs.append([contract, action, float(leg.ratio), touch, room])
        return legs

    def _fillLegs(self, trade: Trade, legs: list[list], quantity: float, net: float) -> float:
        """Executes each leg at a price within its own market now, together making the
        combination's price `net` as nearly as the legs' ticks allow and never worse for the
        trader; answers the price they make. The legs start at their touches (a leg bought at
        its ask, one sold at its bid) and each gives up its spread in turn until the legs make
        `net`."""
        sell = not _buys(trade)

        def paid() -> float:  # what the legs cost the trader (less what they bring in)
            return sum(r * p if a == "BUY" else -r * p for _, a, r, p, _ in legs)

        give = paid() - (-net if sell else net)
        for leg in legs:
            contract, action, ratio, touch, room = leg
            if give <= 1e-9 or not room:
                continue
            step = self._tickOf(contract, touch)
            move = min(room, roundTo(give / ratio, step, _up))
            leg[3] = round(touch - move if action == "BUY" else touch + move, 6)
            give -= ratio * move
        for contract, action, ratio, price, _ in legs:
            self._execute(trade, contract, action, quantity * ratio, price)
        return round(-paid() if sell else paid(), 6)

    def _workOpenOrders(self) -> None:
        for trade in self.openTrades():
            self._takenInStep.pop(trade.order.permId, None)
            # An order whose placement is still being answered is not the broker's yet: its
            # submission or refusal, kept until the step's end, decides what it does.
            if (
                trade.order.permId in self._held
                or trade.orderStatus.status == OrderStatus.PendingSubmit
            ):
                continue
            if self._auctionDue(trade):
                self._runAuction(trade)
                continue
            ending, code = self._timeIsUp(trade)
            if ending:
                self._endOrder(trade, ending, code)
            elif trade.orderStatus.status == OrderStatus.Submitted:
                self._work(trade)
            elif (
                trade.orderStatus.status == OrderStatus.PreSubmitted
                and self._parentGate(trade) == "go"
            ):
                self._activate(trade)  # held for its session or its time, which has come
        self._takenInStep.clear()  # those that ended before the pass: nothing to work

    def _workTakenInStep(self) -> int:
        """Works the orders taken as the market stepped that the step did not reach (it failed
        before its end), at the market as it stands, as its end would have: each fills or works
        on now, not a step later. One that fails is said and the others go on. Answers how many
        there were."""
        taken, self._takenInStep = self._takenInStep, {}
        for trade in taken.values():
            try:
                self._work(trade)
            except Exception as error:
                logger.opt(exception=error).error(
                    "[simbroker] order {} taken as the market stepped could not be worked",
                    trade.order.permId,
                )
        return len(taken)
