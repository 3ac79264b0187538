"""Orders: placing, changing and cancelling them after the gateway's own checks (`checks`), the
ends a refusal needs beside its error, what-if answers, the lists of open and completed orders
and executions, and the model's order events to the client."""

from __future__ import annotations

from dataclasses import astuple
from datetime import UTC

from ib_async import OrderState, OrderStatus, Trade
from loguru import logger

from ..broker.orders import notCancellable
from . import checks
from . import messages as msg
from . import requests as req
from .connection import Connection
from .wire import Fields

# The client library's warnings: an error with one of these codes ends neither a request nor an
# order, so a refusal said with one must end them by another message.
WARNING_CODES = frozenset({105, 110, 165, 321, 329, 399, 404, 434, 492, 10167})


class OrderAnswers(Connection):
    """A client's orders: the model holds them; the session notes that it traded."""

    def _initState(self) -> None:
        super()._initState()
        self.traded = False  # it placed, changed or cancelled an order

    def working(self) -> bool:
        """Whether an order of this client is working."""
        return any(t.order.clientId == self.clientId for t in self.model.openTrades())

    async def placeOrder(self, f: Fields) -> None:
        self.traded = True
        placed = req.placeOrder(f, self.version)
        contract, order = placed.contract, placed.order
        orderId = checks.orderId(placed.orderId)
        if orderId is None:  # no id a client tracks an order by: the error alone, under none
            self.error(-1, *astuple(checks.orderIdRefusal(placed.orderId)))
            return
        order.orderId, order.clientId = orderId, self.clientId
        if not self.model.judgesAtOnce(
            None if order.whatIf else self.model.orderOf(self.clientId, orderId)
        ):
            await self.gateway.stepped()  # the account would figure the rest of the step at once
        existing = None if order.whatIf else self.model.orderOf(self.clientId, orderId)
        found = checks.resolve(self.model, contract)
        refusal = checks.orderIdRefusal(placed.orderId, placed.parentId, whatIf=order.whatIf)
        if refusal is None and existing is None and not order.whatIf:
            refusal = checks.duplicateRefusal(orderId, self.model.highestOrderId(self.clientId))
        if refusal is None and isinstance(found, checks.Refusal):
            refusal = found
        if refusal is None:
            contract = found
            refusal = checks.orderRefusal(self.model, contract, order)
        if refusal is not None:
            self._refuseOrder(contract, order, existing, refusal)
            return
        if order.whatIf:
            with self.answering(orderId):
                state = await self.model.whatIfOrderAsync(contract, order)
            if state is not None:  # else the error the order itself would meet has answered
                self.send(msg.openOrder(contract, order, state, self.version))
            return
        if existing is not None:
            order.permId = existing.order.permId  # the client does not send it back
        limit = order.lmtPrice
        logger.debug(
            "[simgateway] client {} {} order {}: {} {:g} {} {} {}{}",
            self.clientId,
            "changes" if existing is not None else "places",
            orderId,
            order.action,
            order.totalQuantity,
            contract.secType,
            contract.localSymbol or contract.symbol,
            order.orderType,
            f" @ {limit}" if limit == limit and abs(limit) < 1e300 else "",
        )
        with self.answering(orderId, order=True):
            self.model.placeOrder(contract, order)

    def _refuseOrder(self, contract, order, existing, refusal: checks.Refusal) -> None:
        """A refused order, change or what-if ends for the client as well as with the error:
        the client library takes some refusals (434, 321) for warnings that end nothing."""
        self.error(order.orderId, refusal.code, refusal.text)
        if order.whatIf:
            if refusal.code in WARNING_CODES:
                self.send(msg.openOrder(contract, order, self._unchanged(refusal), self.version))
        elif existing is not None and existing.orderStatus.status not in OrderStatus.DoneStates:
            self._sendOrder(existing)  # a refused change: the order works on as it was
        elif existing is None:
            status = OrderStatus(
                orderId=order.orderId, status=OrderStatus.Cancelled, clientId=self.clientId
            )
            self.send(msg.orderStatus(Trade(contract, order, status)))
            if order.orderId > 0:  # its group's untransmitted orders end with it
                with self.answering(order.orderId, order=True):
                    self.model.refusedOrder(order)

    def _unchanged(self, refusal: checks.Refusal) -> OrderState:
        """A what-if's answer for an order that would be refused: the account as it is."""
        values = self.model._account()
        init, maint = f"{values['InitMarginReq']:.2f}", f"{values['MaintMarginReq']:.2f}"
        equity = f"{values['EquityWithLoanValue']:.2f}"
        return OrderState(
            status=OrderStatus.Inactive,
            initMarginBefore=init,
            initMarginChange="0",
            initMarginAfter=init,
            maintMarginBefore=maint,
            maintMarginChange="0",
            maintMarginAfter=maint,
            equityWithLoanBefore=equity,
            equityWithLoanChange="0",
            equityWithLoanAfter=equity,
            warningText=refusal.text,
        )

    async def cancelOrder(self, f: Fields) -> None:
        self.traded = True
        f.text()
        orderId = f.int()
        f.text()  # manual cancel time
        trade = self.model.orderOf(self.clientId, orderId)
        if trade is None:
            self.error(
                orderId, 10147, f"OrderId {orderId} that needs to be cancelled is not found."
            )
            return
        if trade.orderStatus.status in OrderStatus.DoneStates:
            self.error(orderId, *notCancellable(trade))
            return
        with self.answering(orderId, order=True):
            self.model.cancelOrder(trade.order)

    async def globalCancel(self, f: Fields) -> None:
        self.traded = True
        self.model.reqGlobalCancel()

    def _sendOrder(self, trade, status: bool = True) -> None:
        state = OrderState(status=trade.orderStatus.status)
        self.send(msg.openOrder(trade.contract, trade.order, state, self.version))
        if status:
            self.send(msg.orderStatus(trade))

    async def openOrders(self, f: Fields) -> None:
        for trade in self.model.openTrades():
            if trade.order.clientId == self.clientId:
                self._sendOrder(trade)
        self.send(msg.openOrderEnd())

    async def allOpenOrders(self, f: Fields) -> None:
        for trade in self.model.openTrades():
            self._sendOrder(trade)
        self.send(msg.openOrderEnd())

    async def completedOrders(self, f: Fields) -> None:
        f.bool()  # orders of API clients only: every order here is
        for trade in self.model.trades():
            if trade.orderStatus.status not in OrderStatus.DoneStates:
                continue
            when = trade.log[-1].time if trade.log else self.model.clock.now()
            state = OrderState(
                status=trade.orderStatus.status,
                completedTime=msg._eastern(when.astimezone(UTC)),
                completedStatus=trade.log[-1].message if trade.log else trade.orderStatus.status,
            )
            self.send(msg.completedOrder(trade.contract, trade.order, state, self.version))
        self.send(msg.completedOrdersEnd())

    async def executions(self, f: Fields) -> None:
        f.text()
        reqId = f.int()
        with self.answering(reqId):  # the fills without the in-process face's events
            fills = self.model._executionsFor(req.executionFilter(f))
        if self.clientId != self.gateway.masterClientId:  # a client sees its own alone
            fills = [fill for fill in fills if fill.execution.clientId == self.clientId]
        for fill in fills:
            self.send(msg.execDetails(reqId, fill.contract, fill.execution, self.version))
            self.send(msg.commissionReport(fill.commissionReport))
        self.send(msg.execDetailsEnd(reqId))

    def onOpenOrder(self, trade) -> None:
        """An order accepted (its status follows from the model), a change taken, or an order
        the model announces."""
        self._sendOrder(trade, status=trade.orderStatus.status != OrderStatus.PendingSubmit)

    def onStatus(self, trade) -> None:
        self.send(msg.orderStatus(trade))

    def onFill(self, fill) -> None:
        self.send(msg.execDetails(-1, fill.contract, fill.execution, self.version))

    def onCommission(self, report) -> None:
        self.send(msg.commissionReport(report))
