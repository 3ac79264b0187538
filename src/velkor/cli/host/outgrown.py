"""A working order the gate let through only because it reduced what the account holds (the size
limits would have held it back) that no longer does: what it closes was sold or bought by other
orders, or is being. Filled now, it would open a position the limits never let through; the
host says so on a warning line naming the order and what it would open, and again when that
grows. `orders` marks it while it stands (the gate's `outgrown`), until it is changed,
cancelled, filled or fits again."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

from loguru import logger
from velkor.helpers import secondsSetting

# Seconds the account is left to settle after a change of it (a fill, a position, an order sent)
# before its orders are judged again: a fill's order state and the position it moves arrive
# apart, and between them the same units would count twice.
OUTGROWN_SETTLE = 0.25


class OutgrownOrders:
    """Follows the account (positions, order states, orders sent) for such orders."""

    def __init__(self, ib, describe: Callable[[object], str]):
        self.ib = ib
        self.describe = describe
        self.said: dict[int, float] = {}  # order id -> the units it would open, as last said
        self._due: asyncio.TimerHandle | None = None
        # a terminal started again finds such orders working too (the gate adopts them)
        for event in (ib.positionEvent, ib.orderStatusEvent, ib.connectedEvent):
            event.connect(self.soon)
        ib.onPlaced(self._placed)

    def close(self) -> None:
        for event in (self.ib.positionEvent, self.ib.orderStatusEvent, self.ib.connectedEvent):
            event.disconnect(self.soon)
        if self._due is not None:
            self._due.cancel()
            self._due = None
        self.said.clear()

    def _placed(self, contract, order, trade) -> None:
        self.soon()

    def soon(self, *_) -> None:
        """Judges the orders again once the account has settled (one judgement for a burst)."""
        if self._due is not None:
            return
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            self.check()
            return
        self._due = loop.call_later(secondsSetting(__name__, "OUTGROWN_SETTLE"), self._settled)

    def _settled(self) -> None:
        self._due = None
        self.check()

    def check(self) -> None:
        found = {each[0].order.orderId: each for each in self.ib.outgrown()}
        for orderId in [o for o in self.said if o not in found]:
            del self.said[orderId]  # fits again, changed, or ended
        for orderId, (trade, opens, units) in found.items():
            if units <= self.said.get(orderId, 0.0):
                continue
            self.said[orderId] = units
            named = self.describe(trade)
            logger.warning(
                "[{}] {} was let through past the size limits because it only reduced what the "
                "account holds; it no longer does: filled, it would open {}",
                trade.contract.localSymbol or trade.contract.symbol,
                named[:1].upper() + named[1:],
                opens,
            )
