"""Order event times on the host's clock, in New York time.

The broker client stamps each entry of a trade's event log (placed, submitted, changed,
cancelled, filled) with this machine's clock in UTC at the moment it receives it: a status
message carries no time of its own on the wire. The host stamps each new entry again as its event
arrives: a fill with the gateway's own time of the execution, every other event with the host's
clock (the simulated market's, or the wall clock of a real gateway) at its receipt, both in New
York time. The in-process broker already stamps its events by the host's clock: they only change
zone. An entry never reads before the one logged ahead of it.
"""

from __future__ import annotations

from datetime import datetime, UTC

from ...sessions import EASTERN

# The broker client's order events, each told the trade whose log grew (a fill's also the fill).
ORDER_EVENTS = (
    "newOrderEvent",
    "orderModifyEvent",
    "cancelOrderEvent",
    "openOrderEvent",
    "orderStatusEvent",
    "execDetailsEvent",
)


class EventTimes:
    """Stamps the event log entries of the trades `ib` reports by the clock of `host`."""

    def __init__(self, ib, host):
        self.ib = ib
        self.host = host
        for name in ORDER_EVENTS:
            getattr(ib, name).connect(self.stamp)

    def stamp(self, trade, *_event) -> None:
        earlier = None  # an entry never reads before the one logged ahead of it
        for entry in trade.log:
            when = entry.time
            if not isinstance(when, datetime):
                continue
            if when.tzinfo is not EASTERN:
                when = self._eventTime(trade, entry)
                if earlier is not None and when < earlier:
                    when = earlier
                entry.time = when
            earlier = when

    def _eventTime(self, trade, entry) -> datetime:
        executed = self._executionTime(trade, entry)
        if executed is not None:
            return executed.astimezone(EASTERN)
        if (
            getattr(self.host._broker, "clock", None) is not None
        ):  # stamped by the host's clock already
            when = entry.time
            return (when if when.tzinfo else when.replace(tzinfo=UTC)).astimezone(EASTERN)
        return self.host.clockNow()  # received just now: the host's clock reads its moment

    @staticmethod
    def _executionTime(trade, entry) -> datetime | None:
        """The gateway's time of the fill an entry tells of: the client stamps a fill's entry
        and the fill with the same time."""
        if not str(entry.message).startswith("Fill"):
            return None
        for fill in trade.fills:
            executed = getattr(fill.execution, "time", None)
            if fill.time == entry.time and isinstance(executed, datetime):
                return executed if executed.tzinfo else executed.replace(tzinfo=UTC)
        return None
