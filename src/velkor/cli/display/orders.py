"""The orders a line placed, as the broker client knows them now, shown after its answer."""

from __future__ import annotations

import asyncio
import time

from velkor.helpers import secondsSetting

from .numbers import UNSET_DOUBLE, isNumber
from .shapes import asMapping

# Seconds of reading the orders a line placed before the loop gets a turn.
BULK_TURN = 0.01


def _orderPrice(order):
    for value in (order.lmtPrice, order.auxPrice):
        if isNumber(value) and value == value and abs(value) != UNSET_DOUBLE and value != 0:
            return value
    return ""


async def placedOrders(host, trades) -> list[dict]:
    """The orders a line placed, as the broker client knows them now: id, side, quantity,
    symbol, type, price (limit, else stop; blank for a market order) and status. Read in turns
    of the loop of at most BULK_TURN (an eviction places thousands)."""
    turn = secondsSetting(__name__, "BULK_TURN", most=1.0) or 0.0
    rows, began = [], time.perf_counter()
    for trade in trades:
        if time.perf_counter() - began >= turn:
            await asyncio.sleep(0)
            began = time.perf_counter()
        rows.append(_placed(host, trade))
    return rows


def _placed(host, trade) -> dict:
    order, contract = trade.order, trade.contract
    try:
        name = host.nameForContract(contract)
    except Exception:
        name = contract.localSymbol or contract.symbol
    return {
        "id": order.orderId,
        "side": order.action,
        "quantity": order.totalQuantity,
        "symbol": name,
        "type": order.orderType,
        "price": _orderPrice(order),
        "status": trade.orderStatus.status,
    }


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
