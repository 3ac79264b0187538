"""When an order works: its market's hours and its time in force.

An order fills only while its market trades (in the extended hours only with `outsideRth`);
one placed while its market is closed waits PreSubmitted for the next session, as a gateway
holds it. A DAY order ends at the close of the session it was placed in (or, placed while the
market was closed, of the next one): the regular close, or the end of the extended hours with
`outsideRth`. IOC fills what it can at once and cancels the rest; FOK fills all at once or
nothing. GTC orders work until they fill or are cancelled. An order on an option ends when the
option expires.
"""

from __future__ import annotations

from datetime import datetime

from ib_async import OrderStatus, Trade

IMMEDIATE = frozenset({"IOC", "FOK"})


def _tif(trade: Trade) -> str:
    return (trade.order.tif or "DAY").upper()


class TimingMixin:
    """Activation of orders in their market's hours and their end by time in force."""

    def _initState(self) -> None:
        super()._initState()
        self._dayEnds: dict[int, datetime] = {}  # permId -> when a DAY order ends

    def _noteTimeInForce(self, trade: Trade) -> None:
        """A DAY order's end, fixed when it is placed."""
        if _tif(trade) == "DAY":
            self._dayEnds[trade.order.permId] = self.market.sessionEnd(
                trade.contract, bool(trade.order.outsideRth)
            )

    def _tradableNow(self, trade: Trade) -> bool:
        return self.market.tradable(trade.contract, bool(trade.order.outsideRth))

    def _activate(self, trade: Trade) -> None:
        """A transmitted order free of its parent goes to work: it waits PreSubmitted while its
        market is closed, else it works (an IOC or FOK order once, its rest cancelled)."""
        immediate = _tif(trade) in IMMEDIATE
        if not self._tradableNow(trade):
            if immediate:
                self._endOrder(trade, f"{_tif(trade)} order: the market is closed")
            elif trade.orderStatus.status != OrderStatus.PreSubmitted:
                self._status(trade, OrderStatus.PreSubmitted, "waits for its market to open")
            return
        self._status(trade, OrderStatus.Submitted)
        self._work(trade)
        if immediate and trade.orderStatus.status not in OrderStatus.DoneStates:
            self._endOrder(trade, f"{_tif(trade)} order: the rest did not fill at once")

    def _timeIsUp(self, trade: Trade) -> str:
        """Why a working order ends now ("" while it works on)."""
        if self.market.expired(trade.contract):
            return "the option has expired"
        end = self._dayEnds.get(trade.order.permId)
        if end is not None and self.clock.now() >= end:
            return "a DAY order ends at the close"
        return ""

    def _endOrder(self, trade: Trade, reason: str) -> None:
        """The gateway ends a working order by itself (its time is up, its group or its parent
        ended it): cancelled, with what filled kept."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        trade.orderStatus.remaining = 0.0
        self._status(trade, OrderStatus.Cancelled, reason)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)
