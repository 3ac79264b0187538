"""A client's message rate and its request ids, kept as a gateway keeps them.

A gateway takes so many messages a second from a client: `MAX_MESSAGES_PER_SECOND` on average,
in bursts of up to `MESSAGE_BURST` (what arrives bunched after a pause, or read late by a busy
gateway, is not refused for it: the client library's own pacing, 45 a second, never meets the
bound). Past it each further message is refused with error 100 under its id and is not served;
a client that keeps on (more than `MAX_REFUSED_MESSAGES` refused before it has calmed down to a
full burst again) is disconnected. Each is read at use; a rate of 0 takes every message (the
suite's clients, which pace nothing, are served so).

A request that opens something under an id (a quote line, a depth book, a history, a P&L, a
summary, contract details) must carry a whole number from 0 to 2,147,483,647 (else error 321),
and an id that is live for one kind of request (a subscription that has not been cancelled) is
refused for another (error 322, "Duplicate ticker id", as for an id live for the same kind): one
id names one thing.
"""

from __future__ import annotations

import time

MAX_MESSAGES_PER_SECOND = 50
MESSAGE_BURST = 100
MAX_REFUSED_MESSAGES = 100
RATE_EXCEEDED = 100
DUPLICATE_ID = 322
NOT_VALIDATED = 321
LARGEST_ID = 2**31 - 1

# The requests that open something under their id, by kind (the message id -> the kind and the
# index of the id's field).
OPENING = {
    1: ("market data", 2),
    10: ("market depth", 2),
    20: ("historical data", 1),
    9: ("contract details", 2),
    92: ("P&L", 1),
    94: ("P&L single", 1),
    62: ("account summary", 2),
    76: ("account updates", 2),
    87: ("head time stamp", 1),
    54: ("option calculation", 2),
    55: ("option calculation", 2),
    52: ("fundamental data", 2),
    78: ("option parameters", 1),
    81: ("matching symbols", 1),
    7: ("executions", 2),
}


class MessageRate:
    """One client's allowance of messages (a bucket refilled at the rate, as deep as a burst),
    and what was refused of them since it was last full."""

    def __init__(self):
        self._tokens: float | None = None  # full at the first message
        self._at = 0.0
        self._refused = 0

    def admit(self) -> str:
        """ "" for a message taken; "refused" past the rate; "dropped" when the client keeps
        on past it."""
        rate, burst = MAX_MESSAGES_PER_SECOND, max(MESSAGE_BURST, 1)
        if not rate:
            return ""
        now = time.monotonic()
        tokens = burst if self._tokens is None else self._tokens + (now - self._at) * rate
        tokens = min(tokens, float(burst))
        self._at = now
        if tokens >= burst - 1:
            self._refused = 0  # calmed down: what it was refused before is forgiven
        if tokens >= 1:
            self._tokens = tokens - 1
            return ""
        self._tokens = tokens
        self._refused += 1
        return "dropped" if self._refused > MAX_REFUSED_MESSAGES else "refused"


def rateText() -> str:
    return (
        "Max rate of messages per second has been exceeded: "
        f"max={MAX_MESSAGES_PER_SECOND} (in bursts of {MESSAGE_BURST})"
    )


def idRefusal(msgId: int, reqId: int | None, live: dict[int, str]) -> tuple[int, str] | None:
    """(error code, text) a request that opens something under `reqId` is refused with, None
    when it is taken; `live` is the client's ids live now, with their kinds."""
    opening = OPENING.get(msgId)
    if opening is None:
        return None
    kind = opening[0]
    if reqId is None or not 0 <= reqId <= LARGEST_ID:
        return (
            NOT_VALIDATED,
            f"Error validating request: the request id of {kind} must be a whole number from 0 "
            f"to {LARGEST_ID:,}",
        )
    other = live.get(reqId)
    if other is not None and other != kind:
        return (
            DUPLICATE_ID,
            f"Error processing request: Duplicate ticker id {reqId}: it is live for {other}",
        )
    return None
