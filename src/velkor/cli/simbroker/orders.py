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

from ..simmarket import increment, roundTo
from .common import _Holding, _isSet, _multiplier, _runNow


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
        """Sends (or, with a known order id, changes) an order; it works or fills on the next loop turn."""
        now = self.clock.now().astimezone(UTC)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        order.clientId = order.clientId or self.clientId
        existing = next(
            (
                t
                for t in self._trades.values()
                if t.order.orderId == order.orderId and t.order.clientId == order.clientId
            ),
            None,
        )
        if existing and existing.orderStatus.status not in OrderStatus.DoneStates:
            refusal = self._modifyRefusal(existing, order)
            if refusal:  # the order keeps working as it was, as a gateway keeps it
                existing.log.append(TradeLogEntry(now, existing.orderStatus.status, refusal, 201))
                self._later(self.errorEvent.emit, order.orderId, 201, refusal, contract)
                return existing
            existing.order = order
            existing.orderStatus.remaining = order.totalQuantity - existing.orderStatus.filled
            existing.log.append(TradeLogEntry(now, existing.orderStatus.status, "Modify"))
            self.orderModifyEvent.emit(existing)
            existing.modifyEvent.emit(existing)
            self._later(self._work, existing)
            return existing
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
        self.newOrderEvent.emit(trade)
        self._later(self._submit, trade)
        return trade

    @staticmethod
    def _modifyRefusal(trade: Trade, order: Order) -> str:
        """Why a gateway would refuse this change of a working order ("" when it takes it)."""
        if not order.totalQuantity > 0:
            return "Order modify rejected: the quantity must be positive"
        if order.totalQuantity < trade.orderStatus.filled:
            return "Order modify rejected: the quantity is below what has filled"
        if order.action.upper() != trade.order.action.upper():
            return "Order modify rejected: the side of an order cannot change"
        return ""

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

    async def whatIfOrderAsync(self, contract: Contract, order: Order) -> OrderState:
        values = self._account()
        price = self._touch(contract, order.action)
        change = abs(order.totalQuantity) * (price or 0) * _multiplier(contract) * 0.25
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
            commission=self._commission(contract, order.totalQuantity, price or 0),
            commissionCurrency="USD",
        )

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

    async def reqOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    async def reqAllOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    def reqAllOpenOrders(self) -> list[Trade]:
        return self.openTrades()

    def fills(self) -> list[Fill]:
        return list(self._fills)

    def executions(self) -> list[Execution]:
        return [f.execution for f in self._fills]

    async def reqExecutionsAsync(self, execFilter=None) -> list[Fill]:
        if execFilter is None:
            return list(self._fills)
        return [
            f
            for f in self._fills
            if (not execFilter.clientId or f.execution.clientId == execFilter.clientId)
            and (not execFilter.symbol or f.contract.symbol == execFilter.symbol)
            and (not execFilter.secType or f.contract.secType == execFilter.secType)
        ]

    def reqExecutions(self, execFilter=None) -> list[Fill]:
        return _runNow(self.reqExecutionsAsync(execFilter))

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
            return
        self.openOrderEvent.emit(trade)
        self._status(trade, OrderStatus.Submitted)
        self._work(trade)

    def _cancelled(self, trade: Trade) -> None:
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self._status(trade, OrderStatus.Cancelled)
        trade.cancelledEvent.emit(trade)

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
        if kind in ("MIDPRICE", "PEG MID", "SNAP MID"):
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
        price = self._fillPrice(trade)
        if price is None:
            return
        quantity = trade.order.totalQuantity - trade.orderStatus.filled
        if quantity <= 0:
            return
        if isinstance(trade.contract, Bag) or trade.contract.secType == "BAG":
            self._fillBagOrder(trade, quantity, price)
        else:
            self._execute(trade, trade.contract, trade.order.action, quantity, price)
        self._finish(trade, quantity, price)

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
        self._publishAccount()

    def _execute(
        self, trade: Trade, contract: Contract, action: str, quantity: float, price: float
    ) -> None:
        """One execution: fill record, commission, position and cash."""
        self._execSeq += 1
        now = self.clock.now().astimezone(UTC)
        execId = f"0000e1a7.{self._execSeq:08x}.01.01"
        held = self._holdings.setdefault(contract.conId, _Holding(contract))
        signed = quantity if action == "BUY" else -quantity
        realized = self._applyToHolding(held, signed, price * _multiplier(contract))
        commission = self._commission(contract, quantity, price)
        held.realized += realized - commission if realized else 0.0
        self.cash -= signed * price * _multiplier(contract) + commission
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
        report = CommissionReport(
            execId, commission, "USD", realized - commission if realized else 0.0
        )
        fill = Fill(contract, execution, report, now)
        trade.fills.append(fill)
        self._fills.append(fill)
        self.execDetailsEvent.emit(trade, fill)
        trade.fillEvent.emit(trade, fill)
        self.commissionReportEvent.emit(trade, fill, report)
        trade.commissionReportEvent.emit(trade, fill, report)
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))

    @staticmethod
    def _applyToHolding(held: _Holding, signed: float, unitCost: float) -> float:
        """Average-cost bookkeeping; answers the realized profit of the part that closes."""
        realized = 0.0
        if held.position == 0:
            held.position, held.avgCost = signed, unitCost
            return realized
        if (held.position > 0) == (signed > 0):
            total = held.position + signed
            held.avgCost = (held.avgCost * held.position + unitCost * signed) / total
            held.position = total
            return realized
        closing = min(abs(signed), abs(held.position)) * (1 if signed < 0 else -1)
        realized = closing * (unitCost - held.avgCost)
        held.position += signed
        if held.position == 0:
            held.avgCost = 0.0
        elif (held.position > 0) == (signed > 0):  # flipped: the rest opens at this price
            held.avgCost = unitCost
        return realized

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
            if trade.orderStatus.status == OrderStatus.Submitted:
                self._work(trade)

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
