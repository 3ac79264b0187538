"""The gateway's pacing of historical data: a client that asks for more than `HISTORY_REQUESTS`
histories within `HISTORY_WINDOW` seconds (of real time) is refused with error 162, as a gateway
refuses a pacing violation.

Settings (module attributes, read at use): `HISTORY_REQUESTS` (600) and `HISTORY_WINDOW` (600 s):
ten times the rate a real gateway allows, so that no session of the terminal reaches it.
"""

from __future__ import annotations

import collections
import time

from .checks import Refusal

HISTORY_REQUESTS = 600
HISTORY_WINDOW = 600.0
PACING_VIOLATION = Refusal(
    162, "Historical Market Data Service error message:Historical data request pacing violation"
)


class Pace:
    """One client's recent history requests."""

    def __init__(self):
        self._times: collections.deque[float] = collections.deque()

    def refusal(self) -> Refusal | None:
        """Counts a request; the pacing violation when it is one too many."""
        now = time.monotonic()
        while self._times and now - self._times[0] >= HISTORY_WINDOW:
            self._times.popleft()
        if len(self._times) >= HISTORY_REQUESTS:
            return PACING_VIOLATION
        self._times.append(now)
        return None
