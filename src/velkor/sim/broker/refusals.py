"""The checks a gateway makes of an order before it takes it, and the refusals it answers them
with: a contract that does not trade (an index, an expired option or future), a price off the
contract's tick, a time in force it cannot keep, a parent it never sent, and more initial margin
than the account's available funds, the orders already working weighed beside it (linked ones
by what they can fill together, `linkage`); and the what-if answer, the same check's figures.
Orders and changes are placed and worked in `orders`.
"""

from __future__ import annotations

import math

from ib_async import Bag, Contract, Order, OrderState

from ..market import increment, onTick
from .common import Area, _isSet
from .linkage import Reserving, Weighing, goesWith, linkedSets, mostFunds
from .working import merged

# The error codes a gateway answers a refused order or change with.
DUPLICATE_ORDER_ID = 103
CANNOT_MODIFY_FILLED = 104
NOT_THE_ORIGINAL = 105  # a change of an order's side or contract
OFF_TICK = 110
REJECTED = 201
NOT_VALIDATED = 321  # "error validating request": the client library's name for the code
OFF_TICK_TEXT = "The price does not conform to the minimum price variation for this contract."
# Order types whose limit price is not a price (market orders), and those with a trigger price.
MARKET_TYPES = frozenset({"MKT", "MOC", "MTL", "MKT PRT", "TRAIL"})
TRIGGER_TYPES = frozenset({"STP", "STP LMT", "LIT", "MIT"})


def _signed(action: str, quantity: float) -> float:
    return quantity if action.upper() == "BUY" else -quantity


