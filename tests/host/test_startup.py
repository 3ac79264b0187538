"""The terminal's start: the toolbar's colours before the broker is reached, the quotes of the last
session back in their stored order, the start-up group or the default quotes, a failed start said
once, the simulated gateway in a process of its own, reached while the command set loads; and
what its lines say where nobody can be asked."""

import asyncio
import contextlib
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from ib_async import Stock

pytest.importorskip("velkor.cmds.ralvonet")

from support import bounds  # noqa: E402
from support.terminal import AtTerminal  # noqa: E402
from velkor import sessions  # noqa: E402
from velkor.cli import startup  # noqa: E402
from velkor.cli.__main__ import loadWhatCommandsNeed  # noqa: E402

ROOT = Path(__file__).parents[2]


async def test_the_toolbar_colours_are_read_before_the_broker_is_reached(offline_sim_host):
    host = offline_sim_host
    host.cache.set(("colors", f"client-{host.clientId}"), {"colors": {"toolbar": "bg:#222222"}})
    await startup.prepare(host, loadWhatCommandsNeed)
    assert host.toolbarStyle == "bg:#222222" and not host.connected


async def test_the_start_opens_the_instrument_database_and_leaves_a_failure_to_its_command(
    offline_sim_host, monkeypatch
):
    """A first `positions` (the ticks of its close prices) opened the instrument database in its
    own line; the start opens it beside the cache. One that cannot be opened (no data directory
    named) stops no start: the command that needs it says why, as before."""
    host = offline_sim_host
    dataDir = os.environ["VELKOR_DATA_DIR"]
    monkeypatch.delenv("VELKOR_DATA_DIR")
    await startup.prepare(host, loadWhatCommandsNeed)
    with pytest.raises(KeyError, match="VELKOR_DATA_DIR"):
        host.idb  # noqa: B018
    monkeypatch.setenv("VELKOR_DATA_DIR", dataDir)
    await startup.prepare(host, loadWhatCommandsNeed)
    assert "idb" in vars(host.orders)  # made: the first command finds it there


async def test_the_snapshot_comes_back_in_its_stored_order(sim_host, monkeypatch):
    stored = [Stock(symbol, "SMART", "USD", conId=n) for n, symbol in ((3, "SPY"), (1, "AAPL"))]
    sim_host.cache.set(("quotes", f"client-{sim_host.clientId}"), {"contracts": stored})
    handed = []

    async def entered(contracts):  # handed over at once, in their order
        handed.append([c.symbol for c in contracts])

    monkeypatch.setattr(sim_host, "addQuotesFromContracts", entered)
    await startup.restoreQuotes(sim_host)
    assert handed == [["SPY", "AAPL"]]


@pytest.mark.parametrize(
    "group, started", [({"QQQ"}, {"QQQ"}), (None, {"MSFT"})], ids=["group saved", "no group"]
)
async def test_the_start_up_group_or_else_the_default_quotes(sim_host, monkeypatch, group, started):
    monkeypatch.setattr(startup, "DEFAULT_QUOTES", ("MSFT",))
    if group:
        sim_host.cache.set(("quotes", startup.STARTUP_GROUP), group)
    await startup.restoreQuotes(sim_host)
    assert set(sim_host.quoteState) == started


async def runStart(tmp_path, load=loadWhatCommandsNeed, *argv: str):
    """Runs the terminal's start (`--data-dir tmp_path` and `argv`) with `load` for the command
    set, then ends what it made; the host it started."""
    from velkor.cli import VUZADevovidEdi
    from velkor.cli.__main__ import parseArgs

    args = parseArgs([*argv, "--data-dir", str(tmp_path)])
    host = VUZADevovidEdi.overTheWire(args.client_id, dataDir=str(tmp_path))
    made = startup.StartUp()
    try:
        await startup.startUp(host, args, load, made)
    finally:
        host.close()
        if host.connected:
            host.exiting = True
            host.ib.disconnect()
        await made.stop()
    return host


