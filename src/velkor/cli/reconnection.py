"""Keeping the broker connection: after a dropped connection the terminal connects again.

The loss is said once, naming the gateway; an attempt follows at once and then one every
`RECONNECT_DELAY` seconds, quietly (the client library's own lines about the closed connection
and each refused attempt stay off the screen); the return is said once. Meanwhile the host is not
connected (the client library says so the moment the connection drops), so a command that needs
the broker is refused at once by the command base, in its own words, and the terminal adds
`notice()`. A typed line waits only for an attempt already under way, at most `RECONNECT_WAIT`
seconds, never for the gateway to come back: after `reconnect` the next line meets the new
connection, while a gateway that is down costs a line nothing.
"""

from __future__ import annotations

import asyncio
import logging
import re
from collections.abc import Callable

from loguru import logger
from velkor.helpers import secondsSetting

RECONNECT_DELAY = 2.0  # seconds between attempts to connect again after a dropped connection
RECONNECT_WAIT = 2.0  # seconds a typed line waits for an attempt under way to end


def _reconnectDelay() -> float:
    return secondsSetting(__name__, "RECONNECT_DELAY")


# The client library's line for a connection its gateway closed (the terminal says the loss).
_PEER_CLOSED = "Peer closed connection."
# Its line for a connection lost with an error of the system: the error's text alone, such as
# "[Errno 104] Connection reset by peer" (the terminal says the loss, with the cause in words).
_LOST_WITH_ERROR = re.compile(r"^\[Errno \d+\] (?P<cause>.+)$")


class QuietAttempts(logging.Filter):
    """On the client library's connection logger: its line for a closed or lost connection,
    and every line it writes while an attempt is under way, are not shown (the terminal says the
    loss and the return itself, once). The cause of a loss with an error is kept for the
    terminal's line (`cause`)."""

    def __init__(self) -> None:
        super().__init__()
        self.attempting = False
        self.cause: str | None = None  # of the last loss the library said with an error

    def filter(self, record: logging.LogRecord) -> bool:
        if self.attempting:
            return False
        message = record.getMessage()
        lost = _LOST_WITH_ERROR.match(message)
        if lost is not None:
            self.cause = lost["cause"][:1].lower() + lost["cause"][1:]
            return False
        return message != _PEER_CLOSED


QUIET = QuietAttempts()


class Reconnection:
    """Connects the host's broker client again after its connection dropped, until it is back,
    the host is exiting or `leaving()` says the terminal is."""

    def __init__(self, host, leaving: Callable[[], bool]):
        self.host = host
        self.leaving = leaving
        self.task: asyncio.Task | None = None  # the attempts, until connected
        self.attempt: asyncio.Task | None = None  # the attempt under way, or the last one
        self.address: tuple[str, int] | None = None
        logging.getLogger("ib_async.client").addFilter(QUIET)

    @property
    def active(self) -> bool:
        return self.task is not None and not self.task.done()

    @property
    def gateway(self) -> str:
        address, port = self.address or ("?", "?")
        return f"{address}:{port}"

    def dropped(self) -> None:
        """The connection dropped: says so and starts the attempts (one run of them at a time)."""
        cause, QUIET.cause = QUIET.cause, None  # this loss's, never a later one's
        if self.active:
            return
        delay = _reconnectDelay()
        client = self.host._broker.client
        self.address = (client.host, client.port)
        logger.warning(
            "Disconnected from the broker gateway at {}{}; reconnecting every {:g} s",
            self.gateway,
            "" if cause is None else f" ({cause})",
            delay,
        )
        self.attempt = asyncio.ensure_future(self._attempt())
        self.task = asyncio.ensure_future(self._run(self.attempt))

    def _wanted(self) -> bool:
        return not (self.host.exiting or self.host.connected or self.leaving())

    async def _run(self, attempt: asyncio.Task) -> None:
        while not await attempt:
            await asyncio.sleep(_reconnectDelay())
            attempt = self.attempt = asyncio.ensure_future(self._attempt())
        if self.host.connected and not self.host.exiting:
            logger.info("Connected again to the broker gateway at {}", self.gateway)

    async def _attempt(self) -> bool:
        """One attempt; true when the attempts end (connected, or no longer wanted)."""
        from . import connectGateway

        if not self._wanted():
            return True
        QUIET.attempting = True
        try:
            await connectGateway(self.host._broker, *self.address, self.host.clientId)
        except (TimeoutError, OSError, ConnectionError) as error:
            logger.debug("Reconnecting failed: {}", str(error) or type(error).__name__)
            return False
        finally:
            QUIET.attempting = False
        return True

    async def awaitAttempt(self) -> None:
        """Waits for an attempt under way to end, at most RECONNECT_WAIT seconds."""
        wait = secondsSetting(__name__, "RECONNECT_WAIT")
        attempt = self.attempt
        if attempt is not None and not attempt.done():
            await asyncio.wait({attempt}, timeout=wait)

    def notice(self) -> str | None:
        """The host's own line for a refused command while the connection is being made again.
        A loss the client library knows of before it has told it (the line came between the two)
        is said now, and the attempts start."""
        if self.host.connected or self.host.exiting or self.leaving():
            return None
        if not self.active:
            self.dropped()
        return f"not connected to the broker gateway at {self.gateway}; reconnecting"
