"""When an order works: its market's hours and its time in force.

An order fills only while its market trades (in the extended hours only with `outsideRth`);
one placed while its market is closed waits PreSubmitted for the next session, as a gateway
holds it, and so does one good after a time (`goodAfterTime`) until that time. A DAY order ends
at the close of the session it was placed in (or, placed while the market was closed, of the
next one): the regular close, or the end of the extended hours with `outsideRth`. A GTD order
ends at its `goodTillDate`, cancelled with the gateway's error 202. IOC fills what it can at once
and cancels the rest; FOK fills all at once or nothing. GTC orders work until they fill or are
cancelled. An order on an option ends when the option expires. Opening and closing orders are
`auctions`'.

Times are read as a client writes them (`common.gatewayTime`): "yyyymmdd hh:mm:ss [zone]",
US/Eastern when no zone follows, or "yyyymmdd-hh:mm:ss" in UTC. A GTD order without a date or with
one that has passed is refused, as a gateway refuses it, and so is a time it cannot read.
"""

from __future__ import annotations

from datetime import datetime

from ib_async import Order, OrderStatus, Trade

from .common import TIME_FORM, TimeTextError, gatewayTime

IMMEDIATE = frozenset({"IOC", "FOK"})
NOT_VALIDATED = 321  # "error validating request"
REJECTED = 201
CANCELLED = 202  # the gateway's error for an order it cancels by itself, with the reason


def _tif(trade: Trade) -> str:
    return (trade.order.tif or "DAY").upper()


def _readTime(text: str) -> datetime | None:
    try:
        return gatewayTime(text)
    except TimeTextError:
        return None


class TimingMixin:
    """Activation of orders in their market's hours and their end by time in force."""

    def _initState(self) -> None:
        super()._initState()
        self._dayEnds: dict[int, datetime] = {}  # permId -> when a DAY order ends
        self._tillDates: dict[int, datetime] = {}  # permId -> when a GTD order ends
        self._afterTimes: dict[int, datetime] = {}  # permId -> when an order may begin to work

    def _noteTimeInForce(self, trade: Trade) -> None:
        """A DAY order's end (fixed when it is placed, kept through changes), a GTD order's
        and a good-after time (as the order now reads)."""
        permId, order = trade.order.permId, trade.order
        if _tif(trade) == "DAY" and not self._inAuction(trade):
            if permId not in self._dayEnds:
                self._dayEnds[permId] = self.market.sessionEnd(
                    trade.contract, bool(order.outsideRth)
                )
        else:
            self._dayEnds.pop(permId, None)
        for times, text, kept in (
            (self._tillDates, order.goodTillDate, _tif(trade) == "GTD"),
            (self._afterTimes, order.goodAfterTime, True),
        ):
            when = _readTime(text) if kept and (text or "").strip() else None
            if when is None:
                times.pop(permId, None)
            else:
                times[permId] = when

    def _timeRefusal(self, order: Order) -> tuple:
        """(error code, reason) a gateway refuses an order's times with; () when it takes them."""
        tif = (order.tif or "").upper()
        if tif == "GTD" and not (order.goodTillDate or "").strip():
            return (
                NOT_VALIDATED,
                "Error validating request: a GTD order needs its good-till date (goodTillDate)",
            )
        for name, text, wanted in (
            ("good-till date", order.goodTillDate, tif == "GTD"),
            ("good-after time", order.goodAfterTime, True),
        ):
            if not wanted or not (text or "").strip():
                continue
            try:
                when = gatewayTime(text)
            except TimeTextError as error:
                what = (
                    f"the time zone {str(error)!r} of its {name} is not known"
                    if error.part == "zone"
                    else f"its {name} {text!r} is not of the form {TIME_FORM}"
                )
                return NOT_VALIDATED, f"Error validating request: {what}"
            if name == "good-till date" and when <= self.clock.now():
                return REJECTED, f"Order rejected - reason: its good-till date {text} has passed"
        return ()

    def _tradableNow(self, trade: Trade) -> bool:
        return self.market.tradable(trade.contract, bool(trade.order.outsideRth))

    def _waitsFor(self, trade: Trade) -> str:
        """Why a transmitted order free of its parent does not work yet ("" when it may)."""
        if not self._tradableNow(trade):
            return "waits for its market to open"
        after = self._afterTimes.get(trade.order.permId)
        if after is not None and self.clock.now() < after:
            return "waits for its good-after time"
        if self._waitsForOpening(trade):
            return "waits for the opening auction"
        return ""

    def _activate(self, trade: Trade, work: bool = True) -> None:
        """A transmitted order free of its parent goes to work: it waits PreSubmitted while it
        may not work yet, else it works (an IOC or FOK order once, its rest cancelled); with
        `work` false it is Submitted alone, and works when the open orders are next worked."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return  # its group or its parent ended it first
        immediate = _tif(trade) in IMMEDIATE
        why = self._waitsFor(trade)
        if why:
            if immediate and not self._tradableNow(trade):
                self._endOrder(trade, f"{_tif(trade)} order: the market is closed")
            elif trade.orderStatus.status != OrderStatus.PreSubmitted:
                self._status(trade, OrderStatus.PreSubmitted, why)
            return
        self._status(trade, OrderStatus.Submitted)
        if not work:
            return
        self._work(trade)
        if immediate and trade.orderStatus.status not in OrderStatus.DoneStates:
            self._endOrder(trade, f"{_tif(trade)} order: the rest did not fill at once")

    def _timeIsUp(self, trade: Trade) -> tuple[str, int]:
        """(why, the gateway's error code or 0 for none) a working order ends now; ("", 0)
        while it works on."""
        if self.market.expired(trade.contract):
            return "the option has expired", 0
        now = self.clock.now()
        end = self._dayEnds.get(trade.order.permId)
        if end is not None and now >= end:
            return "a DAY order ends at the close", 0
        till = self._tillDates.get(trade.order.permId)
        if till is not None and now >= till:
            return f"its good-till date {trade.order.goodTillDate} has come", CANCELLED
        return "", 0

    def _endOrder(self, trade: Trade, reason: str, code: int = 0) -> None:
        """The gateway ends a working order by itself (its time is up, its group or its parent
        ended it): cancelled, with what filled kept; with `code`, its error says why first."""
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        if code:
            self._endWithError(trade, code, f"Order Canceled - reason: {reason}")
            return
        trade.orderStatus.remaining = 0.0
        self._status(trade, OrderStatus.Cancelled, reason)
        trade.cancelledEvent.emit(trade)
        self._afterEnd(trade)
