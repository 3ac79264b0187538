"""Orders and fills: placing, changing and cancelling orders, matching them against the
market, executions with commissions, and the test hook that puts an order in an exact state."""

from __future__ import annotations

import asyncio
import math
from datetime import UTC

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
    Ticker,
    Trade,
    TradeLogEntry,
)

from ..market import increment, onTick, roundTo
from .common import _Holding, _isSet, _multiplier

# The error codes a gateway answers a refused order or change with.
DUPLICATE_ORDER_ID = 103
CANNOT_MODIFY_FILLED = 104
OFF_TICK = 110
REJECTED = 201
NOT_VALIDATED = 321  # "error validating request": the client library's name for the code
OFF_TICK_TEXT = "The price does not conform to the minimum price variation for this contract."
# Order types whose limit price is not a price (market orders), and those with a trigger price.
MARKET_TYPES = frozenset({"MKT", "MOC", "MTL", "MKT PRT", "TRAIL"})
TRIGGER_TYPES = frozenset({"STP", "STP LMT", "LIT", "MIT"})
# Order types that meet the book without a limit once they trade, and those filled at the midpoint.
UNLIMITED_TYPES = MARKET_TYPES | {"STP", "MIT"}
MIDPOINT_TYPES = frozenset({"MIDPRICE", "PEG MID", "SNAP MID"})


