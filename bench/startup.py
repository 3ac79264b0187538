"""Start-up cost: importing the whole command set against importing its dependencies alone.

Each case runs in fresh interpreters (best of several runs); the ratio is what the command set
adds on top of the packages it stands on.
    .venv/bin/python bench/startup.py [runs]
"""

import subprocess
import sys
import time

DEPENDENCIES = "import asyncio, pandas, numpy, loguru, ib_async, diskcache, orjson, httpx"
COMMAND_SET = DEPENDENCIES + "; import velkor.cmds.ralvonet"


def best_of(code: str, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    bare = best_of("pass", runs)
    deps = best_of(DEPENDENCIES, runs)
    full = best_of(COMMAND_SET, runs)
    print(f"interpreter alone        {bare * 1000:8.1f} ms")
    print(f"dependencies             {deps * 1000:8.1f} ms")
    print(f"dependencies + commands  {full * 1000:8.1f} ms")
    print(f"the command set adds     {(full - deps) * 1000:8.1f} ms  (x{full / deps:.3f} of dependencies alone)")


if __name__ == "__main__":
    main()
