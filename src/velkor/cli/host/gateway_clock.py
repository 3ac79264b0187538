"""The clock of a broker gateway reached over the wire, as the host's "now".

A gateway reports its time in whole seconds (`reqCurrentTime`). One whose time lies within
`CLOCK_SKEW` of this machine's runs on wall time, and the host follows the wall clock. One that
lies further off runs a simulated clock of its own (the simulated gateway started at another
moment): the host then reads that clock at connecting and, in the background, every
`FOLLOW_INTERVAL` seconds, and "now" is the time last read. No command line waits for a reading:
a request behind the client library's pacing can take seconds.
"""

from __future__ import annotations

import asyncio
import time
from datetime import datetime

# Seconds between a gateway's time and this machine's beyond which the gateway is taken to run a
# simulated clock of its own (5 minutes; machine clocks agree far closer than that).
CLOCK_SKEW = 300.0
# Seconds a clock reading may take before the host keeps its last reading.
SYNC_TIMEOUT = 5.0
# Seconds between the terminal's readings of a gateway's own clock between lines.
FOLLOW_INTERVAL = 1.0


class GatewayClock:
    """Reads a gateway's time; `now()` answers it (or wall time for a gateway on wall time)."""

    def __init__(self, ib):
        self.ib = ib
        self.simulated: float | None = None  # the gateway's time last read, when it is its own

    async def sync(self, bound: float | None = None) -> None:
        """Reads the gateway's time; a gateway that does not answer within `bound` seconds
        (default SYNC_TIMEOUT) leaves the last reading."""
        try:
            answer = await asyncio.wait_for(
                self.ib.reqCurrentTimeAsync(), SYNC_TIMEOUT if bound is None else bound
            )
        except (TimeoutError, ConnectionError):
            return
        seconds = answer.timestamp()
        self.simulated = None if abs(seconds - time.time()) <= CLOCK_SKEW else seconds

    def now(self) -> datetime:
        from ...sessions import EASTERN

        return datetime.fromtimestamp(
            self.simulated if self.simulated is not None else time.time(), EASTERN
        )
