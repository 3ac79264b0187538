"""How orders hang together, as a gateway links them:

- `transmit`: an order sent with `transmit` false waits at the gateway, untransmitted, until it
  is sent again with `transmit` true, or until an order attached to the same parent (or to it)
  is sent with `transmit` true, which transmits the whole group (a bracket's last order does);
- attached orders (`parentId`): they wait PreSubmitted until their parent has filled, then work;
  a parent that ends unfilled cancels them, one that ends part filled leaves them working for
  the part that filled;
- one-cancels-all groups (`ocaGroup`, a client's own): a fill in one order cancels the others
  (`ocaType` 1, or none given) or reduces them by what filled (2 and 3; with fills that happen
  one at a time here, blocking changes nothing). The orders attached to one parent form a
  reducing group of their own unless they name one, so a bracket's take-profit and stop-loss
  end each other.

A group remembers what has filled in it, so the timing of the orders changes nothing: an order
that joins a cancelling group after a fill in it is refused (201, "OCA group is already
filled"), one that joins a reducing group is reduced by what has filled (a bracket's stop-loss
sent after its take-profit filled ends at once), and an order ended by its group never works
again. Only one order of a cancelling group fills, even when several become marketable in one
market step: the others are ended before the next is worked.
"""

from __future__ import annotations

from ib_async import OrderStatus, Trade

REDUCING = frozenset({2, 3})  # ocaType: the others are reduced; 1 (or none) cancels them
REJECTED = 201


class LinkageMixin:
    """Parents, attached orders, one-cancels-all groups and untransmitted orders."""

    def _initState(self) -> None:
        super()._initState()
        self._groupFills: dict[tuple, float] = {}  # a group's key -> what has filled in it

    # -- who is linked to whom

    def _sameClient(self, trade: Trade) -> list[Trade]:
        return [t for t in self._trades.values() if t.order.clientId == trade.order.clientId]

    def _parentTrade(self, trade: Trade) -> Trade | None:
        parentId = trade.order.parentId
        if not parentId:
            return None
        return next(
            (t for t in reversed(self._sameClient(trade)) if t.order.orderId == parentId), None
        )

    def _children(self, trade: Trade) -> list[Trade]:
        return [
            t
            for t in self._sameClient(trade)
            if t is not trade and t.order.parentId and t.order.parentId == trade.order.orderId
        ]

    def _ocaSiblings(self, trade: Trade) -> list[Trade]:
        """The other working orders of the trade's one-cancels-all group."""
        group = trade.order.ocaGroup
        parent = trade.order.parentId
        if not group and not parent:
            return []
        return [
            t
            for t in self._sameClient(trade)
            if t is not trade
            and t.orderStatus.status not in OrderStatus.DoneStates
            and (
                t.order.ocaGroup == group
                if group
                else not t.order.ocaGroup and t.order.parentId == parent
            )
        ]

    @staticmethod
    def _groupKey(trade: Trade) -> tuple | None:
        """The one-cancels-all group the order belongs to (its own, or its parent's attached
        orders), or None."""
        o = trade.order
        if o.ocaGroup:
            return (o.clientId, "oca", o.ocaGroup)
        return (o.clientId, "attached", o.parentId) if o.parentId else None

    @staticmethod
    def _cancelling(trade: Trade) -> bool:
        return bool(trade.order.ocaGroup) and trade.order.ocaType not in REDUCING

    def _joinGroup(self, trade: Trade) -> bool:
        """An order about to work meets what its group has filled already: refused from a
        cancelling group, reduced in a reducing one. False when that ended it."""
        filled = self._groupFills.get(self._groupKey(trade), 0.0)
        if not filled:
            return True
        if self._cancelling(trade):
            self._reject(
                trade,
                REJECTED,
                f"Order rejected - reason: OCA group is already filled "
                f"(group {trade.order.ocaGroup})",
            )
            return False
        self._reduce(trade, filled, quiet=True)
        return trade.orderStatus.status not in OrderStatus.DoneStates

    def _parentGate(self, trade: Trade) -> str:
        """ "go" when the order may work, "wait" while its parent has not filled, "cancel" when
        its parent ended without a fill."""
        parent = self._parentTrade(trade)
        if parent is None:
            return "go"
        status = parent.orderStatus
        if status.status == OrderStatus.Filled:
            return "go"
        if status.status in OrderStatus.DoneStates:
            return "go" if status.filled > 0 else "cancel"
        return "wait"

    # -- transmission

    def _transmitGroup(self, trade: Trade) -> None:
        """A transmitted order transmits the untransmitted orders of its group: its parent, then
        the parent's other attached orders (in the order they were placed)."""
        parent = self._parentTrade(trade) or trade
        group = [parent, *self._children(parent)]
        for other in group:
            if (
                other is not trade
                and not other.order.transmit
                and other.orderStatus.status == OrderStatus.PendingSubmit
            ):
                other.order.transmit = True
                self._submit(other)

    # -- what a fill or an end does to the others

    def _afterFill(self, trade: Trade, quantity: float) -> None:
        """A fill of `quantity`: the one-cancels-all group reacts, and a parent that has filled
        releases the orders attached to it."""
        key = self._groupKey(trade)
        if key is not None:
            self._groupFills[key] = self._groupFills.get(key, 0.0) + quantity
        for sibling in self._ocaSiblings(trade):
            if self._cancelling(trade):
                self._endOrder(
                    sibling, f"cancelled by a fill in its OCA group {trade.order.ocaGroup}"
                )
            else:
                self._reduce(sibling, quantity)
        if trade.orderStatus.status == OrderStatus.Filled:
            self._release(trade)

    def _afterEnd(self, trade: Trade) -> None:
        """An order that ended without filling in full (cancelled, refused, inactive)."""
        if trade.orderStatus.filled > 0:
            for child in self._children(trade):
                if child.orderStatus.status not in OrderStatus.DoneStates:
                    self._reduce(child, child.order.totalQuantity - trade.orderStatus.filled)
            self._release(trade)
            return
        for child in self._children(trade):
            if child.orderStatus.status not in OrderStatus.DoneStates:
                self._endOrder(child, "cancelled with its parent order")

    def _release(self, parent: Trade) -> None:
        for child in self._children(parent):
            if child.orderStatus.status == OrderStatus.PreSubmitted:
                self._activate(child)

    def _reduce(self, trade: Trade, quantity: float, quiet: bool = False) -> None:
        """Takes `quantity` off a working order; one reduced to nothing is cancelled. `quiet`:
        the order has not been announced yet (its first announcement says the rest)."""
        if quantity <= 0 or trade.orderStatus.status in OrderStatus.DoneStates:
            return
        order, status = trade.order, trade.orderStatus
        order.totalQuantity = max(order.totalQuantity - quantity, status.filled)
        status.remaining = order.totalQuantity - status.filled
        self._keep(trade)
        if status.remaining <= 0:
            self._endOrder(trade, "reduced to nothing by its group")
            return
        if not quiet:
            self.openOrderEvent.emit(trade)  # the order as it now works
            self._status(trade, status.status, f"Reduced by {quantity:g}")