async def test_what_the_start_built_leaves_the_collectors_full_passes(tmp_path, monkeypatch):
    """The start's objects live as long as the terminal; frozen at its end, a full collection
    no longer walks them in the middle of a line (100 to 200 ms holding the loop)."""
    import gc

    frozen = []  # the test's own process stays as it is
    thresholds = []
    monkeypatch.setattr(gc, "freeze", lambda: frozen.append(host.connected))
    monkeypatch.setattr(gc, "callbacks", [])
    monkeypatch.setattr(gc, "set_threshold", lambda *t: thresholds.append(t))
    monkeypatch.setattr(startup, "COLLECTOR", None)
    host = None

    def load(made):
        nonlocal host
        host = made
        loadWhatCommandsNeed(made)

    await runStart(tmp_path, load, "--clock", "2026-01-06T10:30")
    assert frozen == [True]  # once, with the session connected and its quotes back
    # From then on what outlives a full pass (the session's account, rows, orders) is frozen
    # out of the next ones; the younger passes leave it be. Full passes come in place of every
    # other pass of the middle generation; the terminal's end gives the threshold back.
    survivors = startup.COLLECTOR
    assert thresholds[0][2] == startup.FULL_PASS_THRESHOLD == 0
    assert thresholds[-1] == gc.get_threshold() and gc.callbacks == []
    for generation in (0, 1, 2):
        survivors("start", {"generation": generation})
        survivors("stop", {"generation": generation, "collected": 0, "uncollectable": 0})
    assert len(frozen) == 2  # once more, after the full pass alone


class Cycle:
    def __init__(self):
        self.me = self


