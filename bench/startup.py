"""Start-up and memory of the command set.

Start-up: importing the whole command set and building `OP_MAP` (importing `velkor.cmds.ralvonet`
does both), against importing the outside packages it loads, alone. Each case runs in fresh
interpreters, best of several runs.

Memory: resident memory of a terminal host on the simulated broker with 100 live quotes and its
command set loaded (`Dispatch` made, as the terminal makes it), against the same host with the
same quotes and no command module loaded (and, to tell the command modules' own share, that host
with their dependencies imported). Each case runs in its own fresh process.
    .venv/bin/python bench/startup.py [runs]
"""

import subprocess
import sys
import time

COMMAND_SET = "import velkor.cmds.ralvonet; assert velkor.cmds.ralvonet.OP_MAP"

# The outside packages that loading the command set imports, found by loading it once.
LIST_DEPENDENCIES = """
import sys, velkor.cmds.ralvonet
ours = {"velkor", "halvix", "mortiva", "cython_runtime"}
print(" ".join(sorted(n for n in {m.split(".")[0] for m in sys.modules}
                      if n not in ours and n not in sys.stdlib_module_names and not n.startswith("_"))))
"""

QUOTES = 100

# One host with 100 live quotes (option contracts of the simulated chains); with "commands" the
# command set is loaded and its Dispatch made, with "deps" only the packages the commands stand
# on are imported. Prints the resident set size in KiB.
HOST_WITH_QUOTES = """
import asyncio, gc, sys, tempfile
from velkor.cli import SimClock, VUZADevovidEdi

async def main(mode):
    host = VUZADevovidEdi.simulated(7, SimClock(None, frozen=True), dataDir=tempfile.mkdtemp())
    market = host.ib.market
    symbols = []
    for root in ("SPY", "QQQ", "AAPL", "MSFT", "NVDA"):
        expiries, strikes, _ = market.chains[root]
        middle = len(strikes) // 2
        for strike in strikes[middle - 5 : middle + 5]:
            for right in "CP":
                symbols.append(f"{root}{expiries[0][2:]}{right}{int(round(strike * 1000)):08d}")
    started = await host.addQuotes(symbols[:{quotes}])
    assert sum(1 for c in started if c) == {quotes}, started
    if mode == "deps":
        exec(sys.argv[2])
    if mode == "commands":
        assert host.dispatch is not None
        assert "velkor.cmds.ralvonet" in sys.modules
    else:
        assert not any(name.startswith("velkor.cmds") for name in sys.modules)
    host.ib.step(1.0)
    gc.collect()
    with open("/proc/self/status") as status:
        print(next(line.split()[1] for line in status if line.startswith("VmRSS:")))

asyncio.run(main(sys.argv[1]))
""".replace("{quotes}", str(QUOTES))


def best_of(code: str, runs: int) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        best = min(best, time.perf_counter() - start)
    return best


def dependencies() -> str:
    """An import statement of the outside packages the command set loads."""
    found = subprocess.run(
        [sys.executable, "-c", LIST_DEPENDENCIES], check=True, capture_output=True, text=True
    )
    return "import " + ", ".join(found.stdout.split())


def resident_kib(mode: str, deps: str = "") -> int:
    done = subprocess.run(
        [sys.executable, "-c", HOST_WITH_QUOTES, mode, deps],
        check=True,
        capture_output=True,
        text=True,
    )
    return int(done.stdout.split()[-1])


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    imports = dependencies()
    bare = best_of("pass", runs)
    deps = best_of(imports, runs)
    full = best_of(imports + "; " + COMMAND_SET, runs)
    print(f"start-up (best of {runs} fresh interpreters)")
    print(f"  interpreter alone             {bare * 1000:8.1f} ms")
    print(f"  dependencies                  {deps * 1000:8.1f} ms")
    print(f"  dependencies + command set    {full * 1000:8.1f} ms")
    print(
        f"  the command set adds          {(full - deps) * 1000:8.1f} ms  (x{full / deps:.3f} of dependencies alone)"
    )

    without = min(resident_kib("bare") for _ in range(3))
    deps_only = min(resident_kib("deps", imports) for _ in range(3))
    loaded = min(resident_kib("commands") for _ in range(3))
    print(f"resident memory, host with {QUOTES} live quotes (best of 3 processes)")
    print(f"  no command module loaded      {without / 1024:8.1f} MiB")
    print(f"  their dependencies imported   {deps_only / 1024:8.1f} MiB")
    print(f"  command set loaded            {loaded / 1024:8.1f} MiB")
    print(
        f"  the command set adds          {(loaded - without) / 1024:8.1f} MiB  (x{loaded / without:.3f})"
    )
    print(
        f"  of which its own modules      {(loaded - deps_only) / 1024:8.1f} MiB  (x{loaded / deps_only:.3f} of the host with its dependencies)"
    )


if __name__ == "__main__":
    main()