class OrdersMixin:
    """Orders by permId, their matching against the market, and the executions they made."""

    def _initState(self) -> None:
        super()._initState()
        self._orderId = 0
        self._permId = 1_000_000
        self._execSeq = 0
        self._trades: dict[int, Trade] = {}  # permId -> trade
        self._fills: list[Fill] = []
        self._held: set[int] = set()  # permIds of orders a test put on the books to stay as set

    def placeOrder(self, contract: Contract, order: Order) -> Trade:
        """Sends (or, with the id of a working order, changes) an order. The gateway's answer
        arrives on a later turn of the loop: the order works or fills, or it is refused with an
        error event (`_orderRefusal`, `_changeRefusal`), as a real gateway refuses it."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        order.clientId = order.clientId or self.clientId
        existing = next(
            (
                t
                for t in reversed(self._trades.values())
                if t.order.orderId == order.orderId and t.order.clientId == order.clientId
            ),
            None,
        )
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
        self._noteTimeInForce(trade)
        self.newOrderEvent.emit(trade)
        refusal = self._orderRefusal(contract, order)
        if refusal:
            self._later(self._reject, trade, *refusal)
        else:
            self._later(self._submit, trade)
        return trade

    def _change(self, trade: Trade, contract: Contract, order: Order, now) -> Trade:
        """A change of a known order: taken, or refused with the order working as it was."""
        refusal = self._changeRefusal(trade, contract, order)
        if refusal:
            self._later(self._refuseChange, trade, *refusal)
            return trade
        untransmitted = not trade.order.transmit
        trade.order = order
        trade.orderStatus.remaining = order.totalQuantity - trade.orderStatus.filled
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modify"))
        self.orderModifyEvent.emit(trade)
        trade.modifyEvent.emit(trade)
        if untransmitted and trade.orderStatus.status == OrderStatus.PendingSubmit:
            self._later(self._submit, trade)  # sent again: transmitted now, or still held
            return trade
        self._later(self._acknowledgeChange, trade)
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
        if order.totalQuantity < trade.orderStatus.filled:
            return REJECTED, "Order modify rejected: the quantity is below what has filled"
        if order.action.upper() != trade.order.action.upper():
            return REJECTED, "Order modify rejected: the side of an order cannot change"
        added = order.totalQuantity - trade.order.totalQuantity
        return self._priceRefusal(contract, order) or self._marginRefusal(
            contract, order.action, added
        )

    def _orderRefusal(self, contract: Contract, order: Order) -> tuple:
        """(error code, reason) a gateway refuses a new order with; () when it takes it."""
        return (
            self._tradableRefusal(contract)
            or self._expiryRefusal(contract)
            or self._priceRefusal(contract, order)
            or self._marginRefusal(contract, order.action, order.totalQuantity)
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

    def _marginRefusal(self, contract: Contract, action: str, quantity: float) -> tuple:
        """An order whose fill would need more initial margin than the available funds."""
        if not quantity > 0 or action.upper() not in ("BUY", "SELL"):
            return ()
        need = self._marginChange(contract, quantity if action.upper() == "BUY" else -quantity)
        available = self._availableFunds()
        if need <= max(available, 0.0):
            return ()
        return (
            REJECTED,
            f"Order rejected - reason: the order needs {need:,.2f} USD of initial margin and "
            f"the account has {available:,.2f} USD of available funds",
        )

    def _errorEntry(self, trade: Trade, status: str, code: int, reason: str) -> TradeLogEntry:
        """The log entry the broker client writes for a gateway error on an order."""
        now = self.clock.now().astimezone(UTC)
        return TradeLogEntry(
            now, status, f"Error {code}, reqId {trade.order.orderId}: {reason}", code
        )

    def _reject(self, trade: Trade, code: int, reason: str) -> None:
        """A refused new order ends cancelled, with the gateway's error."""
        if trade.orderStatus.status != OrderStatus.PendingSubmit:
            return
        trade.orderStatus.status = OrderStatus.Cancelled
        trade.orderStatus.remaining = 0.0
        trade.log.append(self._errorEntry(trade, OrderStatus.Cancelled, code, reason))
        # the error first, as a gateway sends it: the broker client cancels the order on it
        self.errorEvent.emit(trade.order.orderId, code, reason, trade.contract)
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)

    def _refuseChange(self, trade: Trade, code: int, reason: str) -> None:
        """A refused change: the order keeps working as it was; the error says why."""
        trade.log.append(self._errorEntry(trade, trade.orderStatus.status, code, reason))
        self.errorEvent.emit(trade.order.orderId, code, reason, trade.contract)

    def _acknowledgeChange(self, trade: Trade) -> None:
        """The gateway confirms a change it took: the order as it now works, and its status."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self.openOrderEvent.emit(trade)
        now = self.clock.now().astimezone(UTC)
        trade.log.append(TradeLogEntry(now, trade.orderStatus.status, "Modified"))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def cancelOrder(self, order: Order, manualCancelOrderTime: str = "") -> Trade | None:
        trade = next(
            (
                t
                for t in self._trades.values()
                if t.order is order or t.order.permId == order.permId and order.permId
            ),
            None,
        )
        if trade is None or trade.orderStatus.status in OrderStatus.DoneStates:
            return trade
        now = self.clock.now().astimezone(UTC)
        trade.orderStatus.status = OrderStatus.PendingCancel
        trade.log.append(TradeLogEntry(now, OrderStatus.PendingCancel, ""))
        self.cancelOrderEvent.emit(trade)
        trade.cancelEvent.emit(trade)
        self._later(self._cancelled, trade)
        return trade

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
        signed = order.totalQuantity if order.action.upper() == "BUY" else -order.totalQuantity
        change = self._marginChange(contract, signed)
        commission = self._whatIfCommission(contract, order)
        return OrderState(
            status="PreSubmitted",
            initMarginBefore=f"{values['InitMarginReq']:.2f}",
            initMarginChange=f"{change:.2f}",
            initMarginAfter=f"{values['InitMarginReq'] + change:.2f}",
            maintMarginBefore=f"{values['MaintMarginReq']:.2f}",
            maintMarginChange=f"{change * 0.8:.2f}",
            maintMarginAfter=f"{values['MaintMarginReq'] + change * 0.8:.2f}",
            equityWithLoanBefore=f"{values['EquityWithLoanValue']:.2f}",
            equityWithLoanChange="0",
            equityWithLoanAfter=f"{values['EquityWithLoanValue']:.2f}",
            commission=commission,
            commissionCurrency="USD",
        )

    def _whatIfCommission(self, contract: Contract, order: Order) -> float:
        """The commission of the fills the order would meet now (at the touch for what the
        book does not hold, as the order would wait for it)."""
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return 0.0
        fills = self._take(contract, order.action, order.totalQuantity, commit=False)
        if not fills:
            price = self._touch(contract, order.action) or 0.0
            return self._commission(contract, order.totalQuantity, price)
        met = sum(size for _, size in fills)
        average = sum(price * size for price, size in fills) / met
        return self._commission(contract, order.totalQuantity, average)

    def trades(self) -> list[Trade]:
        return list(self._trades.values())

    def openTrades(self) -> list[Trade]:
        return [
            t for t in self._trades.values() if t.orderStatus.status not in OrderStatus.DoneStates
        ]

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
        if execFilter is None:
            return list(self._fills)
        return [
            f
            for f in self._fills
            if (not execFilter.clientId or f.execution.clientId == execFilter.clientId)
            and (not execFilter.symbol or f.contract.symbol == execFilter.symbol)
            and (not execFilter.secType or f.contract.secType == execFilter.secType)
        ]

    def _later(self, fn, *args) -> None:
        """Broker replies arrive on a later turn of the loop, as from a real gateway."""
        try:
            asyncio.get_running_loop().call_soon(fn, *args)
        except RuntimeError:
            fn(*args)

    def _status(self, trade: Trade, status: str, message: str = "") -> None:
        trade.orderStatus.status = status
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
            return  # held at the gateway, untransmitted (the client expects nothing of it)
        self.openOrderEvent.emit(trade)
        self._transmitGroup(trade)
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

    def _touch(self, contract: Contract, action: str) -> float | None:
        """The price an order of this side trades at now: the ask to buy, the bid to sell."""
        t = Ticker(contract=contract)
        self._fill(t)
        price = t.ask if action.upper() == "BUY" else t.bid
        if price != price:  # an index or a quote without a book trades at its last
            price = t.last
        return None if price != price else price

    def _fillPrice(self, trade: Trade) -> float | None:
        """The price at which a working order fills now, or None while it is not marketable."""
        o, buy = trade.order, trade.order.action.upper() == "BUY"
        touch = self._touch(trade.contract, o.action)
        if touch is None:
            return None
        kind = o.orderType.upper()
        if kind in ("MKT", "MOC", "MTL", "MKT PRT"):
            return touch
        if kind in ("STP", "STP LMT", "TRAIL"):
            last = self._touch(trade.contract, "SELL" if buy else "BUY")
            triggered = last is not None and (last >= o.auxPrice if buy else last <= o.auxPrice)
            if not triggered:
                return None
            if kind == "STP":
                return touch
        if kind in MIDPOINT_TYPES:
            mid = (touch + (self._touch(trade.contract, "SELL" if buy else "BUY") or touch)) / 2
            step = (
                increment(self.market.ruleFor(trade.contract), mid)
                if not isinstance(trade.contract, Bag)
                else 0.01
            )
            mid = roundTo(mid, step, math.ceil if buy else math.floor)
            limit = o.lmtPrice if _isSet(o.lmtPrice) else None
            if limit is not None and (mid > limit if buy else mid < limit):
                return None
            return mid
        limit = o.lmtPrice
        if not _isSet(limit):
            return None
        return touch if (limit >= touch if buy else limit <= touch) else None

    def _work(self, trade: Trade) -> None:
        if trade.orderStatus.status != OrderStatus.Submitted or trade.order.permId in self._held:
            return  # not yet working, done, or kept in the state a test set
        if not self._tradableNow(trade):
            return  # its market is closed: it works on at the next session
        quantity = trade.order.totalQuantity - trade.orderStatus.filled
        if quantity <= 0:
            return
        if isinstance(trade.contract, Bag) or trade.contract.secType == "BAG":
            price = self._fillPrice(trade)
            if price is None:
                return
            self._fillBagOrder(trade, quantity, price)
            self._finish(trade, quantity, price)
            return
        for price, part in self._bookFills(trade, quantity):
            if trade.orderStatus.status in OrderStatus.DoneStates:
                break
            self._execute(trade, trade.contract, trade.order.action, part, price)
            self._finish(trade, part, price)

    def _bookFills(self, trade: Trade, quantity: float) -> list[tuple[float, float]]:
        """(price, size) of each fill a marketable order meets in the book now: a market order
        walks the book, a limit order walks it up to its limit, a midpoint order fills at the
        midpoint."""
        price = self._fillPrice(trade)
        if price is None:
            return []
        o = trade.order
        kind = o.orderType.upper()
        if kind in MIDPOINT_TYPES:
            return [(price, quantity)]
        limit = None if kind in UNLIMITED_TYPES or not _isSet(o.lmtPrice) else o.lmtPrice
        return self._take(
            trade.contract, o.action, quantity, limit, allOrNone=(o.tif or "").upper() == "FOK"
        )

    def _fillBagOrder(self, trade: Trade, quantity: float, price: float) -> None:
        for leg in trade.contract.comboLegs:
            legContract = self.market.byConId(leg.conId)
            action = leg.action.upper()
            if trade.order.action.upper() == "SELL":
                action = "SELL" if action == "BUY" else "BUY"
            legPrice = self._touch(legContract, action)
            self._execute(trade, legContract, action, quantity * leg.ratio, legPrice)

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
        held = self._holdings.setdefault(contract.conId, _Holding(contract))
        held.startDay(self.clock.now().date())
        signed = quantity if action == "BUY" else -quantity
        commission = self._commission(contract, quantity, price)
        closed, realized = self._applyToHolding(
            held, signed, price * _multiplier(contract), commission
        )
        held.realized += realized
        paid = signed * price * _multiplier(contract) + commission
        held.dayCost += paid
        self.cash -= paid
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

    @staticmethod
    def _commission(contract: Contract, quantity: float, price: float) -> float:
        if contract.secType == "STK":
            return round(min(max(0.005 * quantity, 1.0), 0.01 * quantity * price), 4)
        if contract.secType in ("OPT", "FOP"):
            return round(0.65 * quantity, 4)
        if contract.secType == "FUT":
            return round(2.25 * quantity, 4)
        return 0.0

    def _workOpenOrders(self) -> None:
        for trade in self.openTrades():
            if trade.order.permId in self._held:
                continue
            ending = self._timeIsUp(trade)
            if ending:
                self._endOrder(trade, ending)
            elif trade.orderStatus.status == OrderStatus.Submitted:
                self._work(trade)
            elif (
                trade.orderStatus.status == OrderStatus.PreSubmitted
                and self._parentGate(trade) == "go"
                and self._tradableNow(trade)
            ):
                self._activate(trade)  # held for its session, which has begun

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
        if not work:
            self._held.add(order.permId)
        self.openOrderEvent.emit(trade)  # the gateway tells the order's client about it
        return trade
