"""Orders and fills: placing, changing and cancelling orders, the refusals a gateway answers
them with, executions with commissions, and the test hook that puts an order in an exact state.
How working orders meet the market is `matching`'s.

The model keeps each order as it works it (`_live`): a change it refuses leaves the order as it
was, and the client is told so (the order and its status again after the error), so that a
client which changed its own copy of the order holds the live one again.
"""

from __future__ import annotations

import asyncio
import contextvars
import copy
import dataclasses
import math
from collections.abc import Callable
from datetime import UTC, datetime

from ib_async import (
    Bag,
    CommissionReport,
    Contract,
    Execution,
    Fill,
    Order,
    OrderState,
    OrderStatus,
    Position,
    Trade,
    TradeLogEntry,
)
from loguru import logger

from ..market import SimMarket, increment, onTick
from .common import Area, TimeTextError, _Holding, _isSet, _multiplier, gatewayTime
from .linkage import Reserving, Weighing, goesWith, linkedSets, mostFunds
from .working import WorkingBook, merged

# The error codes a gateway answers a refused order or change with.
DUPLICATE_ORDER_ID = 103
CANNOT_MODIFY_FILLED = 104
NOT_THE_ORIGINAL = 105  # a change of an order's side or contract
OFF_TICK = 110
REJECTED = 201
NOT_VALIDATED = 321  # "error validating request": the client library's name for the code
# What answers a request the model failed on (the cause goes to the log, not to the client).
UNANSWERED = (
    322,
    "Error processing request: the simulated gateway could not answer it (its log has the cause)",
)
OFF_TICK_TEXT = "The price does not conform to the minimum price variation for this contract."
NOT_CANCELLABLE = 161  # a cancel of an order that has ended
# Tests set it: each funds check, and each list of the open orders, is made both from the
# working book and by walking every order of the session, and the two must agree.
CHECK_WORKING_BOOK = False
# Past this many orders in the session, that walk is made at one check in every (orders //
# CHECK_WALK_ORDERS), in turn: a check then costs about what a walk over this many orders costs
# however long the session (at every check a session of n orders cost n^2), and a book gone
# astray stays so until a walk finds it. Read at each check.
CHECK_WALK_ORDERS = 64
# Order types whose limit price is not a price (market orders), and those with a trigger price.
MARKET_TYPES = frozenset({"MKT", "MOC", "MTL", "MKT PRT", "TRAIL"})
TRIGGER_TYPES = frozenset({"STP", "STP LMT", "LIT", "MIT"})


def _filterTime(text: str) -> datetime | None:
    """An execution filter's time (`gatewayTime`); None when empty or unreadable (no filter)."""
    try:
        return gatewayTime(text)
    except TimeTextError:
        return None


def notCancellable(trade: Trade) -> tuple:
    """(error code, text) a gateway answers the cancel of an order that has ended with."""
    return (
        NOT_CANCELLABLE,
        "Cancel attempted when order is not in a cancellable state.  "
        f"Order permId ={trade.order.permId}",
    )


def _signed(action: str, quantity: float) -> float:
    return quantity if action.upper() == "BUY" else -quantity