async def test_a_cycle_that_dies_frozen_is_freed_by_a_review_once_the_collector_is_quiet(
    monkeypatch,
):
    """A frozen object is freed by its last reference, but a cycle of frozen objects only by a
    pass over them too: the review, due once the collector's full passes have found
    REVIEW_EVIDENCE objects in cycles and the terminal's memory has grown by REVIEW_GROWTH (growth alone is what
    the session holds, which a review would walk for nothing), waits for REVIEW_QUIET seconds
    without a pass of the collector (no line piling objects up), REVIEW_AWAY seconds without a key
    or a line of the trader, and for nothing to wait on the client library's pace."""
    import gc
    import weakref

    monkeypatch.setattr(gc, "callbacks", [])
    monkeypatch.setattr(startup, "COLLECTOR", None)
    monkeypatch.setattr(startup, "REVIEW_QUIET", 0.3)
    monkeypatch.setattr(startup, "REVIEW_LOOK", 0.05)
    gc.collect()
    gc.freeze()  # as the start ends
    paced = [True]  # requests wait on the client library's pace
    policy = startup.freezeSurvivors(lambda: not paced[0])
    try:
        cycle = Cycle()
        gone = weakref.ref(cycle)
        gc.freeze()  # as a survivor of a full pass
        del cycle
        assert gone() is not None and not policy.due()
        monkeypatch.setattr(startup, "REVIEW_GROWTH", 0.0)
        policy.reviewed = startup.memory() / 2  # grown since the last review
        await asyncio.sleep(0.5)  # quiet, nothing paced: but no cycle found yet
        assert not policy.due() and policy.reviews == 0
        paced[0] = False
        await asyncio.sleep(0.5)
        assert policy.reviews == 0
        paced[0] = True
        young = {"generation": 0, "collected": startup.REVIEW_EVIDENCE, "uncollectable": 0}
        policy("stop", young)  # died before a full pass could freeze them: none died frozen
        assert not policy.due()
        full = {"generation": 2, "collected": startup.REVIEW_EVIDENCE // 2, "uncollectable": 0}
        for _ in range(3):  # the collector is busy, finding cycles: no review yet
            policy("stop", full)
            await asyncio.sleep(0.1)
        assert gone() is not None and policy.reviews == 0 and policy.due()
        await asyncio.sleep(0.5)  # quiet, but a paced line runs on
        assert gone() is not None and policy.reviews == 0
        monkeypatch.setattr(startup, "REVIEW_AWAY", 3600.0)
        startup.active()  # a key at the prompt: the trader is there
        paced[0] = False
        await asyncio.sleep(0.5)
        assert gone() is not None and policy.reviews == 0
        monkeypatch.setattr(startup, "REVIEW_AWAY", 0.3)  # read at each look
        await bounds.within(_until(lambda: policy.reviews == 1), "the review")
        assert gone() is None and not policy.due()
        policy.reviewed = startup.memory() / 2  # grown again, but what it found is reviewed
        assert not policy.due()
    finally:
        policy.stop()
        gc.unfreeze()


async def _until(condition):
    while not condition():
        await asyncio.sleep(0.01)


async def test_the_first_line_waits_for_no_answer_to_what_the_start_sent(tmp_path, monkeypatch):
    """The quotes the start restores, like the account's requests, are no line's: the first line
    makes no round trip for their answers (a line typed at once waited SETTLE_WAIT out)."""
    from velkor.cli import VUZADevovidEdi
    from velkor.cli.__main__ import parseArgs
    from velkor.cli.terminal.running import settle

    args = parseArgs(["--clock", "2026-01-06T10:30", "--tick", "0", "--data-dir", str(tmp_path)])
    host = VUZADevovidEdi.overTheWire(args.client_id, dataDir=str(tmp_path))
    from support.sim import MARKET_TIME, SEED
    from velkor.sim.broker import SimBroker, SimClock

    market = SimBroker(SEED, SimClock(MARKET_TIME, frozen=True), clientId=0).market
    saved = [market.underlying("STK", symbol).contract for symbol in ("SPY", "AAPL", "MSFT")]
    host.cache.set(("quotes", f"client-{host.clientId}"), {"contracts": saved})
    made = startup.StartUp()
    try:
        await startup.startUp(host, args, loadWhatCommandsNeed, made)
        assert list(host.quoteState) == ["SPY", "AAPL", "MSFT"]
        asked = []
        monkeypatch.setattr(host.gatewayClock, "sync", lambda *bound: asked.append(bound))
        await settle(host)
        assert asked == []
    finally:
        host.close()
        host.exiting = True
        host.ib.disconnect()
        await made.stop()


def test_the_first_line_waits_for_nothing_the_start_does_beside_the_command_set(tmp_path, data_dir):
    """A line typed at once waits for the command set's load; what else the start does is done by
    then: the simulated gateway's market is built meanwhile (its process was started only once
    the prompt showed, and listened after the load had ended), no collector pass walks the heap
    the load builds (a tenth of the load, freeing next to nothing) and the cache is open (it was
    opened after the load, waiting on the disk)."""
    term = AtTerminal(tmp_path, env={"TERMINAL_PROG_WATCH_START": "1"})
    term.read_until("velkor>")
    term.type(b"alias\r")
    term.read_until("start watched:")
    watched = term.read_until("\r\n").split()
    term.read_until("'action': 'list'")
    term.read_until("velkor>")
    term.type(b"\x04")
    assert term.finish() == 0
    assert dict(word.split("=") for word in watched) == {
        "gateway_at_prompt": "True",
        "collector_passes": "0",
        "cache_open": "True",
    }


@pytest.mark.long
def test_a_watchlist_saved_by_one_session_opens_the_next(run_terminal):
    """Long (about 10 s): two terminal runs, one after the other, each starting the terminal and its
    simulated gateway as processes."""
    first = run_terminal("add SPY AAPL", "set dte abc", "cancel", readable=True)
    said = first.stdout.splitlines()
    assert said[-2] == (
        "error: set failed: dte takes a whole number of days, such as 0, 1 or -1, not 'abc'"
    )
    assert said[-1].startswith("error: cancel failed: no terminal to ask on")
    assert "Cancel canceled by user" not in first.stdout
    again = run_terminal("", readable=True)
    table = again.stdout.splitlines()
    assert table[0].split()[:4] == ["row", "quote", "bid", "ask"]
    assert [line.split()[1] for line in table[1:]] == ["SPY", "AAPL"]  # in the order added
    assert "Restored 2 quotes from snapshot" in again.stderr


class HeldGateway:
    """A relay on 127.0.0.1 to a gateway that holds back what the gateway says until `release()`,
    its answer to the handshake first of all: a terminal reaching the gateway through it stays
    connecting. `drop()` closes the terminal's connection instead."""

    def __init__(self, address: str):
        host, port = address.split(":")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.gateway = socket.create_connection((host, int(port)), timeout=bounds.WAIT)
        self.released = threading.Event()
        self.accepted = threading.Event()
        threading.Thread(target=self._relay, daemon=True).start()

    def _relay(self) -> None:
        self.listener.settimeout(bounds.WAIT)
        self.client, _ = self.listener.accept()
        self.accepted.set()
        threading.Thread(target=self._copy, args=(self.client, self.gateway), daemon=True).start()
        if self.released.wait(bounds.WAIT):
            self._copy(self.gateway, self.client)

    @staticmethod
    def _copy(source, target) -> None:
        with contextlib.suppress(OSError):
            while data := source.recv(65536):
                target.sendall(data)

    def release(self) -> None:
        self.released.set()

    def drop(self) -> None:
        assert self.accepted.wait(bounds.WAIT), "the terminal did not connect"
        self.client.shutdown(socket.SHUT_RDWR)

    def close(self) -> None:
        for end in (self.listener, self.gateway, getattr(self, "client", None)):
            if end is not None:
                end.close()


# The terminal, its CONNECT_TIMEOUT (a module setting) that of the test's own waits: the test ends
# the held connect itself, where on a busy machine the default 10 s ran out first, before the
# command set had loaded to answer the line that needs no broker.
_HELD_START = (
    f"import sys, velkor.cli; velkor.cli.CONNECT_TIMEOUT = {bounds.WAIT!r}; "
    "from velkor.cli.__main__ import runTerminal; sys.exit(runTerminal(sys.argv[1:]))"
)


def _piped(tmp_path, address: str, typed: str):
    """The terminal piped, `typed` as its input; its lines of standard output and of standard
    error, and its process."""
    terminal = subprocess.Popen(
        [sys.executable, "-c", _HELD_START, "--ibkr", address],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "VELKOR_DATA_DIR": str(tmp_path), "NO_COLOR": "1"},
    )
    terminal.stdin.write(typed)
    terminal.stdin.close()
    return bounds.Lines(terminal.stdout), bounds.Lines(terminal.stderr), terminal


