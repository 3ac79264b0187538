"""Tessilor reads against a plain dict and against diskcache alone, side by side.
    .venv/bin/python bench/storage_tessilor.py [reads]
"""

import os
import shutil
import sys
import tempfile
import time

import diskcache

from halvix.tessilor import Tessilor


def per_second(read, keys):
    start = time.perf_counter()
    for key in keys:
        read(key)
    return len(keys) / (time.perf_counter() - start)


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 300_000
    work = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        cache = Tessilor("bench", work + "/")
        plain = {}
        for i in range(1000):
            cache[("AAPL", i)] = plain[("AAPL", i)] = {"conId": i, "tick": 0.01}
        disk = diskcache.Cache(work + "/bench")  # the same directory, read directly
        keys = [("AAPL", i % 1000) for i in range(reads)]

        ours = per_second(cache.__getitem__, keys)
        ours_get = per_second(cache.get, keys)
        mapping = per_second(plain.__getitem__, keys)
        direct = per_second(disk.__getitem__, keys[: reads // 10])
        print(f"Tessilor item read  {ours:14,.0f}/s")
        print(f"Tessilor get        {ours_get:14,.0f}/s")
        print(f"plain dict          {mapping:14,.0f}/s   Tessilor reads at x{ours / mapping:.2f} of a dict")
        print(f"diskcache alone     {direct:14,.0f}/s   Tessilor reads x{ours / direct:.1f} faster")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
