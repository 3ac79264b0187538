"""A working order the gate let through only because it reduced what the account holds (the size
limits would have held it back) that no longer does: what it closes was sold or bought by other
orders, or is being. Filled now, it would open a position the limits never let through; the
host says so at once, on a warning line naming the order and what it would open, and again when
that grows. `orders` marks it while it stands (the gate's `outgrown`), until it is changed,
cancelled, filled or fits again."""

from __future__ import annotations

from collections.abc import Callable

from loguru import logger


class OutgrownOrders:
    """Follows the account (positions, order states, orders sent) for such orders."""

    def __init__(self, ib, describe: Callable[[object], str]):
        self.ib = ib
        self.describe = describe
        self.said: dict[int, float] = {}  # order id -> the units it would open, as last said
        ib.positionEvent += self.check
        ib.orderStatusEvent += self.check
        ib.onPlaced(self._placed)

    def close(self) -> None:
        self.ib.positionEvent -= self.check
        self.ib.orderStatusEvent -= self.check
        self.said.clear()

    def _placed(self, contract, order, trade) -> None:
        self.check()

    def check(self, *_) -> None:
        found = {each[0].order.orderId: each for each in self.ib.outgrown()}
        for orderId in [o for o in self.said if o not in found]:
            del self.said[orderId]  # fits again, changed, or ended
        for orderId, (trade, opens, units) in found.items():
            # said when it grows: an order's fill and the holding it moves arrive one after
            # the other, and the moment between them is no news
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