@pytest.mark.parametrize(
    "where, connect",
    [("piped", "ends well"), ("piped", "fails"), ("at the prompt", "fails")],
)
def test_a_line_that_needs_no_broker_is_answered_while_the_broker_is_reached(
    tmp_path, where, connect
):
    """`alias` is answered while the gateway's answer to the handshake is held back; `positions`,
    typed at once after it, waits for the start: answered once the connect ends well, never run
    when it fails (said once, status 1). The gateway waits for the held start as long as the
    test does: the relay is connected before the terminal's process starts, and on a busy machine
    its start and the command set's load outlast the gateway's own 10 s."""
    from support.simgateway import gateway_process

    with gateway_process(sys.executable, greeting=bounds.WAIT) as address:
        held = HeldGateway(address)
        try:
            if where == "piped":
                answers, said, terminal = _piped(
                    tmp_path, f"127.0.0.1:{held.port}", "alias\npositions\n"
                )
                answers.until(lambda line: line.startswith("action"))  # alias's last line
                answered = len(answers.seen)
                held.release() if connect == "ends well" else held.drop()
                after = "\n".join(answers.rest()[answered:])
                stderr = "\n".join(said.rest())
                status = bounds.wait(terminal)
            else:
                env = {
                    "VELKOR_DATA_DIR": str(tmp_path),
                    "TERMINAL_PROG_CONNECT_TIMEOUT": str(bounds.WAIT),
                }
                term = AtTerminal(tmp_path, "--ibkr", f"127.0.0.1:{held.port}", env=env)
                term.read_until("velkor>")
                term.type(b"alias\rpositions\r")
                term.read_until("action")
                term.read_until("\r\n")
                held.drop()
                status = term.finish()
                after = stderr = term.seen
        finally:
            held.close()
    if connect == "ends well":
        assert (status, after) == (0, "done: No current positions found!")
    else:
        assert status == 1 and "No current positions" not in after
        assert stderr.count("Could not connect to the gateway") == 1 and "Traceback" not in stderr


