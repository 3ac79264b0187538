"""The terminal: lines in, results out; as a subprocess and driven in-process."""

import asyncio
import io
import socket
from types import SimpleNamespace

import pytest

from velkor.cli.__main__ import Terminal, keepConnected, parseArgs


class ScriptedCommands:
    """A command set of a few words, standing where the host's `Dispatch` goes."""

    def __init__(self):
        self.d = SimpleNamespace(fullOps={"ok", "empty", "nothing", "boom", "gw"}, totalOps=set())
        self.seen = []

    async def runop(self, cmd, args="", state=None):
        self.seen.append((cmd, args, state))
        if cmd == "ok":
            return {"echo": args}
        if cmd == "empty":
            return {}
        if cmd == "boom":
            raise KeyError("missing")
        if cmd == "gw":
            raise ConnectionError("Command 'IOpGw' requires a live market data gateway (e.g. --ibkr).")
        if cmd == "bad":
            return {"error": "Invalid arguments for 'bad'. See help for usage."}
        return None


@pytest.fixture
def terminal(sim_host):
    sim_host._dispatch = ScriptedCommands()
    out = io.StringIO()
    return Terminal(sim_host, out=out), out


@pytest.mark.parametrize(
    "line, shown",
    [
        ("ok  hello world ", "{'echo': 'hello world'}"),
        ("empty", "{}"),
        ("nothing", ""),
        ("bad x", "error: Invalid arguments for 'bad'. See help for usage."),
        ("boom", "error: boom failed: KeyError: 'missing'"),
        ("gw", "error: Command 'IOpGw' requires a live market data gateway (e.g. --ibkr)."),
        ("nosuch a b", "error: unknown command 'nosuch'"),
        ("# a comment", ""),
    ],
)
async def test_lines_and_what_they_show(terminal, sim_host, line, shown):
    term, out = terminal
    await term.runLine(line)
    assert out.getvalue().strip() == shown
    if shown and not line.startswith("#") and line.split()[0] in sim_host.dispatch.d.fullOps:
        word, state = sim_host.dispatch.seen[-1][0], sim_host.dispatch.seen[-1][2]
        assert word == line.split()[0] and state is sim_host


async def test_empty_line_shows_the_quote_table(terminal, sim_host, quoted):
    term, out = terminal
    await term.runLine("")
    assert out.getvalue().strip() == "(no quotes)"
    await quoted("AAPL", "SPX")
    await term.runLine("   ")
    rows = out.getvalue().strip().splitlines()[1:]
    assert [r.split()[:2] for r in rows] == [[":0", "SPX"], [":1", "AAPL"]]


async def test_toolbar_line_and_style(terminal, sim_host, quoted):
    term, _ = terminal
    await quoted("SPX")
    assert sim_host.toolbarText() == f"DU1234567 100,000.00  SPX {sim_host.quoteState['SPX'].last:,.2f}"
    assert term.toolbarStyle() is None
    sim_host.updateToolbarStyle("bg:#202020 #e0e0e0")
    assert term.toolbarStyle() is not None
    sim_host.updateToolbarStyle("not a style at all (")
    assert term.toolbarStyle() is None


async def test_quit_stops_the_loop(terminal):
    term, _ = terminal
    await term.runLine("quit")
    assert term.leaving


async def test_a_dropped_connection_comes_back_unless_exiting(terminal, sim_host, broker):
    term, out = terminal
    keepConnected(sim_host, term)
    broker.disconnect()
    for _ in range(3):
        await asyncio.sleep(0)
    assert sim_host.connected and not term.leaving
    sim_host.exiting = True
    broker.disconnect()
    for _ in range(3):
        await asyncio.sleep(0)
    assert not sim_host.connected and term.leaving
    assert out.getvalue().strip() == "Disconnected from the broker; leaving."


def test_piped_terminal_shows_quotes_and_stops_at_quit(run_terminal):
    done = run_terminal("", "quit", "never-run")
    assert done.returncode == 0
    assert "Velkor terminal on the simulated broker (seed 7, account DU1234567)" in done.stderr
    assert done.stdout.splitlines()[0] == "(no quotes)"
    assert "never-run" not in done.stdout + done.stderr


@pytest.mark.parametrize("arg", ["localhost", "localhost:port", ":4001"])
def test_bad_gateway_address_is_refused(capsys, arg):
    with pytest.raises(SystemExit) as stopped:
        parseArgs(["--ibkr", arg])
    assert stopped.value.code == 2 and "--ibkr takes HOST:PORT" in capsys.readouterr().err


def test_unreachable_gateway_is_reported(run_terminal):
    with socket.socket() as probe:  # a local port with nothing listening
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    done = run_terminal(args=("--ibkr", f"127.0.0.1:{port}"))
    assert done.returncode == 1 and f"Could not connect to the gateway at 127.0.0.1:{port}" in done.stderr