class OrdersMixin(Area):
    """Orders by permId, their matching against the market, and the executions they made."""

    market: SimMarket  # the broker's (`SimBroker`)
    # the account's (`AccountMixin`): what a fill moves, and the funds it takes
    _legsOf: Callable[[Contract, float], list[tuple[Contract, float]]]
    _fundsOfMoves: Callable[..., tuple[float, float]]
    _fundsOfSides: Callable[..., tuple[float, float]]

    def _initState(self) -> None:
        super()._initState()
        self._orderId = 0
        self._permId = 1_000_000
        self._execSeq = 0
        self._trades: dict[int, Trade] = {}  # permId -> trade
        self._checks = 0  # checks made while CHECK_WORKING_BOOK is set
        self._latest: dict[tuple[int, int], Trade] = {}  # (clientId, orderId) -> its latest
        self._working = WorkingBook()  # the open orders, and what the funds check counts of them
        # each working order as the funds see it, made again only when what it reads changed:
        # a check that walks the orders (`_wholeShortfall`) weighs all of them
        self._reservingKept: dict[int, tuple[tuple, Reserving]] = {}  # id of an order -> it
        self._highestOrderIds: dict[int, int] = {}  # clientId -> the highest order id it used
        self._fills: list[Fill] = []
        self._held: set[int] = set()  # permIds of orders a test put on the books to stay as set
        self._refusing: set[int] = set()  # permIds of new orders refused, until they end
        self._stepping = False  # a market step is in progress (`stepping`)
        self._afterStep: list[tuple] = []  # replies that wait for its end, with their contexts
        self._live: dict[int, Order] = {}  # permId -> the order as the model works it
        self.errorOrder: Trade | None = None  # the order the error being announced is about
        self.errorAccount = False  # the error being announced is about the account: to all

    def placeOrder(self, contract: Contract, order: Order) -> Trade:
        """Sends (or, with the id of a working order, changes) an order. The gateway's answer
        arrives on a later turn of the loop: the order works or fills, or it is refused with an
        error event (`_orderRefusal`, `_changeRefusal`), as a real gateway refuses it."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        order.clientId = order.clientId or self.clientId
        existing = self.orderOf(order.clientId, order.orderId)
        if existing is not None:
            return self._change(existing, contract, order, now)
        self._permId += 1
        order.permId = self._permId
        order.account = order.account or self.account
        status = OrderStatus(
            orderId=order.orderId,
            status=OrderStatus.PendingSubmit,
            remaining=order.totalQuantity,
            permId=order.permId,
            clientId=order.clientId,
            parentId=order.parentId,
        )
        trade = Trade(
            contract, order, status, [], [TradeLogEntry(now, OrderStatus.PendingSubmit, "")]
        )
        self._trades[order.permId] = trade
        self._latest[order.clientId, order.orderId] = trade
        self._usedOrderId(order)
        self._keep(trade)
        self._noteTimeInForce(trade)
        self._noteAuction(trade)
        self.newOrderEvent.emit(trade)
        refusal = self._checkRefusal(contract, order)
        funds = (
            ()
            if refusal
            else self._marginRefusal(contract, order.action, order.totalQuantity, order)
        )
        parent = self._heldParent(order) if funds else None
        if parent is not None:
            # the funds a group lacks are its parent's (its attached orders close what it opens):
            # the parent is refused for them, as when it goes out with the group, and the order
            # with it. The funds can have gone between the two (another client's order).
            self._refuse(parent)
            self._later(self._reject, parent, *funds)
            funds = (
                REJECTED,
                f"Order rejected - reason: its parent order {order.parentId} was refused",
            )
        refusal = refusal or funds
        if refusal:
            self._refuse(trade)  # never counted among the working orders
            self._later(self._reject, trade, *refusal)
        else:
            self._later(self._submit, trade)
        return trade

    def _heldParent(self, order: Order) -> Trade | None:
        """The parent of `order` when it waits untransmitted for the group to go out."""
        parent = self.orderOf(order.clientId, order.parentId)
        if (
            parent is None
            or parent.order is order
            or parent.order.transmit
            or parent.orderStatus.status != OrderStatus.PendingSubmit
            or parent.order.permId in self._refusing
        ):
            return None
        return parent

    def _change(self, trade: Trade, contract: Contract, order: Order, now) -> Trade:
        """A change of a known order: taken, or refused with the order working as it was (an
        untransmitted order refused as it goes out ends, as a new order refused does)."""
        refusal = self._changeRefusal(trade, contract, order)
        if refusal:
            held = (
                trade.orderStatus.status == OrderStatus.PendingSubmit and not trade.order.transmit
            )
            if held and order.transmit and refusal[0] not in (DUPLICATE_ORDER_ID, NOT_THE_ORIGINAL):
                self._refuse(trade)
                self._later(self._reject, trade, *refusal)
            else:
                self._later(self._refuseChange, trade, *refusal)
            return trade
        untransmitted = not trade.order.transmit
        auction = self._auctionOf(trade)
        quantityWas = self._live[trade.order.permId].totalQuantity
        trade.order = order
        if not untransmitted:
            # it works already: a change sent untransmitted (a bracket's parent, as the client
            # library keeps it) does not take it back, nor the funds it holds
            order.transmit = True
        trade.orderStatus.remaining = order.totalQuantity - trade.orderStatus.filled
        self._keep(trade)
        self._noteTimeInForce(trade)
        self._noteAuction(trade, auction)
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modify"))
        self.orderModifyEvent.emit(trade)
        trade.modifyEvent.emit(trade)
        if untransmitted and trade.orderStatus.status == OrderStatus.PendingSubmit:
            self._later(self._submit, trade)  # sent again: transmitted now, or still held
            return trade
        self._later(self._acknowledgeChange, trade)
        if order.totalQuantity != quantityWas:
            self._later(self._followParent, trade)
        self._later(self._work, trade)
        return trade

    def _changeRefusal(self, trade: Trade, contract: Contract, order: Order) -> tuple:
        """(error code, reason) a gateway answers a change of `trade` with; () when it takes it."""
        if trade.order.clientId != self.clientId:
            return (
                DUPLICATE_ORDER_ID,
                f"Duplicate order id: order {order.orderId} belongs to client "
                f"{trade.order.clientId}, and only that client can change it",
            )
        if trade.orderStatus.status == OrderStatus.Filled:
            return CANNOT_MODIFY_FILLED, "Can't modify a filled order"
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return DUPLICATE_ORDER_ID, f"Duplicate order id: order {order.orderId} is done"
        if not order.totalQuantity > 0:
            return REJECTED, "Order modify rejected: the quantity must be positive"
        live = self._live[trade.order.permId]
        if order.action.upper() != live.action.upper() or self._key(contract) != self._key(
            trade.contract
        ):
            return NOT_THE_ORIGINAL, "Order being modified does not match original order"
        if order.totalQuantity < trade.orderStatus.filled:
            return REJECTED, "Order modify rejected: the quantity is below what has filled"
        added = order.totalQuantity - live.totalQuantity
        kept = trade.orderStatus.remaining
        if order.transmit and not live.transmit:  # it goes out now: it has reserved nothing
            added, kept = order.totalQuantity - trade.orderStatus.filled, 0.0
        return (
            self._priceRefusal(contract, order)
            or self._timeRefusal(order)
            or self._marginRefusal(contract, order.action, added, trade.order, kept)
        )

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
        return [p for p in prices if _isSet(p)]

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
        available = self._availableFunds() - held
        if need <= max(available, 0.0):
            return ()
        return (
            REJECTED,
            f"Order rejected - reason: the order needs {need:,.2f} USD of initial margin and "
            f"the account has {available:,.2f} USD of available funds"
            + (" beyond its working orders" if held else ""),
        )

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

    def _errorEntry(self, trade: Trade, status: str, code: int, reason: str) -> TradeLogEntry:
        """The log entry the broker client writes for a gateway error on an order."""
        now = self.clock.now().astimezone(UTC)
        return TradeLogEntry(
            now, status, f"Error {code}, reqId {trade.order.orderId}: {reason}", code
        )

    def _orderError(self, trade: Trade, code: int, text: str) -> None:
        """Announces a gateway error about an order (`errorOrder` says which, to the gateway)."""
        self.errorOrder = trade
        try:
            self.errorEvent.emit(trade.order.orderId, code, text, trade.contract)
        finally:
            self.errorOrder = None

    def _accountNotice(self, code: int, text: str, contract: Contract | None = None) -> None:
        """Announces a gateway message about the account, under no request (`errorAccount`
        tells the gateway it goes to every client)."""
        self.errorAccount = True
        try:
            self.errorEvent.emit(-1, code, text, contract)
        finally:
            self.errorAccount = False

    def _reject(self, trade: Trade, code: int, reason: str) -> None:
        """A refused new order ends cancelled, with the gateway's error (a cancel asked before
        the refusal was told does not hide it: the order was never taken)."""
        if trade.orderStatus.status not in (OrderStatus.PendingSubmit, OrderStatus.PendingCancel):
            return
        self._endWithError(trade, code, reason)
        self.refusedOrder(trade.order)

    def _endWithError(self, trade: Trade, code: int, text: str) -> None:
        """Ends an order with the gateway's error: the error first, as a gateway sends it (the
        client library ends the order on it), then its status."""
        trade.orderStatus.status = OrderStatus.Cancelled
        trade.orderStatus.remaining = 0.0
        self._restate(trade)
        trade.log.append(self._errorEntry(trade, OrderStatus.Cancelled, code, text))
        self._orderError(trade, code, text)
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)

    def _refuseChange(self, trade: Trade, code: int, reason: str) -> None:
        """A refused change: the order keeps working as it was. The error says why, then the
        order as it works and its status (a client library takes some of these errors for the
        end of the order, and keeps the values its caller wrote into it)."""
        live = self._live[trade.order.permId]
        for field in dataclasses.fields(live):  # a caller's own copy, changed in place
            setattr(trade.order, field.name, getattr(live, field.name))
        trade.log.append(self._errorEntry(trade, trade.orderStatus.status, code, reason))
        self._orderError(trade, code, reason)
        if trade.orderStatus.status not in OrderStatus.DoneStates:
            self.openOrderEvent.emit(trade)

    def _keep(self, trade: Trade) -> None:
        """Notes the order as the model now works it."""
        self._live[trade.order.permId] = copy.copy(trade.order)
        self._restate(trade)

    def _restate(self, trade: Trade) -> None:
        """Tells the working book how the order now stands: every change of an order's status,
        quantity, contract or links comes here."""
        o, st = trade.order, trade.orderStatus
        done = st.status in OrderStatus.DoneStates
        linked = bool(o.ocaGroup or o.parentId or not o.transmit)
        counted = not done and st.remaining > 0 and o.permId not in self._refusing
        moves = self._legsOf(trade.contract, _signed(o.action, st.remaining)) if counted else None
        self._working.restate(trade, done, linked, moves)

    def _refuse(self, trade: Trade) -> None:
        """A new order (or one going out now) being refused: it holds no funds from now on."""
        self._refusing.add(trade.order.permId)
        self._restate(trade)

    def _acknowledgeChange(self, trade: Trade) -> None:
        """The gateway confirms a change it took: the order as it now works, and its status."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self.openOrderEvent.emit(trade)
        if trade.orderStatus.remaining <= 0:
            # cut to what has filled: nothing is left to work, so the order is complete, as
            # its last fill would have completed it (its attached orders cut to the same)
            self._status(trade, OrderStatus.Filled, "Modified")
            trade.filledEvent.emit(trade)
            self._afterEnd(trade)
            return
        now = self.clock.now().astimezone(UTC)
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modified"))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def cancelOrder(self, order: Order, manualCancelOrderTime: str = "") -> Trade | None:
        trade = self._trades.get(order.permId) if order.permId else None
        if trade is None:
            trade = next((t for t in self._trades.values() if t.order is order), None)
        if trade is None or trade.orderStatus.status in OrderStatus.DoneStates:
            return trade
        if self._stepping:  # the step works the order at the quotes it tells first (`_reply`)
            self._hold(self._cancelHeld, (order,))
            return trade
        now = self.clock.now().astimezone(UTC)
        trade.orderStatus.status = OrderStatus.PendingCancel
        self._restate(trade)
        trade.log.append(TradeLogEntry(now, OrderStatus.PendingCancel, ""))
        self.cancelOrderEvent.emit(trade)
        trade.cancelEvent.emit(trade)
        self._later(self._cancelled, trade)
        return trade

    def _cancelHeld(self, order: Order) -> None:
        """A cancel asked as the market stepped, at the step's end: the order may have ended in
        the step, and the cancel is then answered as a gateway answers one that comes late."""
        trade = self._trades.get(order.permId)
        if trade is not None and trade.orderStatus.status in OrderStatus.DoneStates:
            self._orderError(trade, *notCancellable(trade))
        else:
            self.cancelOrder(order)

    def reqGlobalCancel(self) -> None:
        for trade in self.openTrades():
            self.cancelOrder(trade.order)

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

    def trades(self) -> list[Trade]:
        return list(self._trades.values())

    def _usedOrderId(self, order: Order) -> None:
        highest = self._highestOrderIds.get(order.clientId, 0)
        self._highestOrderIds[order.clientId] = max(highest, order.orderId)

    def highestOrderId(self, clientId: int) -> int:
        """The highest id of the orders a client has placed (0 before its first)."""
        return self._highestOrderIds.get(clientId, 0)

    def orderOf(self, clientId: int, orderId: int) -> Trade | None:
        """A client's latest order with this id (working or done), or None."""
        if not orderId:
            return None
        return self._latest.get((clientId, orderId))

    def _walkDue(self) -> bool:
        """Whether this check is also made by walking every order (CHECK_WORKING_BOOK)."""
        if not CHECK_WORKING_BOOK:
            return False
        self._checks += 1
        every = len(self._trades) // max(CHECK_WALK_ORDERS, 1)
        return every <= 1 or self._checks % every == 0

    def openTrades(self) -> list[Trade]:
        found = list(self._working.open.values())
        if self._walkDue():
            walked = [
                t
                for t in self._trades.values()
                if t.orderStatus.status not in OrderStatus.DoneStates
            ]
            assert found == walked, "the working book lost track of the open orders"
        return found

    def orders(self) -> list[Order]:
        return [t.order for t in self._trades.values()]

    def openOrders(self) -> list[Order]:
        return [t.order for t in self.openTrades()]

    async def reqAllOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    def reqAllOpenOrders(self) -> list[Trade]:
        return self.openTrades()

    def fills(self) -> list[Fill]:
        return list(self._fills)

    def executions(self) -> list[Execution]:
        return [f.execution for f in self._fills]

    async def reqExecutionsAsync(self, execFilter=None) -> list[Fill]:
        """The fills the filter selects. As from a gateway, each comes with its commission
        report again, and the client announces the reports of orders it knows once more."""
        fills = self._executionsFor(execFilter)
        for fill in fills:
            trade = next((t for t in self._trades.values() if fill in t.fills), None)
            if trade is not None:
                self.commissionReportEvent.emit(trade, fill, fill.commissionReport)
                trade.commissionReportEvent.emit(trade, fill, fill.commissionReport)
        return fills

    def _executionsFor(self, execFilter=None) -> list[Fill]:
        """The fills a filter selects: by client, account, symbol, kind, exchange, side (BUY
        or SELL) and time (fills at or after it)."""
        if execFilter is None:
            return list(self._fills)
        since = _filterTime(execFilter.time)
        side = {"BUY": "BOT", "SELL": "SLD"}.get((execFilter.side or "").upper(), "")
        return [
            f
            for f in self._fills
            if (not execFilter.clientId or f.execution.clientId == int(execFilter.clientId))
            and (not execFilter.acctCode or f.execution.acctNumber == execFilter.acctCode)
            and (not execFilter.symbol or f.contract.symbol == execFilter.symbol.upper())
            and (not execFilter.secType or f.contract.secType == execFilter.secType.upper())
            and (not execFilter.exchange or f.execution.exchange == execFilter.exchange.upper())
            and (not side or f.execution.side == side)
            and (since is None or f.execution.time >= since)
        ]

    def _later(self, fn, *args) -> None:
        """Broker replies arrive on a later turn of the loop, as from a real gateway."""
        try:
            asyncio.get_running_loop().call_soon(self._reply, fn, args)
        except RuntimeError:
            fn(*args)

    def _reply(self, fn, args: tuple) -> None:
        """A reply whose turn comes while the market steps waits for the step's end (so does a
        cancel): run between its pieces, it would work an order at a quote not yet told (its
        fill told before the quote), or end it before the step worked it at a quote told
        already. One that fails is said and answered (`_replyFailed`); the next runs on."""
        if self._stepping:
            self._hold(fn, args)
            return
        try:
            fn(*args)
        except Exception as error:
            self._replyFailed(fn, args, error)

    def _hold(self, fn, args: tuple) -> None:
        # with the context it was due in, as a callback of the loop keeps it: its errors go to
        # the request it answers
        self._afterStep.append((contextvars.copy_context(), fn, args))

    def _replyHeld(self) -> None:
        """The replies that waited for the step's end, in the order they came, each on its own
        (`_reply`) and in its own context."""
        due, self._afterStep = self._afterStep, []
        for context, fn, args in due:
            context.run(self._reply, fn, args)

    def _replyFailed(self, fn, args: tuple, error: Exception) -> None:
        """A reply the model failed on is logged. An order it leaves waiting for its answer (not
        taken yet, or being cancelled) ends with an error under its id, as a request the gateway
        could not answer is answered, so that its client does not wait for ever; an order that
        works goes on working."""
        logger.opt(exception=error).error("[simbroker] a reply failed: {}", fn.__name__)
        trade = next((a for a in args if isinstance(a, Trade)), None)
        if trade is None:
            order = next((a for a in args if isinstance(a, Order)), None)
            trade = self._trades.get(order.permId) if order is not None else None
        if trade is None:
            return
        status = trade.orderStatus.status
        cancelling = status == OrderStatus.PendingCancel or fn == self._cancelHeld
        try:
            if status == OrderStatus.PendingSubmit:
                self._refuse(trade)
                self._reject(trade, *UNANSWERED)
            elif cancelling and status not in OrderStatus.DoneStates:
                self._endWithError(trade, *UNANSWERED)
        except Exception as again:  # the answer itself failed: said, and the others go on
            logger.opt(exception=again).error("[simbroker] answering a failed reply failed")

    def _status(self, trade: Trade, status: str, message: str = "") -> None:
        trade.orderStatus.status = status
        self._restate(trade)
        trade.log.append(TradeLogEntry(self.clock.now().astimezone(UTC), status, message))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def _submit(self, trade: Trade) -> None:
        if trade.orderStatus.status != OrderStatus.PendingSubmit:
            return
        if trade.order.totalQuantity <= 0 or trade.order.action.upper() not in ("BUY", "SELL"):
            self._status(
                trade,
                OrderStatus.Inactive,
                "Order rejected: needs BUY or SELL and a positive quantity",
            )
            self._afterEnd(trade)
            return
        if not trade.order.transmit:
            # held at the gateway, untransmitted: the order comes back as it is held, and no
            # status until it is transmitted (or its group refused)
            self.openOrderEvent.emit(trade)
            return
        if not self._joinGroup(trade):
            self._transmitGroup(trade)  # what it sends is judged on its own
            return  # what its group has filled ended it
        self.openOrderEvent.emit(trade)
        self._transmitGroup(trade)
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return  # the orders it transmitted filled and ended it
        gate = self._parentGate(trade)
        if gate == "cancel":
            self._endOrder(trade, "its parent order ended unfilled")
        elif gate == "wait":
            self._status(trade, OrderStatus.PreSubmitted, "waits for its parent order to fill")
        else:
            self._activate(trade)

    def _cancelled(self, trade: Trade) -> None:
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self._status(trade, OrderStatus.Cancelled)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)

    def _finish(self, trade: Trade, quantity: float, price: float) -> None:
        st = trade.orderStatus
        done = st.filled
        st.avgFillPrice = (st.avgFillPrice * done + price * quantity) / (done + quantity)
        st.filled = done + quantity
        st.remaining = trade.order.totalQuantity - st.filled
        st.lastFillPrice = price
        self._status(
            trade,
            OrderStatus.Filled if st.remaining <= 0 else OrderStatus.Submitted,
            f"Fill {quantity}@{price}",
        )
        if st.remaining <= 0:
            trade.filledEvent.emit(trade)
        self._afterFill(trade, quantity)
        self._publishAccount()

    def _execute(
        self, trade: Trade, contract: Contract, action: str, quantity: float, price: float
    ) -> None:
        """One execution: fill record, commission, position and cash."""
        self._execSeq += 1
        now = self.clock.now().astimezone(UTC)
        execId = f"0000e1a7.{self._execSeq:08x}.01.01"
        held = self._holding(contract)
        signed = quantity if action == "BUY" else -quantity
        commission = self._fillCommission(trade, contract, quantity, price)
        closed, realized = self._bookFill(held, signed, price, commission)
        execution = Execution(
            execId=execId,
            time=now,
            acctNumber=self.account,
            exchange=contract.exchange or "SMART",
            side="BOT" if action == "BUY" else "SLD",
            shares=quantity,
            price=price,
            permId=trade.order.permId,
            clientId=trade.order.clientId,
            orderId=trade.order.orderId,
            cumQty=trade.orderStatus.filled + quantity,
            avgPrice=price,
            orderRef=trade.order.orderRef,
            lastLiquidity=1,
        )
        report = CommissionReport(execId, commission, "USD", realized if closed else 0.0)
        fill = Fill(contract, execution, report, now)
        trade.fills.append(fill)
        self._fills.append(fill)
        self.execDetailsEvent.emit(trade, fill)
        trade.fillEvent.emit(trade, fill)
        self.commissionReportEvent.emit(trade, fill, report)
        trade.commissionReportEvent.emit(trade, fill, report)
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))

    def _bookFill(
        self, held: _Holding, signed: float, price: float, commission: float
    ) -> tuple[float, float]:
        """`signed` units of a holding bought or sold at `price` (a unit's, before the
        multiplier), with `commission`: position, average cost, realized P&L and cash. Answers
        (quantity closed, realized profit)."""
        contract = held.contract
        held.startDay(self.clock.now().date())
        future = contract.secType == "FUT"
        if future:  # its value is not cash: only what it closes is paid
            self._fillFuture(held, signed, price)
        closed, realized = self._applyToHolding(
            held, signed, price * _multiplier(contract), commission
        )
        held.realized += realized
        paid = signed * price * _multiplier(contract) + commission
        held.dayCost += paid
        self.cash -= commission if future else paid
        return closed, realized

    @staticmethod
    def _applyToHolding(
        held: _Holding, signed: float, unitPrice: float, commission: float
    ) -> tuple[float, float]:
        """Average-cost bookkeeping, commissions included as the broker counts them: the part
        that opens carries its share in its average cost (a buy costs more per unit, a short
        sale brings in less), the part that closes realizes its profit less its share. Answers
        (quantity closed, realized profit)."""
        closing = min(abs(signed), abs(held.position)) if held.position * signed < 0 else 0.0
        opening = abs(signed) - closing
        realized = 0.0
        if closing:
            share = commission * closing / abs(signed)
            direction = 1.0 if held.position > 0 else -1.0
            realized = direction * closing * (unitPrice - held.avgCost) - share
            held.position -= direction * closing
            if held.position == 0:
                held.avgCost = 0.0
        if opening:
            added = math.copysign(opening, signed)
            unitCost = unitPrice + commission * opening / abs(signed) / added
            total = held.position + added
            held.avgCost = (held.avgCost * held.position + unitCost * added) / total
            held.position = total
        return closing, realized

    def _fillCommission(
        self, trade: Trade, contract: Contract, quantity: float, price: float
    ) -> float:
        """The commission of one execution: what the order owes for all it has filled of this
        contract, less what its earlier executions paid. The schedule's minimum and cap are the
        order's, as a broker charges them: an order filled in pieces (a level of the book at a
        time, a fill a step) pays the minimum once, not once a piece."""
        earlier = [f for f in trade.fills if f.contract.conId == contract.conId]
        shares = quantity + sum(f.execution.shares for f in earlier)
        value = quantity * price + sum(f.execution.shares * f.execution.price for f in earlier)
        paid = sum(f.commissionReport.commission for f in earlier)
        return round(max(self._commission(contract, shares, value / shares) - paid, 0.0), 4)

    @staticmethod
    def _commission(contract: Contract, quantity: float, price: float) -> float:
        """The commission of an order of `quantity` at an average `price`."""
        if contract.secType == "STK":
            return round(min(max(0.005 * quantity, 1.0), 0.01 * quantity * price), 4)
        if contract.secType in ("OPT", "FOP"):
            return round(0.65 * quantity, 4)
        if contract.secType == "FUT":
            return round(2.25 * quantity, 4)
        return 0.0

    # ------------------------------------------------------------------ test hooks

    def addTrade(
        self,
        contract: Contract,
        order: Order,
        status: str = OrderStatus.Submitted,
        *,
        filled: float = 0.0,
        work: bool = False,
    ) -> Trade:
        """Puts an order on the books in an exact state (any status, part filled), without a fill
        or event; it is matched against the market only when `work` is true."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        self._permId += 1
        order.permId = self._permId
        order.clientId = order.clientId or self.clientId
        order.account = order.account or self.account
        state = OrderStatus(
            orderId=order.orderId,
            status=status,
            filled=filled,
            remaining=order.totalQuantity - filled,
            permId=order.permId,
            clientId=order.clientId,
            parentId=order.parentId,
        )
        trade = Trade(
            contract,
            order,
            state,
            [],
            [TradeLogEntry(now, OrderStatus.PendingSubmit, ""), TradeLogEntry(now, status, "")],
        )
        self._trades[order.permId] = trade
        self._latest[order.clientId, order.orderId] = trade
        self._usedOrderId(order)
        self._keep(trade)
        if not work:
            self._held.add(order.permId)
        self.openOrderEvent.emit(trade)  # the gateway tells the order's client about it
        return trade
