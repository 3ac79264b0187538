"""What every part of the host's `Orders` stands on: the order gate, the contract look-ups, the
quote table and the host, and how the host's lines name a working order."""

from __future__ import annotations

import math


class OrdersCore:
    """The state the parts of `Orders` share. `ib` is the host's order gate, `contracts` and
    `quotes` its contract look-ups and quote table; `state` is the host itself, whose client id
    marks this client's orders and which the instrument database reads.

    A part keeps its own state: it extends `_initState`, calling `super()` first."""

    def __init__(self, ib, contracts, quotes, state):
        self.ib = ib
        self.contracts = contracts
        self.quotes = quotes
        self.state = state
        self._initState()

    def _initState(self) -> None:
        pass

    def _describe(self, trade, whole: bool = False) -> str:
        """A working order as the host's warnings name it: id, side, quantity (what is left of it;
        with `whole`, all of it), instrument, type and price, and its client when it is another's."""
        order = trade.order
        left = order.totalQuantity - (0.0 if whole else trade.orderStatus.filled or 0.0)
        text = (
            f"order {order.orderId} {order.action} {left:g} "
            f"{self.contracts.nameForContract(trade.contract)} {order.orderType}"
        )
        if (
            order.lmtPrice is not None
            and math.isfinite(order.lmtPrice)
            and abs(order.lmtPrice) < 1e300
        ):
            text += f" @ {order.lmtPrice:g}"
        if order.clientId != self.state.clientId:
            text += f" (client {order.clientId})"
        return text
