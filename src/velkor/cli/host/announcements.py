"""What the host announces once it has digested a broker event: listeners hear the host's own view
(a quote entry brought up to date, an account value that changed), so none of them walks the
host's tables to find what changed or repeats the host's filters.

    host.announcements.entryUpdated += onEntry      # onEntry(entry), after each update it takes
    host.announcements.accountValueChanged += onValue   # onValue(tag, value)
    host.announcements.entryUpdated -= onEntry
"""

from __future__ import annotations

from loguru import logger


class Announcement:
    """One kind of news. Listeners are plain callables, told at once and in the order they joined;
    one that fails is logged and the rest are still told, so a listener never stops the host's
    digest half-way through a broker batch."""

    __slots__ = ("name", "_listeners")

    def __init__(self, name: str):
        self.name = name
        # Replaced, never changed in place: a listener may join or leave while the news is told.
        self._listeners: tuple = ()

    def __iadd__(self, listener) -> Announcement:
        self._listeners += (listener,)
        return self

    def __isub__(self, listener) -> Announcement:
        """Removes the listener's latest joining; one that never joined is no error."""
        listeners = list(self._listeners)
        for place in range(len(listeners) - 1, -1, -1):
            if listeners[place] == listener:
                del listeners[place]
                break
        self._listeners = tuple(listeners)
        return self

    def __call__(self, *news) -> None:
        for listener in self._listeners:
            try:
                listener(*news)
            except Exception:
                logger.exception("A listener of the host's {} failed", self.name)


class HostAnnouncements:
    """The host's news, each told at the one place where the host digests it."""

    __slots__ = ("entryUpdated", "accountValueChanged")

    def __init__(self):
        # (entry): a quote entry of the table took a broker update; its statistics and bars are
        # current. Once per entry per broker batch, for the entries the table holds.
        self.entryUpdated = Announcement("entryUpdated")
        # (tag, value): an account value the broker reports and the host keeps (a number, in the
        # account's currency) differs from the one it held.
        self.accountValueChanged = Announcement("accountValueChanged")


def repeats(held, value) -> bool:
    """Whether `value` repeats `held`, the value last kept or told (None: nothing held yet): equal,
    or both NaN, since a value still not arrived has not changed; tuples value by value. The one
    change filter of the host and its listeners, so a repeated broker value is told once."""
    if held is None:
        return False
    if isinstance(held, tuple) and isinstance(value, tuple):
        return len(held) == len(value) and all(map(_same, held, value))
    return _same(held, value)


def _same(a, b) -> bool:
    return a == b or (a != a and b != b)


class BrokerNews:
    """The broker client's events as the host hands them on (the broker port's `errorEvent`, ...):
    each an event of the host's own, which the client's event of that name tells, so that a
    listener joins, leaves and awaits it as it would the client's, and what holds it holds its
    listeners, never the client or the client's own listeners. Told after the client's own."""

    NAMES = (
        *("accountSummaryEvent", "accountValueEvent", "cancelOrderEvent", "commissionReportEvent"),
        *("connectedEvent", "disconnectedEvent", "errorEvent", "execDetailsEvent"),
        *("newOrderEvent", "openOrderEvent", "orderModifyEvent", "orderStatusEvent"),
        *("pendingTickersEvent", "pnlEvent", "pnlSingleEvent", "positionEvent"),
        "updatePortfolioEvent",
    )
    __slots__ = NAMES

    def __init__(self, client):
        from eventkit import Event

        for name in self.NAMES:
            relay = Event(name)
            told = getattr(client, name, None)
            if told is not None:
                told.connect(relay.emit, keep_ref=True)
            setattr(self, name, relay)
