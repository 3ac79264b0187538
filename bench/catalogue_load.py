"""Loading velkor.morvatch (both tables built from the C++ rows) against a Python module that
builds the same records from the same rows as literals (compiled to bytecode beforehand, as an
installed module would be). Two measures, as medians with the ratio Python / ours (above 1: ours
is faster):
- a first import in a fresh interpreter whose dependencies are already loaded (ours includes
  opening the shared library);
- the module body alone, run again and again in one process.
Neither module imports the generators' dependencies (requests, pandas) at load.
    .venv/bin/python bench/catalogue_load.py [runs]
"""

import importlib
import marshal
import py_compile
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

from harness import arguments, bounded

from velkor import morvatch

PEER_HEAD = """from dataclasses import dataclass
from decimal import Decimal


@dataclass
class FutureSymbol:
    symbol: str
    exchange: str
    name: str
    tradingClass: str
    currency: str
    hasOptions: bool


@dataclass
class FutureDetail:
    symbol: str
    exchange: str
    name: str
    size: str
    months: str
    tick: Decimal
    decimals: int
    valuePerTick: str


def addTradingClassToTopLevel():
    aliases = {}
    for key, record in FUTS_EXCHANGE.items():
        if record.tradingClass != key:
            aliases[record.tradingClass] = record
    clashes = set(aliases) & set(FUTS_EXCHANGE)
    if clashes:
        raise AssertionError("Trading Class and Futures Symbols have conflicting names: " + ", ".join(clashes))
    return aliases

"""


def peer_source():
    lines = [PEER_HEAD, "_ROWS = {"]
    for key, r in list(morvatch.FUTS_EXCHANGE.items())[:359]:
        values = (r.symbol, r.exchange, r.name, r.tradingClass, r.currency, r.hasOptions)
        lines.append(f"    {key!r}: FutureSymbol{values!r},")
    lines.append("}")
    lines.append("_EVENTS = {s: FutureSymbol(s, 'CME', s, s, 'USD', False)")
    lines.append(
        "           for s in 'ECBTC ECCL ECNG ECES ECNQ ECRTY ECYM EC6E ECGC ECSI ECHG'.split()}"
    )
    lines.append("FUTS_EXCHANGE = _ROWS | _EVENTS")
    lines.append("FUTS_EXCHANGE.update(addTradingClassToTopLevel())")
    lines.append("FUTS_TICK_DETAIL = {")
    for key, r in morvatch.FUTS_TICK_DETAIL.items():
        lines.append(
            f"    {key!r}: FutureDetail(symbol={r.symbol!r}, exchange={r.exchange!r}, name={r.name!r}, "
            f"size={r.size!r}, months={r.months!r}, tick=Decimal({str(r.tick)!r}), decimals={r.decimals!r}, "
            f"valuePerTick={r.valuePerTick!r}),"
        )
    lines.append("}")
    return "\n".join(lines) + "\n"


def median_import_us(module, path, runs):
    # The runtime libraries are loaded first (by another module), as in any session with commands.
    program = (
        "import dataclasses, decimal, sys, time\n"
        "import velkor.utils\n"
        f"sys.path.insert(0, {str(path)!r})\n"
        f"start = time.perf_counter()\nimport {module}\nprint((time.perf_counter() - start) * 1e6)\n"
    )
    times = [
        float(
            bounded.run(
                [sys.executable, "-c", program],
                f"a fresh import of {module}",
                capture_output=True,
                text=True,
            ).stdout
        )
        for _ in range(runs)
    ]
    return statistics.median(times)


def median_body_us(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


def rerun_ours():
    del sys.modules["velkor.morvatch"]
    importlib.import_module("velkor.morvatch")


def report(what, ours, python):
    print(
        f"{what:<34} ours {ours:7.0f} us   Python {python:7.0f} us   ratio Python / ours: {python / ours:.2f}"
    )


def main():
    runs = arguments.only(
        __doc__,
        "runs",
        15,
        "fresh interpreters a side for the import; the module body runs 20 times as often",
    )
    source = peer_source()
    with tempfile.TemporaryDirectory() as folder:
        peer = Path(folder) / "catalogue_peer.py"
        peer.write_text(source, encoding="utf-8")
        py_compile.compile(str(peer), cfile=str(peer.with_suffix(".pyc")), doraise=True)
        peer.unlink()  # import the compiled module alone
        ours = median_import_us("velkor.morvatch", folder, runs)
        python = median_import_us("catalogue_peer", folder, runs)
    report("first import, fresh interpreter", ours, python)

    code = marshal.dumps(compile(source, "catalogue_peer.py", "exec"))
    body_runs = runs * 20
    ours = median_body_us(rerun_ours, body_runs)
    python = median_body_us(
        lambda: exec(marshal.loads(code), types.ModuleType("catalogue_peer").__dict__), body_runs
    )
    report("module body, run again", ours, python)


if __name__ == "__main__":
    main()
