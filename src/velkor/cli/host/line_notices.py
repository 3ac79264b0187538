"""What the market-data lines say: the quotes a burst of refusals left without a line, in one line
once the burst has passed, and the client library's own line for each refusal kept out."""

from __future__ import annotations

import asyncio
import logging
import re
import weakref

from loguru import logger
from velkor.helpers import boundSetting

from .line_feeds import shortList

# The lines' settings (`velkor.cli.host.lines`), read at each use.
_SETTINGS = "velkor.cli.host.lines"
# The gateway's error for a market-data line past its cap.
NO_LINE_LEFT = 101
# Seconds what a burst of refusals left without a line is gathered before it is said, in one line.
_SAY_GATHERED = 0.2


def capText(said: str = "") -> str:
    """Why a quote has no line: the cap, as the gateway said it (`said`) and as this terminal
    counts it."""
    lines = boundSetting(_SETTINGS, "MARKET_DATA_LINES")
    if said:
        return f"the gateway has no market-data line left ({said}; MARKET_DATA_LINES: {lines})"
    return f"this terminal holds every market-data line of the account (MARKET_DATA_LINES: {lines})"


class LineNotices:
    """Gathers what became of quotes without a line ("waiting", "snapshot", "unasked") and says it
    once a burst of refusals has passed."""

    def __init__(self):
        self._toSay: list[tuple[str, str]] = []  # (quote, what became of it)
        self._gatewaySaid = ""  # the gateway's words for the last of them
        self._sayLater: asyncio.Handle | None = None
        self._lastNoted = 0.0  # loop time of the latest note

    def say(self, name: str, became: str, said: str = "") -> None:
        """Notes what became of a quote without a line (`said`: what the gateway said)."""
        self._toSay.append((name, became))
        if said:
            self._gatewaySaid = f"{said}, error {NO_LINE_LEFT}"
        loop = asyncio.get_running_loop()
        self._lastNoted = loop.time()
        if self._sayLater is None:  # one wait a burst, however many it notes
            self._sayLater = loop.call_later(_SAY_GATHERED, self._sayNow)

    def _sayNow(self) -> None:
        loop = asyncio.get_running_loop()
        left = self._lastNoted + _SAY_GATHERED - loop.time()
        if left > 0:  # noted again meanwhile: the burst goes on
            self._sayLater = loop.call_later(left, self._sayNow)
            return
        self._sayLater = None
        said, self._toSay = self._toSay, []
        kinds: dict[str, list[str]] = {}
        for name, became in said:
            kinds.setdefault(became, []).append(name)
        cap, self._gatewaySaid = capText(self._gatewaySaid), ""
        if waiting := kinds.get("waiting"):
            logger.warning(
                "No live quote for {}: {}; a snapshot stands in, live once a line frees",
                shortList(waiting),
                cap,
            )
        if snapshot := kinds.get("snapshot"):
            logger.warning(
                "No live quote for {}: {}; a snapshot stands in", shortList(snapshot), cap
            )
        if unasked := kinds.get("unasked"):
            lines = boundSetting(_SETTINGS, "MARKET_DATA_LINES")
            kept = boundSetting(_SETTINGS, "TRADER_LINES", most=lines)
            logger.info(
                "{} quote{} not asked for by the trader wait for a market-data line (this "
                "terminal keeps {} of MARKET_DATA_LINES: {} for what the trader asks, "
                "TRADER_LINES); a snapshot stands in until one frees",
                len(unasked),
                "" if len(unasked) == 1 else "s",
                kept,
                lines,
            )


class SaidHere(logging.Filter):
    """Keeps the broker client's own log line for a market-data line refused past the cap (one a
    request) out of the terminal's log: the lines say those themselves, once for a burst."""

    instances: weakref.WeakSet = weakref.WeakSet()
    _REFUSED = re.compile(rf"^Error {NO_LINE_LEFT}, reqId (\d+):")

    def filter(self, record: logging.LogRecord) -> bool:
        found = self._REFUSED.match(str(record.msg))
        if found is None:
            return True
        reqId = int(found[1])
        return not any(lines.refusalSaid(reqId) for lines in self.instances)


logging.getLogger("ib_async.wrapper").addFilter(SaidHere())
