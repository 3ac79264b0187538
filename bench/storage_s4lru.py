"""S4LRU: increment hits and misses per second, and memory per key at 10^6 keys.

The peer is a straightforward Python implementation of the same algorithm (slotted nodes,
a dict index, a Counter, the same SQLite statements through Python's sqlite3), run side by
side in this process.
    .venv/bin/python bench/storage_s4lru.py [keys]
"""

import collections
import gc
import os
import random
import shutil
import sqlite3
import tempfile
import time

from harness import arguments

from halvix.s4lru import S4LRU


class PyNode:
    __slots__ = ("prev", "next", "level", "size", "key")

    def __init__(self, prev, next, level, size, key):
        self.prev, self.next, self.level, self.size, self.key = prev, next, level, size, key


class PyLevel:
    def __init__(self, level):
        self.head = self.tail = None
        self.level, self.size, self.count = level, 0, 0

    def append_tail(self, key, size):
        node = PyNode(None, None, self.level, size, key)
        self.size += size
        self.count += 1
        if self.tail:
            self.tail.next, node.prev = node, self.tail
        if not self.head:
            self.head = node
        self.tail = node
        return node

    def remove(self, node):
        if node is self.head:
            self.head = node.next
        if node is self.tail:
            self.tail = node.prev
        self.size -= node.size
        self.count -= 1
        if node.prev:
            node.prev.next = node.next
        if node.next:
            node.next.prev = node.prev
        node.prev = node.next = None

    def prepend(self, node):
        self.size += node.size
        self.count += 1
        node.level = self.level
        if self.head:
            self.head.prev, node.next = node, self.head
        if not self.tail:
            self.tail = node
        self.head = node


class PyS4LRU:
    def __init__(self, name, capacity, levels=4):
        self.levels = [PyLevel(i) for i in range(levels)]
        self.highest = levels - 1
        self.item, self.counter, self.size = {}, collections.Counter(), 0
        self.db = sqlite3.connect(
            f"pysn4lru-{name}.sqlite", isolation_level=None, check_same_thread=False
        )
        self.db.execute(
            "CREATE TABLE IF NOT EXISTS lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)"
        )
        for key, size, level in self.db.execute(
            "SELECT key, size, level FROM lru ORDER BY level, count"
        ):
            lv = self.levels[min(level, self.highest)]
            node = PyNode(None, None, lv.level, size, key)
            lv.prepend(node)
            self.item[key] = node
            self.size += size

    def increment(self, key, size):
        node = self.item.get(key)
        if node:
            self.levels[node.level].remove(node)
            self.levels[min(node.level + 1, self.highest)].prepend(node)
            self.counter[key] += 1
            return
        self.size += size
        self.item[key] = self.levels[0].append_tail(key, size)
        self.db.execute("INSERT OR IGNORE INTO lru VALUES (?, ?, 0, 0)", (key, size))


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def prefill(path, keys):
    with sqlite3.connect(path) as db:
        db.execute(
            "CREATE TABLE IF NOT EXISTS lru (key TEXT PRIMARY KEY, size INT, level INT, count INT)"
        )
        db.executemany(
            "INSERT INTO lru VALUES (?, ?, ?, 0)", ((k, 100, i % 4) for i, k in enumerate(keys))
        )


def loaded(make):
    gc.collect()
    before = rss_bytes()
    start = time.perf_counter()
    store = make()
    took = time.perf_counter() - start
    gc.collect()
    return store, rss_bytes() - before, took


def rate(fn, keys):
    start = time.perf_counter()
    for key in keys:
        fn(key, 100)
    return len(keys) / (time.perf_counter() - start)


def main():
    n = arguments.only(__doc__, "n", 1_000_000, "keys held")
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    os.chdir(work)
    try:
        run(n, work)
    finally:
        os.chdir("/")
        shutil.rmtree(work)


def run(n, work):
    keys = [f"market-data/bars/{i:08d}" for i in range(n)]
    prefill("sn4lru-bench.sqlite", keys)
    prefill("pysn4lru-bench.sqlite", keys)

    ours, our_bytes, our_load = loaded(lambda: S4LRU("bench", n * 100))
    peer, peer_bytes, peer_load = loaded(lambda: PyS4LRU("bench", n * 100))
    print(f"keys held                 {n:,} (key text {len(keys[0])} bytes), files in {work}")
    print(
        f"memory per key            S4LRU {our_bytes / n:7.1f} B   Python {peer_bytes / n:7.1f} B"
        f"   (x{peer_bytes / our_bytes:.1f} less)"
    )
    print(
        f"reload of the table       S4LRU {our_load:7.2f} s   Python {peer_load:7.2f} s   (x{peer_load / our_load:.1f})"
    )

    hits = random.Random(1).choices(keys, k=min(n, 1_000_000))
    our_hits = rate(ours.increment, hits)
    peer_hits = rate(peer.increment, hits[: max(1, len(hits) // 4)])
    print(
        f"increment, hits           S4LRU {our_hits:12,.0f}/s   Python {peer_hits:12,.0f}/s   (x{our_hits / peer_hits:.1f})"
    )

    fresh = [f"new/{i}" for i in range(5000)]
    our_miss = rate(ours.increment, fresh)
    peer_miss = rate(peer.increment, [f"peer/{i}" for i in range(5000)])
    print(
        f"increment, misses         S4LRU {our_miss:12,.0f}/s   Python {peer_miss:12,.0f}/s   (x{our_miss / peer_miss:.1f})"
        "  (one autocommit INSERT each)"
    )

    start = time.perf_counter()
    ours.flushCounters()
    print(
        f"flushCounters             {len(hits):,} pending hits in {time.perf_counter() - start:.2f} s"
    )


if __name__ == "__main__":
    main()
