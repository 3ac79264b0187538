"""Graventil point writes, point reads and range scans, side by side with diskcache and with
Python's sqlite3 running the same statements on the same shard layout (WAL, autocommit,
zlib level 1 over orjson, Adler-32 routing); point writes and reads also against the same
statements run from C (the floor any binding can reach).
    .venv/bin/python bench/storage_graventil.py [writes] [reads] [scans]
"""

import concurrent.futures
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import zlib

import diskcache
import orjson

from _vkbench_peers import StoreFloor
from halvix.graventil import Graventil

SYMBOLS = [f"SYM{i}".encode() for i in range(64)]


class PySharded:
    """The same store in Python: the statements Graventil runs, through Python's sqlite3."""

    def __init__(self, root, shards=16):
        self.shards = shards
        self.c = {}
        for i in range(shards):
            os.makedirs(f"{root}/graventil/{i}", exist_ok=True)
            db = sqlite3.connect(
                f"{root}/graventil/{i}/graventil.db", isolation_level=None, check_same_thread=False
            )
            cur = db.cursor()
            cur.execute("PRAGMA journal_mode = WAL")
            cur.execute(
                "CREATE TABLE IF NOT EXISTS db (key_0, key_1, key_2, data, PRIMARY KEY(key_0, key_1, key_2))"
            )
            self.c[i] = cur

    def cursor(self, key):
        return self.c[zlib.adler32(key[0]) % self.shards]

    def __setitem__(self, key, value):
        self.cursor(key).execute(
            "INSERT OR REPLACE INTO db VALUES (?, ?, ?, ?)",
            (*key, zlib.compress(orjson.dumps(value), 1)),
        )

    def __getitem__(self, key):
        row = (
            self.cursor(key)
            .execute("SELECT * FROM db WHERE key_0 = ? AND key_1 = ? AND key_2 = ?", key)
            .fetchone()
        )
        if row is None:
            raise KeyError(key)
        return orjson.loads(zlib.decompress(row[-1]))

    def rangeGTLT(self, partial, upper):
        rows = (
            self.cursor(partial)
            .execute(
                "SELECT * FROM db WHERE key_0 = ? AND key_1 >= ? AND key_1 <= ?",
                (partial[0], partial[1], upper),
            )
            .fetchall()
        )
        return (
            (tuple(r[:3]) + (orjson.loads(zlib.decompress(r[-1])),) for r in rows) if rows else None
        )

    def pooled_len(self):
        def goodbye(cursor):
            return cursor.execute("SELECT COUNT(*) FROM db").fetchone()

        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            futures = [pool.submit(goodbye, c) for c in self.c.values()]
            return sum(f.result()[0] for f in concurrent.futures.as_completed(futures))

    def __len__(self):
        return sum(c.execute("SELECT COUNT(*) FROM db").fetchone()[0] for c in self.c.values())


def timed(fn, items):
    start = time.perf_counter()
    for item in items:
        fn(item)
    return len(items) / (time.perf_counter() - start)


def best(fn, items, rounds=3):
    return max(timed(fn, items) for _ in range(rounds))


def report(what, ours, python, dcache):
    line = (
        f"{what:<22} Graventil {ours:11,.0f}/s   sqlite3 {python:11,.0f}/s (x{ours / python:.2f})"
    )
    if dcache:
        line += f"   diskcache {dcache:11,.0f}/s (x{ours / dcache:.2f})"
    print(line)


def report_floor(what, ours, floor, python):
    print(
        f"{what:<22} Graventil {ours:11,.0f}/s   C floor {floor:11,.0f}/s   floor / Graventil x{floor / ours:.2f}"
        f"   (sqlite3 from Python at x{floor / python:.2f} of the floor)"
    )


def main():
    writes = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000
    reads = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
    scans = int(sys.argv[3]) if len(sys.argv) > 3 else 2_000
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        store = Graventil(path=f"{work}/ours")
        peer = PySharded(f"{work}/python")
        dcache = diskcache.Cache(f"{work}/diskcache")
        value = {"open": 101.25, "high": 102.5, "low": 100.75, "close": 101.5, "volume": 123456}
        keys = [
            (SYMBOLS[i % len(SYMBOLS)], 1_700_000_000 + i // len(SYMBOLS) * 60, "1m")
            for i in range(writes)
        ]

        def put(target):
            def write(key):
                target[key] = value

            return write

        os.makedirs(f"{work}/floor")
        floor = StoreFloor(f"{work}/floor", 16)
        report(
            "point writes",
            timed(put(store), keys),
            timed(put(peer), keys),
            timed(put(dcache), keys),
        )
        probe = [keys[(i * 7919) % len(keys)] for i in range(reads)]
        report(
            "point reads",
            timed(store.__getitem__, probe),
            timed(peer.__getitem__, probe),
            timed(dcache.__getitem__, probe),
        )

        # Writes again (rows replaced) and reads, best of three, against the floor.
        def floor_put(key):
            floor.put(key, value)

        write_ours, write_floor, write_py = (
            best(put(store), keys),
            best(floor_put, keys),
            best(put(peer), keys),
        )
        read_ours, read_floor, read_py = (
            best(store.__getitem__, probe),
            best(floor.get, probe),
            best(peer.__getitem__, probe),
        )
        assert floor.get(keys[0]) == store[keys[0]] == peer[keys[0]]
        report_floor("point writes", write_ours, write_floor, write_py)
        report_floor("point reads", read_ours, read_floor, read_py)

        # Scans of ten bars each; diskcache has no ranges, so it reads the same ten keys one by one.
        starts = [keys[(i * 104729) % (len(keys) - 10 * len(SYMBOLS))] for i in range(scans)]
        span = 9 * 60

        def scan_ours(k):
            return list(store.rangeGTLT((k[0], k[1]), k[1] + span))

        def scan_peer(k):
            return list(peer.rangeGTLT((k[0], k[1]), k[1] + span))

        def scan_dcache(k):
            return [dcache.get((k[0], k[1] + j * 60, "1m")) for j in range(10)]

        assert len(scan_ours(starts[0])) == len(scan_peer(starts[0])) == 10
        report(
            "range scans (10 rows)",
            timed(scan_ours, starts),
            timed(scan_peer, starts),
            timed(scan_dcache, starts),
        )

        def stream_ours(k):
            for _, t, _, _ in store.rangeGT((k[0], k[1])):
                if t >= k[1] + span:
                    break

        def stream_peer(k):
            cur = peer.cursor(k)
            cur.execute("SELECT * FROM db WHERE key_0 = ? AND key_1 >= ?", (k[0], k[1]))
            for row in cur:
                orjson.loads(zlib.decompress(row[-1]))
                if row[1] >= k[1] + span:
                    break

        report("streamed scans", timed(stream_ours, starts), timed(stream_peer, starts), None)
        # doall: a pool for the one call, one task per shard, gathered as they finish.
        report(
            "len() over 16 shards",
            timed(lambda _: len(store), range(300)),
            timed(lambda _: peer.pooled_len(), range(300)),
            None,
        )
        print(
            f"{'':<22} (a plain loop over the shards in one thread: {timed(lambda _: len(peer), range(300)):,.0f}/s)"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
