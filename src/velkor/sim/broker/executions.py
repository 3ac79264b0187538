"""Executions: an order's fills with their commissions, what they book into the account
(position, average cost, realized P&L, cash), and the executions a client asks for.
"""

from __future__ import annotations

import math
from datetime import UTC, datetime

from ib_async import CommissionReport, Contract, Execution, Fill, OrderStatus, Position, Trade

from .common import Area, TimeTextError, _Holding, _multiplier, gatewayTime


def _filterTime(text: str) -> datetime | None:
    """An execution filter's time (`gatewayTime`); None when empty or unreadable (no filter)."""
    try:
        return gatewayTime(text)
    except TimeTextError:
        return None


class ExecutionsMixin(Area):
    """The executions orders made, and what each books into the account."""

    def _initState(self) -> None:
        super()._initState()
        self._execSeq = 0
        self._fills: list[Fill] = []
        self._fillTrades: dict[str, Trade] = {}  # execId -> the trade that made the fill

    def fills(self) -> list[Fill]:
        return list(self._fills)

    def executions(self) -> list[Execution]:
        return [f.execution for f in self._fills]

    async def reqExecutionsAsync(self, execFilter=None) -> list[Fill]:
        """The fills the filter selects. As from a gateway, each comes with its commission
        report again, and the client announces the reports of orders it knows once more."""
        fills = self._executionsFor(execFilter)
        for fill in fills:
            trade = self._fillTrades.get(fill.execution.execId)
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
        self._fillTrades[execId] = trade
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
