"""A change of a working order that the broker refuses leaves the order working, on this side too.

The client library takes an error for an order it holds live as that order's end: a change the
broker refuses (the order works on as it was) reads "Cancelled" in the trade's status and log,
until the broker's next status of the order, and for good from a broker that sends none; the
order then drops out of the open orders though it still works. The host notes each change sent of
an order the broker had taken (the library's `orderModifyEvent`) and, when the broker's first word
on it is an error the library ended (or marked invalid) the order for, puts the order's status back
as it stood and writes the refusal in its log in place of the library's guess. Whoever sent the
change says the refusal (`changeAnswer`)."""

from __future__ import annotations

from ib_async import OrderStatus, TradeLogEntry
from velkor.helpers import brokerRefusal, leavesOrderWorking

# The states of an order the broker works: a change refused leaves it in them.
_WORKING = frozenset({OrderStatus.PreSubmitted, OrderStatus.Submitted})
# What the client library makes of an error for a live order.
_GUESSED = frozenset({OrderStatus.Cancelled, OrderStatus.ValidationError})
# The broker cancelled the order: an end indeed, never a refused change.
_ORDER_CANCELLED = 202


def _reported(order) -> tuple:
    """What of an order the broker's report of it writes into the client library's copy."""
    return (order.totalQuantity, order.lmtPrice, order.auxPrice, order.orderType)


class ChangeRefusals:
    """Follows each change sent of a working order to the broker's first word on it. The broker's
    report of the order as changed, when a list of the open orders is asked for meanwhile, goes to
    that list and to no event of the client library (which still writes it into the trade's
    order): a status that finds the order so changed is that report."""

    def __init__(self, ib):
        self.ib = ib
        # order id -> (trade, its status as the change left, the order as reported before it)
        self.changing: dict[int, tuple] = {}
        ib.orderModifyEvent += self._changed
        ib.openOrderEvent += self._reported
        ib.orderStatusEvent += self._status
        ib.errorEvent += self._error

    def close(self) -> None:
        self.ib.orderModifyEvent -= self._changed
        self.ib.openOrderEvent -= self._reported
        self.ib.orderStatusEvent -= self._status
        self.ib.errorEvent -= self._error
        self.changing.clear()

    def _changed(self, trade) -> None:
        orderId = trade.order.orderId
        status = trade.orderStatus.status
        if status in _WORKING:
            self.changing[orderId] = (trade, status, _reported(trade.order))
        else:  # not yet taken (a held order sent on): a refusal of it may well end it
            self.changing.pop(orderId, None)

    def _followed(self, trade) -> bool:
        held = self.changing.get(trade.order.orderId)
        return held is not None and held[0] is trade

    def _reported(self, trade) -> None:
        # the broker reports the order as it works: the change is answered (taken)
        if self._followed(trade):
            del self.changing[trade.order.orderId]

    def _status(self, trade) -> None:
        # a status of the broker's own that ends the order (nothing left to change), or one
        # that finds the order reported as changed
        if not self._followed(trade):
            return
        last = trade.log[-1] if trade.log else None
        ended = trade.isDone() and not (last and last.errorCode)
        if ended or _reported(trade.order) != self.changing[trade.order.orderId][2]:
            del self.changing[trade.order.orderId]

    def _error(self, reqId: int, code: int, text: str, contract=None) -> None:
        if reqId not in self.changing or leavesOrderWorking(code):
            return
        trade, before, _ = self.changing.pop(reqId)
        last = trade.log[-1] if trade.log else None
        if (
            code == _ORDER_CANCELLED
            or trade.orderStatus.status not in _GUESSED
            or last is None
            or last.errorCode != code
        ):
            return
        trade.orderStatus.status = before
        trade.log[-1] = TradeLogEntry(
            last.time, before, f"Change refused: {brokerRefusal((code, text))}", code
        )
        self.ib.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)
