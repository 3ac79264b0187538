"""Tessilor reads and writes as callers write them, `cache[key]`, `cache.get(key)` and
`cache[key] = value` in a plain loop, and `await cache.locked(key)` on a free key, against two
peers in Python over the same directory: the same class (a dataclass with the same fields) and
the plainest memory dict in front of a diskcache; a plain dict and diskcache alone for scale.
The sides run in alternate rounds, best round of each, and read equal values. Ratios above 1:
Tessilor is faster. Targets: reads and writes >= 1; `locked`, an empty-bodied coroutine, >= 1/1.5.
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
    """The peer: Tessilor's reads, writes and key locks as a Python dataclass."""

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

    def __setitem__(self, who, what):
        self.cacheMem[who] = what
        self.cacheDisk[who] = what

    async def locked(self, key):
        if key in self.events:
            await self.events[key].wait()


class DictOverFiles:
    """The plainest peer: a memory dict in front of the same disk cache, written through."""

    def __init__(self, directory):
        self.disk = diskcache.Cache(directory)
        self.mem = {key: self.disk[key] for key in self.disk.iterkeys()}

    def __getitem__(self, key):
        return self.mem[key]

    def get(self, key, default=None):
        return self.mem.get(key, default)

    def __setitem__(self, key, value):
        self.mem[key] = value
        self.disk[key] = value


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


def writes(cache, items):
    """`cache[key] = value` for every pair; the writes per second and the last value read back."""
    start = time.perf_counter()
    for key, value in items:
        cache[key] = value
    rate = len(items) / (time.perf_counter() - start)
    return rate, cache[items[-1][0]]


async def lockeds(cache, keys):
    start = time.perf_counter()
    for key in keys:
        await cache.locked(key)
    return len(keys) / (time.perf_counter() - start), None


def alternate(measure, sides, keys, rounds=7):
    """Best rate of each side over alternate rounds; all must read the same values."""
    best = [0.0] * len(sides)
    for _ in range(rounds):
        answers = []
        for i, side in enumerate(sides):
            rate, answer = measure(side, keys)
            best[i] = max(best[i], rate)
            answers.append(answer)
        assert all(answer == answers[0] for answer in answers), answers
    return best


def line(label, ours, peer, plain=None, target=READ_TARGET):
    """One row; the ratio judged is against the faster peer."""
    ratio = ours / max(peer, plain or peer)
    verdict = "met" if ratio >= target else "NOT MET"
    text = f"{label:<20} {ours:14,.0f}/s   Python class {peer:14,.0f}/s x{ours / peer:.2f}"
    if plain:
        text += f"   dict over files {plain:14,.0f}/s x{ours / plain:.2f}"
    print(f"{text}   target >= {target:.2f}: {verdict}")
    if verdict != "met":
        print(f"NOT MET: {label} at x{ratio:.2f} of the faster peer, target >= {target:.2f}")


def main():
    reads = arguments.only(__doc__, "reads", 300_000, "reads a round")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        cache = Tessilor("bench", work + "/")
        plain = {}
        for i in range(1000):
            cache[("AAPL", i)] = plain[("AAPL", i)] = {"conId": i, "tick": 0.01}
        peer = PyTessilor("bench", work + "/")  # loads the same directory
        plainest = DictOverFiles(work + "/bench")
        disk = diskcache.Cache(work + "/bench")  # the same directory, read directly
        keys = [("AAPL", i % 1000) for i in range(reads)]
        changes = [
            (("AAPL", i % 1000), {"conId": i, "tick": 0.05}) for i in range(max(1, reads // 150))
        ]
        sides = (cache, peer, plainest)

        ours_sub, peer_sub, plain_sub = alternate(subscripts, sides, keys)
        ours_get, peer_get, plain_get = alternate(gets, sides, keys)
        # diskcache alone writing the same pairs is the floor: every side's write is one of its writes.
        ours_write, peer_write, plain_write, floor_write = alternate(
            writes, (*sides, disk), changes, rounds=5
        )
        ours_locked, peer_locked = alternate(
            lambda c, k: asyncio.run(lockeds(c, k)), sides[:2], keys[: max(1, reads // 3)]
        )
        assert dict(Tessilor("bench", work + "/").items()) == peer.cacheMem == plainest.mem
        mapping, _ = max(subscripts(plain, keys) for _ in range(5))
        start = time.perf_counter()
        direct_reads = max(1, reads // 10)
        for key in keys[:direct_reads]:
            disk[key]
        direct = direct_reads / (time.perf_counter() - start)
        line("Tessilor[key]", ours_sub, peer_sub, plain_sub)
        line("Tessilor.get(key)", ours_get, peer_get, plain_get)
        line("Tessilor[key] = v", ours_write, peer_write, plain_write)
        print(
            f"diskcache alone write {floor_write:13,.0f}/s   the floor: Tessilor's write at"
            f" x{ours_write / floor_write:.2f} of it, the Python class x{peer_write / floor_write:.2f},"
            f" dict over files x{plain_write / floor_write:.2f}"
        )
        line("await locked(key)", ours_locked, peer_locked, target=LOCKED_TARGET)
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
