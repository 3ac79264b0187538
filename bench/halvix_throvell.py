"""Throvell.guard() against the same rate limiter written in plain Python (the lock taken with
acquire and release, the cheapest form), on a window that never fills (the path every guarded
request takes). The two run in alternate rounds, best round of each, and admit the same calls.
Printed as guards per second and the ratio ours / Python (above 1: ours is faster; target 1).
    .venv/bin/python bench/halvix_throvell.py [guards]
"""

import asyncio
import collections
import dataclasses
import time

from harness import arguments

from halvix.throvell import Throvell

TARGET = 1.0


@dataclasses.dataclass
class PyThrovell:
    rate: int = 120
    bucket_seconds: int = 60
    updated: float = dataclasses.field(default_factory=time.monotonic)

    def __post_init__(self):
        self._timestamps = collections.deque(maxlen=self.rate)
        self._lock = asyncio.Lock()

    async def guard(self):
        waited = False
        while True:
            await self._lock.acquire()
            try:
                now = time.monotonic()
                while self._timestamps and now - self._timestamps[0] >= self.bucket_seconds:
                    self._timestamps.popleft()
                if len(self._timestamps) < self.rate:
                    self._timestamps.append(now)
                    return waited
                sleep_for = max(0.0, self.bucket_seconds - (now - self._timestamps[0]))
            finally:
                self._lock.release()
            if sleep_for > 0:
                waited = True
                await asyncio.sleep(sleep_for)
            else:
                await asyncio.sleep(0)


async def measure(limiter, calls):
    start = time.perf_counter()
    for _ in range(calls):
        if await limiter.guard():
            raise AssertionError("a window that never fills made a caller wait")
    rate = calls / (time.perf_counter() - start)
    assert len(limiter._timestamps) == calls  # every call admitted and recorded
    return rate


async def run(calls, rounds=9):
    best_ours = best_peer = 0.0
    for _ in range(rounds):
        best_ours = max(
            best_ours, await measure(Throvell(rate=calls * 2, bucket_seconds=3600), calls)
        )
        best_peer = max(
            best_peer, await measure(PyThrovell(rate=calls * 2, bucket_seconds=3600), calls)
        )
    return best_ours, best_peer


def main():
    calls = arguments.only(__doc__, "calls", 100_000, "awaits of guard() a round")
    ours, peer = asyncio.run(run(calls))
    verdict = "met" if ours / peer >= TARGET else "NOT MET"
    print(
        f"await guard()   Throvell {ours:12,.0f}/s   Python {peer:12,.0f}/s   x{ours / peer:.2f}"
        f"   target >= {TARGET}: {verdict}"
    )


if __name__ == "__main__":
    main()