async def test_connecting_asks_for_the_account_summary_once(tmp_path, data_dir):
    """Asked twice, each connection held two subscriptions to the whole summary (a gateway
    allows a client two), each answered and streamed in full. Counted from the gateway's side."""
    from support.simgateway import gateway_process, paced_host, requests_noted

    record = tmp_path / "requests"
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as host:
            assert host.accountStatus.get("NetLiquidation") is not None
            asked = [kind for _, client, kind in requests_noted(record) if client == 1]
    assert asked.count(62) == 1  # the request for the account summary


def test_a_start_that_cannot_connect_is_said_once(run_terminal):
    with bounds.refusing_port() as port:  # nobody listens on it while the terminal runs
        done = run_terminal("alias", args=("--ibkr", f"127.0.0.1:{port}"), readable=True)
    assert done.returncode == 1
    assert done.stderr.count("Could not connect to the gateway") == 1
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_the_start_notes_its_steps_when_asked(run_terminal, tmp_path):
    """bench/startup.py takes the CPU of the work its floor does too (the host's import, the
    command set's) out of the host's share by these marks: each from the thread that did the
    work, in the order of the start."""
    marks = tmp_path / "marks"
    done = run_terminal("alias", readable=True, env={"VELKOR_START_MARKS": str(marks)})
    assert done.returncode == 0 and "action" in done.stdout, done.stderr
    noted = {name: tuple(map(float, rest)) for name, *rest in map(str.split, marks.open())}
    assert list(noted) == ["host", "import", "imported", "loaded", "answered"]
    walls = [wall for wall, _, _ in noted.values()]
    assert walls == sorted(walls)
    (began, cpu, whole), (ended, cpuAfter, wholeAfter) = noted["import"], noted["imported"]
    assert 0 < cpuAfter - cpu <= min(ended - began, wholeAfter - whole) + 0.01
    assert 0 < noted["host"][1] <= noted["host"][2]  # the main thread's CPU, within the process's


# Notes, as the terminal's process ends, how many threads its BLAS runs (the library's own count).
BLAS_NOTE = """
import atexit, ctypes, glob, os, sys

def note():
    numpy = sys.modules.get("numpy")
    if numpy is None or sys.orig_argv[1:3] != ["-m", "velkor.cli"]:
        return
    (library,) = glob.glob(os.path.dirname(numpy.__file__) + ".libs/*openblas*")
    count = ctypes.CDLL(library).scipy_openblas_get_num_threads64_()
    with open(os.environ["BLAS_NOTED"], "w") as noted:
        noted.write(str(count))

atexit.register(note)
"""


@pytest.mark.parametrize(
    "environment, threads",
    [({}, 1), ({"OPENBLAS_NUM_THREADS": "2"}, 2), ({"OMP_NUM_THREADS": "2"}, 2)],
    ids=["held", "the user's own", "the user's OpenMP count"],
)
def test_the_terminal_holds_its_blas_threads_unless_told(
    run_terminal, tmp_path, monkeypatch, environment, threads
):
    """numpy's BLAS starts a thread a core, which spin at every start; the terminal does no large
    linear algebra and holds them to one, unless the environment names a count, which it keeps."""
    for name in ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(BLAS_NOTE)
    noted = tmp_path / "noted"
    paths = [str(site), *filter(None, [os.environ.get("PYTHONPATH")])]
    env = {"PYTHONPATH": os.pathsep.join(paths), "BLAS_NOTED": str(noted), **environment}
    done = run_terminal("alias", readable=True, env=env)
    assert done.returncode == 0 and "action" in done.stdout, done.stderr
    assert int(noted.read_text()) == min(threads, len(os.sched_getaffinity(0)))