class RefusalsMixin(Area):
    """What a gateway refuses of an order, and the funds an order needs beside those working."""

    def _initState(self) -> None:
        super()._initState()
        # each working order as the funds see it, made again only when what it reads changed:
        # a check that walks the orders (`_wholeShortfall`) weighs all of them
        self._reservingKept: dict[int, tuple[tuple, Reserving]] = {}  # id of an order -> it

    def _orderRefusal(self, contract: Contract, order: Order) -> tuple:
        """(error code, reason) a gateway refuses a new order with; () when it takes it."""
        return self._checkRefusal(contract, order) or self._marginRefusal(
            contract, order.action, order.totalQuantity, order
        )

    def _checkRefusal(self, contract: Contract, order: Order) -> tuple:
        """`_orderRefusal` short of the funds."""
        return (
            self._tradableRefusal(contract)
            or self._expiryRefusal(contract)
            or self._priceRefusal(contract, order)
            or self._timeRefusal(order)
            or self._parentRefusal(order)
        )

    def _tradableRefusal(self, contract: Contract) -> tuple:
        """An index is quoted, never traded: an order on one (or on a combination with an index
        leg) is refused as a gateway refuses it."""
        legs = (
            [self.market.byConId(leg.conId) for leg in contract.comboLegs]
            if isinstance(contract, Bag) or contract.secType == "BAG"
            else [contract]
        )
        for leg in legs:
            if leg is not None and leg.secType == "IND":
                return (
                    NOT_VALIDATED,
                    f"Error validating request: {leg.symbol} is an index (IND); "
                    "orders are not accepted for this security type",
                )
        return ()

    def _expiryRefusal(self, contract: Contract) -> tuple:
        """An option that has expired no longer trades."""
        if self.market.expired(contract):
            return REJECTED, "Order rejected - reason: the contract has expired"
        return ()

    def _priceRefusal(self, contract: Contract, order: Order) -> tuple:
        """An order's prices must lie on the contract's ticks (a combo's on cents)."""
        combo = isinstance(contract, Bag) or contract.secType == "BAG"
        if not combo and self.market.byConId(contract.conId) is None:
            return ()  # an unlisted contract has no tick rule to check
        for price in self._orderPrices(order):
            step = 0.01 if combo else increment(self.market.ruleFor(contract), price)
            if not onTick(price, step):
                return OFF_TICK, OFF_TICK_TEXT
        return ()

    @staticmethod
    def _orderPrices(order: Order) -> list[float]:
        kind = order.orderType.upper()
        prices = [] if kind in MARKET_TYPES else [order.lmtPrice]
        if kind in TRIGGER_TYPES:
            prices.append(order.auxPrice)
        return [float(p) for p in prices if p is not None and _isSet(p)]

    def _marginRefusal(
        self, contract: Contract, action: str, quantity: float, order: Order, kept: float = 0.0
    ) -> tuple:
        """An order (or the quantity a change adds to `order`, of which `kept` works already)
        that, with the other orders working, would take more funds than the account has (one
        that frees funds is taken). Linked orders count by what they can fill together, weighed
        with the orders beside them (`linkage.mostFunds`): a bracket's exits close what its
        entry opens, and of a one-cancels-all group one order fills."""
        if not quantity > 0 or action.upper() not in ("BUY", "SELL"):
            return ()
        quick = None if kept else self._countedShortfall(order)
        if quick is None or self._walkDue():
            whole = self._wholeShortfall(contract, action, quantity, order, kept)
            if quick is not None:
                assert all(
                    math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-9) for a, b in zip(quick, whole)
                ), f"the working book weighs {quick}, the orders walked {whole}"
            quick = whole
        need, held = quick
        if need <= 0:
            return ()
        held = max(held, 0.0)
        available = self._availableFunds(self._symbolsWeighed(contract)) - held
        if need <= max(available, 0.0):
            return ()
        return (
            REJECTED,
            f"Order rejected - reason: the order needs {need:,.2f} USD of initial margin and "
            f"the account has {available:,.2f} USD of available funds"
            + (" beyond its working orders" if held else ""),
        )

    def _symbolsWeighed(self, contract: Contract) -> set[str] | None:
        """The symbols whose margin a check of an order on `contract` reads, while the market
        steps: its own and those of the orders working beside it (None: every symbol's, when
        linked orders are weighed, or no step is in progress)."""
        if not self._stepping or self._working.linked:
            return None
        return {leg.symbol for leg, _ in self._legsOf(contract, 1.0)} | self._working.symbols()

    def _countedShortfall(self, order: Order) -> tuple[float, float] | None:
        """(funds the new order needs, funds the working orders hold) from the working book,
        when every open order is alone, as the whole check would weigh them (`_wholeShortfall`
        of orders alone: the order on top of the working orders, or alone when that is more);
        None when the book cannot tell."""
        book = self._working
        trade = book.open.get(order.permId)
        legs = book.counted(order.permId)
        if book.linked or trade is None or trade.order is not order or legs is None:
            return None
        working = book.moves(without=order.permId)
        withIt = book.moves()
        if working is None or withIt is None:
            return None
        held = self._fundsOfSides(*working)[0] if working[0] else 0.0
        need = self._fundsOfSides(*withIt)[0] - held
        if working[0]:
            need = max(need, self._fundsOfMoves(list(legs))[0])
        return need, held

    def _wholeShortfall(
        self, contract: Contract, action: str, quantity: float, order: Order, kept: float
    ) -> tuple[float, float]:
        """(funds the order or change needs, funds the working orders hold), every working
        order walked and weighed with its links."""
        clientId = order.clientId or self.clientId
        candidate = self._reservingOf(order, contract, _signed(action, kept + quantity), clientId)
        working = self._reserving(order)
        own = next(each for each in linkedSets([*working, candidate]) if candidate in each)
        mine = {id(r) for r in own}
        others = [r for r in working if id(r) not in mine]
        # the order's own set as it would fill with the order, and as it reserves funds without
        # it: its orders held untransmitted reserve nothing yet (a set of its own counts as a
        # working order; one it joins is weighed the same both ways)
        rest = [r for r in own if r is not candidate and r.order.transmit]
        if kept:
            rest.append(self._reservingOf(order, contract, _signed(action, kept), clientId))
        weighed = [*own, *rest] if len(own) > 1 else ()
        # the same orders are weighed with the order and without it: each sum is made once
        figured: dict[frozenset, float] = {}

        def funds(orders: list[Reserving]) -> float:
            key = frozenset(map(id, orders))
            if key not in figured:
                figured[key] = self._reservedFunds(orders)
            return figured[key]

        # a stock's or a future's margin grows with its position's distance from flat, unless
        # options of its symbol are held (its shares may cover them); asked only of a set that
        # can fill more than one way
        optioned: set[str] | None = None

        def outright(conId: int) -> bool:
            nonlocal optioned
            held = self.market.byConId(conId)
            if held is None or held.secType not in ("STK", "FUT"):
                return False
            if optioned is None:
                optioned = {
                    h.contract.symbol
                    for h in self._holdings.values()
                    if h.position and h.contract.secType in ("OPT", "FOP")
                }
            return held.symbol not in optioned

        # the worse of the order on top of the working orders and the order alone (working
        # orders on the other side may never fill); the working orders' sets are made once
        beside = Weighing(others, funds, weighed, outright)
        held = beside.most(rest)
        need = beside.most(own) - held
        if others:
            need = max(
                need,
                mostFunds(own, funds, weighed, outright)
                - mostFunds(rest, funds, weighed, outright),
            )
        return need, held

    def _reserving(self, order: Order) -> list[Reserving]:
        """The orders (other than `order`) whose fills the account's funds cover: those that
        work or are about to, and the untransmitted ones that go out with `order`. An order
        being refused, or held untransmitted apart from it, is not working and holds nothing."""
        kept, self._reservingKept = self._reservingKept, {}
        found = []
        for t in self.openTrades():
            if not (
                t.orderStatus.remaining > 0
                and t.order is not order
                and t.order.permId not in self._refusing
                and (t.order.transmit or goesWith(t.order, order))
            ):
                continue
            o, contract = t.order, t.contract
            signed = _signed(o.action, t.orderStatus.remaining)
            combo = tuple((c.conId, c.ratio, c.action) for c in contract.comboLegs or ())
            reads = (contract.conId, combo, signed, o.clientId)
            was = kept.get(id(o))
            if was is not None and was[0] == reads and was[1].contract is contract:
                r = was[1]
            else:
                r = self._reservingOf(o, contract, signed, o.clientId)
            self._reservingKept[id(o)] = (reads, r)
            found.append(r)
        return found

    def _reservingOf(
        self, order: Order, contract: Contract, signed: float, clientId: int
    ) -> Reserving:
        """`order` as the funds see it, with the contracts a fill of `signed` moves."""
        legs = merged(self._legsOf(contract, signed))
        return Reserving(
            order,
            contract,
            signed,
            clientId,
            tuple((leg.conId, amount) for leg, amount in legs),
            frozenset(leg.symbol for leg, _ in legs),
        )

    def _reservedFunds(self, orders: list[Reserving]) -> float:
        """The funds that filling `orders` on top of the holdings takes (`_fundsNeeded`)."""
        if not orders:
            return 0.0
        byConId = self.market.byConId
        moves = [(byConId(conId), amount) for r in orders for conId, amount in r.legs]
        return self._fundsOfMoves(moves)[0]

    async def whatIfOrderAsync(self, contract: Contract, order: Order) -> OrderState | None:
        """The margin and commission of an order as it would fill now (at the book it would
        meet); an order the gateway would refuse is refused here alike, with its error, and
        answers None."""
        refusal = self._orderRefusal(contract, order)
        if refusal:
            self.errorEvent.emit(order.orderId, *refusal, contract)
            return None
        values = self._account()
        signed = _signed(order.action, order.totalQuantity)
        before = self._marginWith()
        after = self._marginWith([(contract, signed)])
        funds, _ = self._fundsNeeded([(contract, signed)])
        commission = self._whatIfCommission(contract, order)
        return OrderState(
            status="PreSubmitted",
            initMarginBefore=f"{before[0]:.2f}",
            initMarginChange=f"{after[0] - before[0]:.2f}",
            initMarginAfter=f"{after[0]:.2f}",
            maintMarginBefore=f"{before[1]:.2f}",
            maintMarginChange=f"{after[1] - before[1]:.2f}",
            maintMarginAfter=f"{after[1]:.2f}",
            equityWithLoanBefore=f"{values['EquityWithLoanValue']:.2f}",
            equityWithLoanChange=f"{(after[0] - before[0]) - funds:.2f}",
            equityWithLoanAfter=f"{values['EquityWithLoanValue'] + (after[0] - before[0]) - funds:.2f}",
            commission=commission,
            commissionCurrency="USD",
        )

    def _whatIfCommission(self, contract: Contract, order: Order) -> float:
        """The commission of the fills the order would meet now (at the touch for what the
        book does not hold, as the order would wait for it); of a combination, its legs' at
        their touches, each leg filled by its ratio."""
        if isinstance(contract, Bag) or contract.secType == "BAG":
            flip = order.action.upper() == "SELL"
            total = 0.0
            for leg in contract.comboLegs or []:
                held = self.market.byConId(leg.conId)
                if held is None:
                    continue
                action = leg.action.upper()
                if flip:
                    action = "SELL" if action == "BUY" else "BUY"
                price = self._touch(held, action) or 0.0
                total += self._commission(held, order.totalQuantity * leg.ratio, price)
            return round(total, 4)
        fills = self._take(contract, order.action, order.totalQuantity, commit=False)
        if not fills:
            price = self._touch(contract, order.action) or 0.0
            return self._commission(contract, order.totalQuantity, price)
        met = sum(size for _, size in fills)
        average = sum(price * size for price, size in fills) / met
        return self._commission(contract, order.totalQuantity, average)
