"""Tessilor reads against the same class written in Python, a plain dict and diskcache alone,
side by side; and `await locked(key)` on a free key against the Python class. Ratios above 1:
Tessilor is faster.
    .venv/bin/python bench/storage_tessilor.py [reads]
"""

import asyncio
import dataclasses
import os
import shutil
import sys
import tempfile
import time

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


def per_second(read, keys):
    start = time.perf_counter()
    for key in keys:
        read(key)
    return len(keys) / (time.perf_counter() - start)


def best(read, keys, rounds=5):
    return max(per_second(read, keys) for _ in range(rounds))


async def locked_per_second(cache, keys):
    start = time.perf_counter()
    for key in keys:
        await cache.locked(key)
    return len(keys) / (time.perf_counter() - start)


async def best_locked(cache, keys, rounds=5):
    return max([await locked_per_second(cache, keys) for _ in range(rounds)])


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        cache = Tessilor("bench", work + "/")
        plain = {}
        for i in range(1000):
            cache[("AAPL", i)] = plain[("AAPL", i)] = {"conId": i, "tick": 0.01}
        peer = PyTessilor("bench", work + "/")  # loads the same directory
        disk = diskcache.Cache(work + "/bench")  # the same directory, read directly
        keys = [("AAPL", i % 1000) for i in range(reads)]

        ours = best(cache.__getitem__, keys)
        peer_item = best(peer.__getitem__, keys)
        ours_get = best(cache.get, keys)
        peer_get = best(peer.get, keys)
        ours_sub = best(lambda k: cache[k], keys)
        peer_sub = best(lambda k: peer[k], keys)
        mapping = best(plain.__getitem__, keys)
        direct = per_second(disk.__getitem__, keys[: reads // 10])
        ours_locked = asyncio.run(best_locked(cache, keys[: reads // 3]))
        peer_locked = asyncio.run(best_locked(peer, keys[: reads // 3]))
        print(
            f"Tessilor.__getitem__ {ours:14,.0f}/s   Python class {peer_item:14,.0f}/s   x{ours / peer_item:.2f}"
        )
        print(
            f"Tessilor[key]        {ours_sub:14,.0f}/s   Python class {peer_sub:14,.0f}/s   x{ours_sub / peer_sub:.2f}"
        )
        print(
            f"Tessilor.get         {ours_get:14,.0f}/s   Python class {peer_get:14,.0f}/s   x{ours_get / peer_get:.2f}"
        )
        print(
            f"await locked(key)    {ours_locked:14,.0f}/s   Python class {peer_locked:14,.0f}/s"
            f"   x{ours_locked / peer_locked:.2f}  (key free)"
        )
        print(
            f"plain dict           {mapping:14,.0f}/s   Tessilor reads at x{ours / mapping:.2f} of a dict"
        )
        print(
            f"diskcache alone      {direct:14,.0f}/s   Tessilor reads x{ours / direct:.1f} faster"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
