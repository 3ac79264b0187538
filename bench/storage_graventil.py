"""Graventil point writes, point reads and range scans, side by side with diskcache and with
Python's sqlite3 running the same statements on the same shard layout (WAL, autocommit,
zlib level 1 over orjson, Adler-32 routing); point writes and reads also against a floor that
does the same unavoidable work: the same statements and zlib run from C in a C loop, plus the
orjson encoding (writes) or decoding (reads) of the same value timed alone. Graventil's target:
within 1.3x of that floor.

The sides run in alternate rounds, best round of each, and read back equal values. Everything
runs twice, in fresh processes: with glibc's default heap, which gives memory back to the system
whenever the top of the heap is free (zlib's buffers make that happen at every compress), and
with the heap held (bench/harness/heap_modes.py), since the first flatters whichever side
allocates less.
    .venv/bin/python bench/storage_graventil.py [writes] [reads] [scans] [lens]
"""

import concurrent.futures
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import timeit
import zlib

import diskcache
import orjson

from _vkbench_peers import StoreFloor
from halvix.graventil import Graventil
from harness import arguments
from harness.heap_modes import ONE_MODE, run_in_each_mode

SYMBOLS = [f"SYM{i}".encode() for i in range(64)]
FEWEST_WRITES = 10 * len(SYMBOLS) + 1  # the rows a range scan reads, and one to start from
FLOOR_TARGET = 1.3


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


def report(what, ours, python, dcache):
    line = (
        f"{what:<22} Graventil {ours:11,.0f}/s   sqlite3 {python:11,.0f}/s (x{ours / python:.2f})"
    )
    if dcache:
        line += f"   diskcache {dcache:11,.0f}/s (x{ours / dcache:.2f})"
    print(line)


def report_floor(what, ours, floor, python):
    ratio = floor / ours
    verdict = "met" if ratio <= FLOOR_TARGET else "NOT MET"
    print(
        f"{what:<22} Graventil {ours:11,.0f}/s   floor {floor:11,.0f}/s   floor / Graventil"
        f" x{ratio:.2f}   target <= {FLOOR_TARGET}: {verdict}   (sqlite3 from Python x{floor / python:.2f})"
    )


def alternate(sides, items, rounds=5):
    """The best rate of each side (a callable over all items answering items per second) over
    alternate rounds."""
    best = [0.0] * len(sides)
    for _ in range(rounds):
        for i, side in enumerate(sides):
            best[i] = max(best[i], side(items))
    return best


def per_item_rate(fn):
    return lambda items: timed(fn, items)


def floor_rate(seconds_of_c_loop, alone):
    """Items per second of the floor: its C loop over the items plus, per item, the orjson call
    timed alone."""

    def rate(items):
        c_loop = seconds_of_c_loop(items)
        number = 20_000
        each = min(timeit.repeat(alone, number=number, repeat=3)) / number
        return len(items) / (c_loop + each * len(items))

    return rate


def parsed(argv):
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "writes",
        nargs="?",
        type=arguments.at_least(FEWEST_WRITES),
        default=5_000,
        help="keys written (a range scan reads 10 rows of one symbol)",
    )
    parser.add_argument(
        "reads", nargs="?", type=arguments.count, default=50_000, help="point reads"
    )
    parser.add_argument("scans", nargs="?", type=arguments.count, default=2_000, help="range scans")
    parser.add_argument(
        "lens", nargs="?", type=arguments.count, default=300, help="len() calls over the shards"
    )
    return parser.parse_args(argv)


def main():
    parsed(sys.argv[1:])
    run_in_each_mode(__file__, sys.argv[1:])


def one_mode(argv):
    args = parsed(argv)
    writes, reads, scans, lens = args.writes, args.reads, args.scans, args.lens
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
            *alternate([per_item_rate(put(t)) for t in (store, peer, dcache)], keys, rounds=3),
        )
        probe = [keys[(i * 7919) % len(keys)] for i in range(reads)]
        report(
            "point reads",
            *alternate([per_item_rate(t.__getitem__) for t in (store, peer, dcache)], probe, 3),
        )

        # Writes again (rows replaced) and reads, in alternate rounds, against the floor.
        json = orjson.dumps(value)
        write_ours, write_floor, write_py = alternate(
            [
                per_item_rate(put(store)),
                floor_rate(lambda ks: floor.put_all(ks, json), lambda: orjson.dumps(value)),
                per_item_rate(put(peer)),
            ],
            keys,
        )
        read_ours, read_floor, read_py = alternate(
            [
                per_item_rate(store.__getitem__),
                floor_rate(lambda ks: floor.get_all(ks)[0], lambda: orjson.loads(json)),
                per_item_rate(peer.__getitem__),
            ],
            probe,
        )
        assert floor.get_all(probe)[1] == len(json) * len(probe)
        assert floor.get(keys[0]) == store[keys[0]] == peer[keys[0]] == value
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
            *alternate([per_item_rate(f) for f in (scan_ours, scan_peer, scan_dcache)], starts, 3),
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

        report(
            "streamed scans",
            *alternate([per_item_rate(f) for f in (stream_ours, stream_peer)], starts, 3),
            None,
        )
        # doall: a pool for the one call, one task per shard, gathered as they finish.
        report(
            "len() over 16 shards",
            *alternate(
                [per_item_rate(lambda _: len(store)), per_item_rate(lambda _: peer.pooled_len())],
                range(lens),
                3,
            ),
            None,
        )
        print(
            f"{'':<22} (a plain loop over the shards in one thread: {timed(lambda _: len(peer), range(lens)):,.0f}/s)"
        )
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    if sys.argv[1:2] == [ONE_MODE]:
        one_mode(sys.argv[2:])
    else:
        main()
