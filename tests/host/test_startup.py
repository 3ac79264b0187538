"""The terminal's start: the toolbar's colours before the broker is reached, the quotes of the last
session back in their stored order, the start-up group or the default quotes, a failed start said
once; and what its lines say where nobody can be asked."""

import socket
import threading
from pathlib import Path

import pytest
from ib_async import Stock

pytest.importorskip("velkor.cmds.ralvonet")

from support import bounds  # noqa: E402
from velkor import sessions  # noqa: E402
from velkor.cli import startup  # noqa: E402
from velkor.cli.__main__ import loadWhatCommandsNeed  # noqa: E402

ROOT = Path(__file__).parents[2]


async def test_the_toolbar_colours_are_read_before_the_broker_is_reached(offline_sim_host):
    host = offline_sim_host
    host.cache.set(("colors", f"client-{host.clientId}"), {"colors": {"toolbar": "bg:#222222"}})
    await startup.prepare(host, loadWhatCommandsNeed)
    assert host.toolbarStyle == "bg:#222222" and not host.connected


async def test_the_snapshot_comes_back_in_its_stored_order(sim_host, monkeypatch):
    stored = [Stock(symbol, "SMART", "USD", conId=n) for n, symbol in ((3, "SPY"), (1, "AAPL"))]
    sim_host.cache.set(("quotes", f"client-{sim_host.clientId}"), {"contracts": stored})
    handed = []
    monkeypatch.setattr(sim_host, "addQuoteFromContract", lambda c: handed.append(c.symbol))
    await startup.restoreQuotes(sim_host)
    assert handed == ["SPY", "AAPL"]


@pytest.mark.parametrize(
    "group, started", [({"QQQ"}, {"QQQ"}), (None, {"MSFT"})], ids=["group saved", "no group"]
)
async def test_the_start_up_group_or_else_the_default_quotes(sim_host, monkeypatch, group, started):
    monkeypatch.setattr(startup, "DEFAULT_QUOTES", ("MSFT",))
    if group:
        sim_host.cache.set(("quotes", startup.STARTUP_GROUP), group)
    await startup.restoreQuotes(sim_host)
    assert set(sim_host.quoteState) == started


async def test_what_the_start_built_leaves_the_collectors_full_passes(tmp_path, monkeypatch):
    """The start's objects live as long as the terminal; frozen at its end, a full collection
    no longer walks them in the middle of a line (100 to 200 ms holding the loop)."""
    import gc

    from velkor.cli import VUZADevovidEdi
    from velkor.cli.__main__ import parseArgs

    frozen = []  # the test's own process stays as it is
    monkeypatch.setattr(gc, "freeze", lambda: frozen.append(host.connected))
    args = parseArgs(["--clock", "2026-01-06T10:30", "--data-dir", str(tmp_path)])
    host = VUZADevovidEdi.overTheWire(args.client_id, dataDir=str(tmp_path))
    started = startup.StartUp()
    try:
        await startup.startUp(host, args, loadWhatCommandsNeed, started)
    finally:
        host.close()
        if host.connected:
            host.exiting = True
            host.ib.disconnect()
        await started.stop()
    assert frozen == [True]  # once, with the session connected and its quotes back


def test_a_watchlist_saved_by_one_session_opens_the_next(run_terminal):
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
    assert [line.split()[1] for line in table[1:]] == ["AAPL", "SPY"]
    assert "Restored 2 quotes from snapshot" in again.stderr


def test_a_start_that_cannot_connect_is_said_once(run_terminal):
    with socket.socket() as closed:  # a port nobody listens on
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    done = run_terminal("alias", args=("--ibkr", f"127.0.0.1:{port}"), readable=True)
    assert done.returncode == 1
    assert done.stderr.count("Could not connect to the gateway") == 1
    assert "Traceback" not in done.stderr and done.stdout == ""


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
