"""The orders a line placed, as the broker client knows them now, shown after its answer."""

from __future__ import annotations

from .numbers import UNSET_DOUBLE, isNumber
from .shapes import asMapping


def _orderPrice(order):
    for value in (order.lmtPrice, order.auxPrice):
        if isNumber(value) and value == value and abs(value) != UNSET_DOUBLE and value != 0:
            return value
    return ""


def placedOrders(host, trades) -> list[dict]:
    """The orders a line placed, as the broker client knows them now: id, side, quantity,
    symbol, type, price (limit, else stop; blank for a market order) and status."""
    rows = []
    for trade in trades:
        order, contract = trade.order, trade.contract
        try:
            name = host.nameForContract(contract)
        except Exception:
            name = contract.localSymbol or contract.symbol
        rows.append(
            {
                "id": order.orderId,
                "side": order.action,
                "quantity": order.totalQuantity,
                "symbol": name,
                "type": order.orderType,
                "price": _orderPrice(order),
                "status": trade.orderStatus.status,
            }
        )
    return rows


def answeredOrderIds(result) -> set:
    """The order ids an answer shows itself (a map, or records, with an "orderId"): the list of
    the orders a line placed leaves those out, so that an order is shown once."""
    records = result if isinstance(result, (list, tuple)) else [result]
    ids = set()
    for record in records:
        fields = asMapping(record)
        if fields is not None and "orderId" in fields:
            try:
                ids.add(int(fields["orderId"]))
            except (TypeError, ValueError):
                pass
    return ids
