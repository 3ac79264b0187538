"""The shared fixtures live in the importable package `support` (tests/support/):

- `support.sim`: the simulated host (`sim_host`, `offline_sim_host`, `broker`, `clock`,
  `data_dir`, `quoted`, `run_terminal`);
- `support.simgateway`: the simulated gateway on a loopback port (`sim_gateway`) and real
  `ib_async.IB` clients of it (`connect`);
- `support.framework`: the framework's fake host (`fake_host`, `run`, `op_map`, `registry`,
  `aliases_file`) and its test commands;
- `support.logs`: `logs`, the log records of the test;
- `support.loops`: `each_loop`, the test once on asyncio's loop and once on uvloop's;
  `substitute_sleep`, a stand-in for asyncio.sleep that other threads' loops never see;
- `support.tradier`: `tradier`, a local option-chain service (`support.tradier.chain` builds answers);
- `support.longest_first`: the `long` marker; a parallel run starts those tests first, one a worker;
- `support.edgar`: `edgar_site`, a local SEC EDGAR and the builders of its companies and filings
  (edgartools reads its addresses once, when first imported: loading the plugin sets them);
- `support.yahoo`: `yahoo`, a local Yahoo Finance behind an HTTPS proxy (loaded first: it sets the
  CA bundle before yfinance makes its session).

The instrument database's own broker and host are fixtures of tests/instruments/ (helpers in
`support.instruments`).
"""

import os
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

pytest_plugins = [
    "support.edgar",  # first: edgartools reads its addresses when imported
    "support.yahoo",
    "support.sim",
    "support.simgateway",
    "support.framework",
    "support.logs",
    "support.loops",
    "support.tradier",
    "support.longest_first",
]


def pytest_configure(config):
    # What the processes the tests start work out again and again (a year's exchange sessions, at
    # every gateway's start) is kept in one place for every run, not in each test's own home,
    # where each test's first gateway worked it out anew (about a second).
    os.environ.setdefault("VELKOR_CACHE_DIR", str(ROOT / "build" / "test-cache"))
    # The numerical library's threads held to one in the workers and every process they start:
    # unheld, each import of it starts a thread a core, whose spinning cost a process half a
    # second of CPU (the suite starts hundreds), and nothing the tests compute needs them.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # The account's close lock is the user's, shared by the terminals of the account on the machine
    # (velkor.ordergate): each worker's tests, and the processes they start, hold one of their own.
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="velkor-runtime-")
    # Every process a test starts bounds a gateway's answers by the suite's bound, not by the
    # seconds a trader's machine allows, and checks a simulated broker's working book
    # (support/started).
    started = str(ROOT / "tests" / "support" / "started")
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [started, *filter(None, [os.environ.get("PYTHONPATH")])]
    )
    config.addinivalue_line(
        "markers",
        "in_process: the test's `sim_host` reaches the market through the in-process face, in a "
        "folder whose tests go over the wire (a unit test over exact client-side states)",
    )
