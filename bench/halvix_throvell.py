"""Throvell.guard() against the same rate limiter written in Python, on a window that never
fills (the path every guarded request takes). Printed as guards per second and the ratio
ours / Python (above 1: ours is faster).
    .venv/bin/python bench/halvix_throvell.py [guards]
"""

import asyncio
import collections
import dataclasses
import sys
import time

from halvix.throvell import Throvell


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
            async with self._lock:
                now = time.monotonic()
                while self._timestamps and now - self._timestamps[0] >= self.bucket_seconds:
                    self._timestamps.popleft()
                if len(self._timestamps) < self.rate:
                    self._timestamps.append(now)
                    return waited
                sleep_for = max(0.0, self.bucket_seconds - (now - self._timestamps[0]))
            if sleep_for > 0:
                waited = True
                await asyncio.sleep(sleep_for)
            else:
                await asyncio.sleep(0)


async def measure(limiter, calls):
    start = time.perf_counter()
    for _ in range(calls):
        await limiter.guard()
    return calls / (time.perf_counter() - start)


async def run(calls, rounds=5):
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
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    ours, peer = asyncio.run(run(calls))
    print(f"await guard()   Throvell {ours:12,.0f}/s   Python {peer:12,.0f}/s   x{ours / peer:.2f}")


if __name__ == "__main__":
    main()