def test_a_start_that_fails_of_itself_is_said_once_in_words(tmp_path):
    start = (  # the terminal, its start made to fail past the connect
        "import sys\nfrom velkor.cli import startup\n"
        "async def broken(host): raise RuntimeError('the restore broke')\n"
        "startup.restoreQuotes = broken\n"
        "from velkor.cli.__main__ import runTerminal\nsys.exit(runTerminal(sys.argv[1:]))"
    )
    done = bounds.run(
        [sys.executable, "-c", start, "--data-dir", str(tmp_path / "data")],
        input="positions\n",
        capture_output=True,
        text=True,
        cwd=tmp_path,
    )
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.count("The terminal could not start: the restore broke") == 1, done.stderr
    assert done.stdout == ""  # the line that needed the start never ran


def test_setup_is_quiet_when_nothing_is_built():
    for _ in range(2):  # the first run builds whatever an edit left out of date
        done = bounds.run([ROOT / "scripts" / "setup"], capture_output=True, text=True, cwd=ROOT)
        assert done.returncode == 0, done.stderr
    assert done.stdout + done.stderr == ""


def test_the_exchange_calendar_is_built_once_whoever_asks(monkeypatch):
    built = []
    real = sessions._buildYear
    monkeypatch.setattr(sessions, "_YEARS", {})
    monkeypatch.setattr(sessions, "_buildYear", lambda year: built.append(year) or real(year))
    from datetime import date

    threads = [
        threading.Thread(target=sessions.session, args=(date(2031, 3, 3),)) for _ in range(4)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(bounds.WAIT)
    assert built == [2031]
    assert sessions.session(date(2031, 12, 25)) is None  # Christmas: no session


def test_the_sessions_kept_for_the_next_process_are_those_worked_out_for_that_year_and_rules(
    tmp_path, monkeypatch
):
    from datetime import date

    monkeypatch.setenv("VELKOR_CACHE_DIR", str(tmp_path))
    workedOut = []
    workOut = sessions._workOut
    monkeypatch.setattr(sessions, "_workOut", lambda year: workedOut.append(year) or workOut(year))

    def fresh(year):  # as a new process has them: worked out, or read from what is kept
        return shown(sessions._buildYear(year))

    def shown(byDay):
        return [(day, o.isoformat(), c.isoformat()) for day, (o, c) in byDay.items()]

    # 2025: Thanksgiving's early close and Christmas; 2027: New Year's Day on a Friday
    years = {year: shown(workOut(year)) for year in (2025, 2027)}
    for year, worked in years.items():
        assert fresh(year) == worked
    assert workedOut == [2025, 2027]
    for year, worked in years.items():
        assert fresh(year) == worked  # read, each its own year's
    assert workedOut == [2025, 2027]
    early = dict(sessions._readKept(sessions._cachePath(2025), 2025))[date(2025, 11, 28)]
    assert early[1].strftime("%H:%M %Z") == "13:00 EST"
    # Other versions of the calendar's rules: worked out again, not read.
    with monkeypatch.context() as other:
        other.setattr(sessions, "_builtFrom", lambda: "NYSE; pandas_market_calendars 0.1")
        assert fresh(2025) == years[2025] and workedOut == [2025, 2027, 2025]
    # A kept file that is damaged, or not what its name says, is worked out again (and kept).
    kept = json.loads(sessions._cachePath(2027).read_text())
    damaged = [
        "{",
        json.dumps(kept | {"builtFrom": "NYSE; pandas_market_calendars 0.1"}),
        json.dumps(kept | {"year": 2026}),
        json.dumps(kept | {"sessions": []}),
        json.dumps(kept | {"sessions": [["2027-01-04", "9:30", "16:00"]]}),
    ]
    for text in damaged:
        sessions._cachePath(2027).write_text(text)
        assert fresh(2027) == years[2027]
    assert workedOut[3:] == [2027] * len(damaged)


def test_a_gateway_started_again_serves_the_sessions_it_kept(tmp_path):
    import asyncio

    from ib_async import IB

    from support.simgateway import gateway_process

    async def hours(address):
        ib = IB()
        host, port = address.split(":")
        await ib.connectAsync(host, int(port), clientId=5, timeout=bounds.WAIT)
        try:
            (details,) = await ib.reqContractDetailsAsync(Stock("AAPL", "SMART", "USD"))
            return details.tradingHours, details.liquidHours
        finally:
            ib.disconnect()

    env = dict(os.environ, VELKOR_CACHE_DIR=str(tmp_path))
    served = []
    for _ in range(2):  # the sessions worked out and kept, then read
        with gateway_process(sys.executable, "--clock", "2025-12-22T10:30", env=env) as address:
            served.append(asyncio.run(hours(address)))
    assert served[0] == served[1] and "20251225:CLOSED" in served[0][1]
    assert len(list((tmp_path / "sessions").glob("NYSE-2025-*.json"))) == 1


def test_a_gateway_quotes_a_contract_kept_from_an_earlier_session(clock):
    """An option made in one session and stored whole is quoted by the next, whose market has not
    made it yet: a gateway knows every listed id."""
    import pickle

    from ib_async import Option

    from velkor.sim.broker import SimBroker

    (option,) = SimBroker(7, clock)._lookup(Option("SPY", "20260109", 590.0, "C", "SMART"))
    kept = pickle.loads(pickle.dumps(option))
    again = SimBroker(7, clock)
    assert again._listed(kept) and again._lookup(kept)[0].conId == kept.conId
    unknown = pickle.loads(pickle.dumps(option))
    unknown.conId += 1  # fields that name another contract than the id: not that contract
    assert not again._listed(unknown)


def _children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as found:
        return [int(child) for child in found.read().split()]


def _running(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("ending", ["quit", "killed"])
def test_the_simulated_gateway_runs_apart_and_ends_with_its_terminal(tmp_path, ending):
    """Its market steps in a process of its own, never on the terminal's loop; however the
    terminal ends, its gateway ends with it."""
    from support.sim import MARKET_TIME

    terminal = subprocess.Popen(
        [sys.executable, "-m", "velkor.cli", "--clock", MARKET_TIME.isoformat()],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=tmp_path,
        env={**os.environ, "VELKOR_DATA_DIR": str(tmp_path)},
    )
    try:
        err = bounds.Lines(terminal.stderr)
        err.until(lambda line: "Velkor terminal on the simulated broker" in line)
        (gateway,) = _children(terminal.pid)
        with open(f"/proc/{gateway}/cmdline") as command:
            assert "velkor.cli.simulated" in command.read()
        if ending == "quit":
            terminal.stdin.write("quit\n")
            terminal.stdin.flush()
        else:
            terminal.kill()
        bounds.wait(terminal)
        deadline = time.monotonic() + bounds.WAIT
        while _running(gateway):
            assert time.monotonic() < deadline, "the gateway outlived its terminal"
            time.sleep(0.02)
    finally:
        if terminal.poll() is None:
            terminal.kill()
            terminal.wait()


async def test_the_broker_is_reached_while_the_command_set_loads(tmp_path):
    """The start builds what does not depend on the other at the same time: a command set that
    takes long to load does not hold back the gateway (before, it was started after the load)."""
    seen = []

    def slowLoad(host):
        deadline = time.monotonic() + bounds.WAIT
        while not host.connected and time.monotonic() < deadline:
            time.sleep(0.01)
        seen.append(host.connected)
        loadWhatCommandsNeed(host)

    await runStart(tmp_path, slowLoad, "--clock", "2026-01-06T10:30", "--tick", "0")
    assert seen == [True]


async def test_a_simulated_gateway_that_cannot_start_is_said(tmp_path, monkeypatch):
    from velkor.cli import simulated

    # A process that ends at once, saying why, as a gateway that cannot build its market would.
    ends = "import sys; print('no market today', file=sys.stderr); sys.exit(3)"
    monkeypatch.setattr(simulated, "gatewayCommand", lambda *_: [sys.executable, "-c", ends])
    with pytest.raises(startup.StartFailed) as failed:
        await runStart(tmp_path, loadWhatCommandsNeed, "--tick", "0")
    assert str(failed.value) == (
        "Could not start the simulated gateway: the simulated gateway ended (status 3): "
        "no market today"
    )


# A stand-in for the gateway's process: it says where it listens, logs as the stand-alone gateway
# does, then waits for its input to close (or, told to, ends on its own).
FAKE_GATEWAY = """
import sys
print("Simulated gateway on 127.0.0.1:4999 (seed 7, account DU1)", file=sys.stderr, flush=True)
print("10:30:00 | DEBUG    | [simgateway] client 1 connected", file=sys.stderr)
print("10:30:00 | WARNING  | [simgateway] a market step failed", file=sys.stderr)
print("Traceback (most recent call last):", file=sys.stderr, flush=True)
sys.exit(5) if sys.argv[1] == "crash" else sys.stdin.read()
"""


@pytest.mark.parametrize("ending", ["stopped", "crash"])
async def test_the_gateway_process_log_joins_the_terminal_log(monkeypatch, logs, ending):
    from support.bounds import until

    from velkor.cli import simulated

    command = [sys.executable, "-c", FAKE_GATEWAY, ending]
    monkeypatch.setattr(simulated, "gatewayCommand", lambda *_: command)
    gateway = await simulated.SimulatedGateway.start(7, None, 0.0, 1)
    assert gateway.address == ("127.0.0.1", 4999)
    told = [
        ("DEBUG", "[simgateway] client 1 connected"),
        ("WARNING", "[simgateway] a market step failed"),
        ("WARNING", "Traceback (most recent call last):"),  # a record's lines keep its level
    ]
    if ending == "crash":  # a gateway that ends under a running terminal is said to have ended
        told.append(("ERROR", "[simgateway] the simulated gateway ended (status 5)"))
    await until(lambda: len(logs) >= len(told))
    await gateway.stop()
    assert [(r.level, r.message) for r in logs] == told


# A development tree pulled past its last build: its Python modules ask a native one for a name
# (or a module) that only the next build makes.
BEHIND = {
    "a name a native module lacks": "import velkor.ordergate as m; del m.CLOSE_REF",
    "a module the last build did not make": "import sys; sys.modules['velkor.ordergate'] = None",
}


@pytest.mark.parametrize("behind", BEHIND.values(), ids=BEHIND)
def test_a_tree_built_from_older_sources_is_said_in_one_line(behind, tmp_path):
    # the tree made stale as the interpreter starts, before it runs the terminal as a user does
    (tmp_path / "sitecustomize.py").write_text(behind + "\n")
    path = os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")]))
    done = bounds.run(
        [sys.executable, "-m", "velkor.cli"],
        capture_output=True,
        text=True,
        input="",
        env={**os.environ, "PYTHONPATH": path},
    )
    assert done.returncode == 1
    assert "Traceback" not in done.stderr and done.stdout == ""
    (said,) = done.stderr.splitlines()
    variant = Path(sessions.__file__).absolute().parents[2].name  # build/VARIANT/pkg/velkor
    assert said.startswith(f"velkor's native modules in build/{variant} are older than its sources")
    assert said.endswith(f"run scripts/setup {variant} (scripts/terminal runs it before it starts)")
