"""Tessilor reads as callers write them, `cache[key]` and `cache.get(key)` in a plain loop, and
`await cache.locked(key)` on a free key, against the same class written in Python (a dataclass
with the same fields, loading the same directory); a plain dict and diskcache alone for scale.
The two sides run in alternate rounds, best round of each, and read equal values. Ratios above
1: Tessilor is faster. Targets: reads >= 1; `locked`, an empty-bodied coroutine, >= 1/1.5.
    .venv/bin/python bench/storage_tessilor.py [reads]
"""

import asyncio
import dataclasses
import os
import shutil
import tempfile
import time

from harness import arguments

import diskcache

from halvix.tessilor import Tessilor


@dataclasses.dataclass
class PyTessilor:
    """The peer: Tessilor's reads and key locks as a Python dataclass."""

    cacheName: str
    cachePrefix: str = ""
    cacheMem: dict = dataclasses.field(init=False)
    cacheDisk: object = dataclasses.field(init=False, repr=False, compare=False)
    events: dict = dataclasses.field(default_factory=dict)

    def __post_init__(self):
        self.cacheName = self.cacheName.replace(" ", "-")
        self.cacheDisk = diskcache.Cache((self.cachePrefix or "./cache-") + self.cacheName)
        self.cacheMem = {key: self.cacheDisk[key] for key in self.cacheDisk.iterkeys()}

    def __getitem__(self, who):
        return self.cacheMem[who]

    def get(self, who, default=None):
        return self.cacheMem.get(who, default)

    async def locked(self, key):
        if key in self.events:
            await self.events[key].wait()


READ_TARGET = 1.0
LOCKED_TARGET = 1 / 1.5


def subscripts(cache, keys):
    """`cache[key]` for every key, as code reads it; the reads per second and the last value."""
    start = time.perf_counter()
    for key in keys:
        value = cache[key]
    return len(keys) / (time.perf_counter() - start), value


def gets(cache, keys):
    start = time.perf_counter()
    for key in keys:
        value = cache.get(key)
    return len(keys) / (time.perf_counter() - start), value


async def lockeds(cache, keys):
    start = time.perf_counter()
    for key in keys:
        await cache.locked(key)
    return len(keys) / (time.perf_counter() - start), None


def alternate(measure, ours, peer, keys, rounds=7):
    """Best rate of each side over alternate rounds; the two must read the same values."""
    best_ours = best_peer = 0.0
    for _ in range(rounds):
        rate, mine = measure(ours, keys)
        best_ours = max(best_ours, rate)
        rate, theirs = measure(peer, keys)
        best_peer = max(best_peer, rate)
        assert mine == theirs, (mine, theirs)
    return best_ours, best_peer


def line(label, ours, peer, target):
    verdict = "met" if ours / peer >= target else "NOT MET"
    print(
        f"{label:<20} {ours:14,.0f}/s   Python class {peer:14,.0f}/s   x{ours / peer:.2f}"
        f"   target >= {target:.2f}: {verdict}"
    )


def main():
    reads = arguments.only(__doc__, "reads", 300_000, "reads a round")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        cache = Tessilor("bench", work + "/")
        plain = {}
        for i in range(1000):
            cache[("AAPL", i)] = plain[("AAPL", i)] = {"conId": i, "tick": 0.01}
        peer = PyTessilor("bench", work + "/")  # loads the same directory
        disk = diskcache.Cache(work + "/bench")  # the same directory, read directly
        keys = [("AAPL", i % 1000) for i in range(reads)]

        ours_sub, peer_sub = alternate(subscripts, cache, peer, keys)
        ours_get, peer_get = alternate(gets, cache, peer, keys)
        ours_locked, peer_locked = alternate(
            lambda c, k: asyncio.run(lockeds(c, k)), cache, peer, keys[: max(1, reads // 3)]
        )
        mapping, _ = max(subscripts(plain, keys) for _ in range(5))
        start = time.perf_counter()
        direct_reads = max(1, reads // 10)
        for key in keys[:direct_reads]:
            disk[key]
        direct = direct_reads / (time.perf_counter() - start)
        line("Tessilor[key]", ours_sub, peer_sub, READ_TARGET)
        line("Tessilor.get(key)", ours_get, peer_get, READ_TARGET)
        line("await locked(key)", ours_locked, peer_locked, LOCKED_TARGET)
        print(
            f"plain dict[key]      {mapping:14,.0f}/s   Tessilor[key] at x{ours_sub / mapping:.2f} of a dict"
        )
        print(
            f"diskcache alone      {direct:14,.0f}/s   Tessilor[key] x{ours_sub / direct:.1f} faster"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
