"""The terminal: lines in, results out; as a subprocess and driven in-process."""

import asyncio
import fcntl
import gc
import io
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import pytest
from loguru import logger

from velkor.cli import CommandSetMissing, terminal_log
from velkor.cli.__main__ import Terminal, keepConnected, parseArgs
from support import bounds
from support.terminal import AtTerminal, plain


class ScriptedCommands:
    """A command set of a few words, standing where the host's `Dispatch` goes."""

    def __init__(self):
        self.d = SimpleNamespace(
            fullOps={
                "ok",
                "empty",
                "nothing",
                "boom",
                "gw",
                "deep",
                "odd",
                "sells",
                "prunes",
                "table",
                "watches",
                "gives-up",
                "refuses",
                "catches",
                "warns",
                "misses",
            },
            totalOps=set(),
            help=lambda word=None: {None: "All: ok", "ok": "ok: echoes"}.get(word),
        )
        self.seen = []
        self.fill = asyncio.Event()  # set: a fill arrives from the broker connection

    def knows(self, word) -> bool:
        """Whether `word` names one of these (the dispatcher's question)."""
        return word in self.d.fullOps or word in self.d.totalOps

    async def runop(self, cmd, args="", state=None):
        self.seen.append((cmd, args, state))
        if cmd == "ok":
            return {"echo": args}
        if cmd == "empty":
            return {}
        if cmd == "boom":
            raise KeyError("missing")
        if cmd == "gw":
            raise ConnectionError(
                "Command 'IOpGw' requires a live market data gateway (e.g. --ibkr)."
            )
        if cmd == "bad":
            return {"error": "Invalid arguments for 'bad'. See help for usage."}
        if cmd == "deep":  # deeper than the layout can recurse
            answer = {"action": "execute"}
            for _ in range(400):
                answer = {"result": answer}
            return answer
        if cmd == "odd":
            return Unshowable()
        if cmd == "sells":  # succeeds silently, saying what it did in the log
            logger.info("[MSFT] Sent order 3:\n SELL 5.0 MIDPRICE")
            return True
        if cmd == "table":  # shows its rows in the log, and answers them
            try:
                logger.level("FRAME")
            except ValueError:  # the command library registers it when it loads
                logger.level("FRAME", no=25)
            logger.log("FRAME", "sym  qty\nAAPL  10\nMSFT  5")
            return {"rows": [{"sym": "AAPL", "qty": 10}, {"sym": "MSFT", "qty": 5}], "total": 15}
        if cmd == "watches":  # logs its own line while the broker connection logs a fill
            logger.info("[SPY] watching")
            self.fill.set()
            for _ in range(3):
                await asyncio.sleep(0)
            return None
        if cmd == "prunes":
            logger.error("[global] No quote group found so using live quote list...")
            logger.info("[tech] kept 2")
            return None
        if cmd == "gives-up":  # as `straddle` refuses an option: its last words an error
            logger.info("[AAPL] Looking up")
            logger.error("Spreads are only supported on stocks and futures")
            return None
        if cmd == "refuses":  # as `straddle` gives up waiting for a quote
            logger.error("Quote didn't work? Can't do this without a quote.")
            return False
        if cmd == "catches":  # as `chain` catches a failed fetch, then says what it has
            try:
                raise TimeoutError()
            except TimeoutError:
                logger.exception("[SPY] Error while fetching contract details...")
            logger.info("Strikes: {}")
            return {}
        if cmd == "misses":  # as `modify` of an order it does not know: logged, then answered
            logger.error("Order [9] not found!")
            return {"error": "Order 9 not found"}
        if cmd == "warns":  # answers its failure with the text it warned of
            logger.warning("[1+1]: calculation error: Syntax error at column 2!")
            return {"command": "1+1", "error": "Syntax error at column 2", "success": False}
        return None


class Unshowable:
    def __repr__(self):
        raise ValueError("no text")


@pytest.fixture
def terminal(sim_host):
    sim_host._dispatch = ScriptedCommands()
    out = io.StringIO()
    return Terminal(sim_host, out=out), out


@pytest.mark.parametrize(
    "line, shown",
    [
        ("ok  hello world ", "echo  hello world"),
        ("empty", "done: empty"),
        ("nothing", "done: nothing"),
        ("bad x", "error: Invalid arguments for 'bad'. See help for usage."),
        ("boom", "error: boom failed: no entry 'missing'"),
        ("gw", "error: Command 'IOpGw' requires a live market data gateway (e.g. --ibkr)."),
        ("nosuch a b", "error: unknown command 'nosuch'"),
        ("# a comment", ""),
        ("?", "All: ok"),
        ("help", "All: ok"),
        ("? ok", "ok: echoes"),
        ("help ok", "ok: echoes"),
        ("help nosuch", "error: unknown command 'nosuch'"),
        ("odd", "<a Unshowable that cannot be shown: no text>"),
        ("sells MSFT", "done: [MSFT] Sent order 3: SELL 5.0 MIDPRICE"),
        # the command's last words, whatever level it logged the ones before at
        ("prunes tech", "done: [tech] kept 2"),
        # nothing answered, and the log says the command failed: said as a failure
        ("gives-up", "error: Spreads are only supported on stocks and futures"),
        ("refuses", "error: Quote didn't work? Can't do this without a quote."),
        ("catches", "error: [SPY] Error while fetching contract details..."),
    ],
)
async def test_lines_and_what_they_show(terminal, sim_host, line, shown):
    term, out = terminal
    await term.runLine(line)
    assert out.getvalue().strip() == shown
    assert term.failures == (1 if shown.startswith("error") else 0)
    if shown and not line.startswith("#") and line.split()[0] in sim_host.dispatch.d.fullOps:
        word, state = sim_host.dispatch.seen[-1][0], sim_host.dispatch.seen[-1][2]
        assert word == line.split()[0] and state is sim_host


async def test_an_event_logged_during_a_line_is_not_its_answer(terminal, sim_host):
    """A fill arriving while a line runs logs from the connection, not from the command."""
    term, out = terminal
    commands = sim_host._dispatch

    async def connection():
        await commands.fill.wait()
        logger.info("[AAPL] BOT 10 @ 236.21 (commission 1.00)")

    arriving = asyncio.ensure_future(connection())
    await term.runLine("watches")
    await arriving
    assert out.getvalue().strip() == "done: [SPY] watching"


@pytest.mark.parametrize("interactive, shownTimes", [(True, 1), (False, 2)])
async def test_a_warning_the_answer_repeats_is_shown_once_at_a_terminal(
    terminal, interactive, shownTimes, capsys
):
    """`math 1+1` showed its syntax error in the warning line and again in the answer, and
    `modify 9` of an order it does not know its "Order [9] not found!" and "Order 9 not
    found"."""
    from velkor.cli import terminal_log

    term, out = terminal
    term.interactive = interactive
    sink = terminal_log.SINK
    stream, sink.stream = sink.stream, terminal_log.stderr
    try:
        await term.runLine("warns")
        await term.runLine("misses")
        await term.runLine("gives-up")  # an error the answer does not repeat is shown
    finally:
        sink.stream = stream
    screen = out.getvalue() + capsys.readouterr().err
    assert screen.count("Syntax error at column 2") == shownTimes
    assert screen.count("not found") == shownTimes, screen
    assert "error: Syntax error at column 2" in out.getvalue()
    assert screen.count("Spreads are only supported") == 2  # its log line, and the line's error


async def test_the_reconnection_notice_wraps_at_the_width(terminal, monkeypatch):
    """The terminal's own line under a refused command was written as it stood, past the
    width of the terminal, while the refusal above it was wrapped."""
    from velkor.cli.display import streams

    term, out = terminal
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: 40)

    async def nothing():
        pass

    where = "gateway.broker-site.example.com:4002"
    term.reconnection = SimpleNamespace(
        awaitAttempt=nothing,
        notice=lambda: f"not connected to the broker gateway at {where}; reconnecting",
    )
    await term.runLine("gw")
    lines = out.getvalue().splitlines()
    assert all(len(line) <= 40 for line in lines), lines
    assert " ".join(lines).endswith(f"not connected to the broker gateway at {where}; reconnecting")


async def test_a_warning_before_more_work_shows_as_the_loop_turns(terminal, capsys):
    from velkor.cli import terminal_log
    from velkor.cli.terminal_log import RUNNING, CommandLog

    sink = terminal_log.SINK
    stream, sink.stream = sink.stream, terminal_log.stderr
    said = CommandLog()
    running = RUNNING.set(said)
    try:
        logger.warning("Ask not populated. Waiting...")
        assert "Waiting" not in capsys.readouterr().err  # held while the command may answer
        await asyncio.sleep(0)
        assert "Ask not populated. Waiting..." in capsys.readouterr().err  # it went on: shown
        logger.warning("first")
        logger.info("second")  # the warning is no longer the last word: shown before it
        assert capsys.readouterr().err.split("first")[1].count("second") == 1
    finally:
        RUNNING.reset(running)
        sink.stream = stream


async def test_ctrl_c_that_the_command_catches_still_ends_the_line(terminal, sim_host):
    """`chain SPX refresh` catches the cancellation and answers {}: "done: Strikes: {}"."""
    term, out = terminal
    started = asyncio.Event()

    async def runop(cmd, args="", state=None):
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            logger.info("Strikes: {}")
        return {}

    sim_host.dispatch.runop = runop
    line = asyncio.ensure_future(term.runLine("empty SPX refresh"))
    await started.wait()
    line.cancel()
    with pytest.raises(asyncio.CancelledError):
        await line
    assert out.getvalue() == ""  # the line is said by whoever pressed Ctrl-C (cutShort)
    term.cutShort("empty SPX refresh")
    assert out.getvalue() == "Cancelled by Ctrl-C: empty SPX refresh\n" and term.failures == 1


async def test_a_key_or_a_line_of_the_trader_holds_off_the_collectors_review(terminal, monkeypatch):
    """A review of the collector walks every object the session holds, a key pressed meanwhile
    waiting for it: each key at the prompt and each line say the trader is there."""
    import sys

    from prompt_toolkit.application import create_app_session
    from prompt_toolkit.input import create_pipe_input
    from prompt_toolkit.output import DummyOutput

    from velkor.cli import startup

    term, out = terminal
    term.interactive = True
    said = []
    monkeypatch.setattr(
        startup, "active", lambda: said.append(sys._getframe(1).f_globals["__name__"])
    )
    with create_pipe_input() as keys, create_app_session(input=keys, output=DummyOutput()):
        keys.send_text("ok one\r\x04")
        await bounds.within(term.run(), "the terminal's end")
    assert out.getvalue().splitlines() == ["echo  one"]
    assert said.count("velkor.cli.terminal.running") == 2  # the line's start and end
    assert said.count("velkor.cli.terminal.prompt") >= 2  # its keys, Ctrl-D's after it


async def test_ctrl_c_as_a_line_is_handed_over_cancels_that_line(terminal, monkeypatch):
    """The prompt lets go of the keys (Ctrl-C is a signal again) before the line's task is
    made, and a paste's next line is made after the one before has ended: a Ctrl-C in that
    while was lost and the line ran, on a busy machine most of all. One that comes before the
    prompt shows again is for no line."""
    from prompt_toolkit import PromptSession
    from prompt_toolkit.application import create_app_session
    from prompt_toolkit.input import create_pipe_input
    from prompt_toolkit.output import DummyOutput

    from velkor.cli import terminal_log

    term, out = terminal
    term.interactive = True
    prompted, drained = PromptSession.prompt_async, terminal_log.OUTPUT.drained

    async def prompt(session, *args, **kwargs):
        term.interrupt()  # after the line before has ended: too late for it
        line = await prompted(session, *args, **kwargs)
        if line == "ok two":  # the signal's handler runs as the prompt lets go
            term.interrupt()
        return line

    async def between():  # what a line wrote is written before the next is made
        await drained()
        if out.getvalue().endswith("echo  four\n"):
            term.interrupt()

    monkeypatch.setattr(PromptSession, "prompt_async", prompt)
    monkeypatch.setattr(terminal_log.OUTPUT, "drained", between)
    with create_pipe_input() as keys, create_app_session(input=keys, output=DummyOutput()):
        pasted = "\x1b[200~ok four\nok five\nok six\x1b[201~"
        keys.send_text(f"ok one\rok two\rok three\r{pasted}\rok seven\r\x04")
        await bounds.within(term.run(), "the terminal's end")
    assert out.getvalue().splitlines() == [
        "echo  one",
        "Cancelled by Ctrl-C: ok two",
        "echo  three",
        "velkor> ok four",
        "echo  four",
        "velkor> ok five",
        "Cancelled by Ctrl-C: ok five",
        "Not run, the 1 line pasted after it: ok six",
        "echo  seven",
    ]
    assert term.failures == 2


@pytest.mark.parametrize(
    "line, shown",
    [
        ("ok  hello world ", "{'echo': 'hello world'}"),
        ("empty", "{}"),
        ("nothing", ""),
        ("bad x", "error: Invalid arguments for 'bad'. See help for usage."),
        ("boom", "error: boom failed: no entry 'missing'"),
        ("odd", "<a Unshowable that cannot be shown: no text>"),
        ("gives-up", "error: Spreads are only supported on stocks and futures"),
    ],
)
async def test_raw_answers_are_their_python_form(terminal, line, shown):
    term, out = terminal
    term.raw = True
    await term.runLine(line)
    assert out.getvalue().strip() == shown
    assert term.failures == (1 if shown.startswith("error") else 0)


@pytest.fixture
def no_collection():
    """No garbage collection while the test runs: one that falls due deep in a layout at the
    recursion limit runs the finalizers of whatever earlier work left behind with no stack to
    spare, and their errors (unraisable) fail the test whichever way the layout went."""
    gc.disable()
    yield
    gc.enable()


async def test_a_result_too_deep_to_lay_out(terminal, logs, no_collection):
    term, out = terminal
    term.raw = True
    await term.runLine("deep")
    shown = out.getvalue().strip()
    assert shown.startswith("{'result': {'result': ") and shown.endswith(
        "{'action': 'execute'}" + "}" * 400
    )
    assert logs.levels() == ["WARNING"] and "maximum recursion depth" in logs[0].message
    term.raw = False
    out.seek(0)
    out.truncate()
    await term.runLine("deep")
    lines = out.getvalue().strip().splitlines()
    assert lines[0] == "result" and lines[-1].endswith("result: …")
    assert term.failures == 0


class Failing:
    """A command set whose one word fails as a command's own fault or a typo's would."""

    def __init__(self, error):
        self.error = error
        self.d = SimpleNamespace(fullOps={"fails"}, totalOps=set())

    def knows(self, word) -> bool:
        """Whether `word` names one of these (the dispatcher's question)."""
        return word in self.d.fullOps or word in self.d.totalOps

    async def runop(self, cmd, args="", state=None):
        raise self.error


SETTING = "velkor.cli.display.LARGE_ANSWER"  # a bound read as a command's answer is shown


@pytest.mark.parametrize(
    "error, reason",
    [
        (ValueError("Unbalanced braces in '{AAPL,MSFT'"), "Unbalanced braces in '{AAPL,MSFT'"),
        (OverflowError("Python int too large to convert to C long"), "a number is too large"),
        (AttributeError("'NoneType' object has no attribute 'secType'"), "an internal error"),
        (TypeError("unsupported operand type(s) for +: 'int' and 'str'"), "an internal error"),
        (TypeError(f"setting {SETTING} must be an int from 0 to 5, not nan"), f"setting {SETTING}"),
        (RecursionError("maximum recursion depth exceeded"), "the input nests too deeply"),
        (RuntimeError(""), "no reason given (--debug shows the details)"),
    ],
)
async def test_a_failing_command_is_said_without_python_internals(sim_host, logs, error, reason):
    out = io.StringIO()
    sim_host._dispatch = Failing(error)
    await Terminal(sim_host, out=out).runLine("fails now")
    assert out.getvalue().startswith(f"error: fails failed: {reason}")
    assert type(error).__name__ not in out.getvalue() and not logs
    # --debug keeps the kind of error, and logs where it came from.
    out = io.StringIO()
    await Terminal(sim_host, out=out, debug=True).runLine("fails now")
    assert out.getvalue() == f"error: fails failed: {type(error).__name__}: {error}\n"
    assert logs.brief() == [("ERROR", "[fails] failed", logs[0].exception)]
    assert logs[0].exception.value is error


async def test_rows_a_line_cut_short_had_added_are_said(sim_host, monkeypatch):
    """Ctrl-C during an `add` leaves the rows it had entered in the table, numbered: they are
    said as any line's are, where the line said only that it was cut short and a `buy :0` typed
    next would have hit a row never shown."""
    entered = asyncio.Event()
    plain = sim_host.runop

    async def runop(word, text=""):
        if word != "hold":
            return await plain(word, text)
        await plain("add", "AAPL MSFT")
        entered.set()
        await asyncio.sleep(3600)  # until Ctrl-C

    monkeypatch.setattr(sim_host, "runop", runop)
    out = io.StringIO()
    term = Terminal(sim_host, out=out)
    line = asyncio.ensure_future(term.runCancellable("hold"))
    await bounds.within(entered.wait(), "the rows entered")
    term.interrupt()
    await bounds.within(line, "the line cut short")
    assert out.getvalue().splitlines()[-2:] == [
        "rows added by this line  :0 AAPL, :1 MSFT",
        "Cancelled by Ctrl-C: hold",
    ]


@pytest.mark.parametrize(
    "line, row", [("chain :9", ":9"), ("prequalify :9", ":9"), ("chain :abc", ":abc")]
)
async def test_a_row_the_quote_table_lacks_is_said_as_the_cause(sim_host, quoted, line, row):
    """`chain :9` with two rows failed as "an internal error of the command (--debug shows
    where)": the command checks the row it resolved with an assertion, which has no words; so
    did a row typed wrong (":abc")."""
    await quoted("AAPL", "SPY")
    out = io.StringIO()
    await Terminal(sim_host, out=out).runLine(line)
    word = line.split()[0]
    said = f"error: {word} failed: no row {row} in the quote table (it has rows :0 to :1)\n"
    assert out.getvalue() == said


async def test_an_answer_a_display_bound_cannot_draw_fails_the_line_not_the_terminal(
    sim_host, monkeypatch
):
    """A display bound its setting cannot hold ended the terminal with a traceback."""
    from velkor.cli import display

    monkeypatch.setattr(display, "LARGE_ANSWER", float("nan"))
    out = io.StringIO()
    terminal = Terminal(sim_host, out=out)
    await terminal.runLine("math (+ 1 2)")
    assert out.getvalue().startswith(f"error: math failed: setting {SETTING} must be an int from ")
    assert terminal.failures == 1


def test_numpy_scalars_of_frame_answers_show_as_plain_numbers():
    import numpy as np

    from velkor.cli.__main__ import render

    shown = render(
        {
            "revenue": np.float64(391035000000.0),
            "count": np.int64(3),
            "flags": [np.bool_(True)],
            "missing": np.float64("nan"),
            "day": np.datetime64("2024-01-02"),
        }
    )
    assert "np." not in shown and "numpy" not in shown
    for part in (
        "'revenue': 391035000000.0",
        "'count': 3",
        "'flags': [True]",
        "'missing': float('nan')",
        "'day': datetime.date(2024, 1, 2)",
    ):
        assert part in shown, shown


async def test_empty_line_shows_the_quote_table(terminal, sim_host, quoted):
    term, out = terminal
    await term.runLine("")
    assert out.getvalue().strip() == "(no quotes)"
    await quoted("AAPL", "SPX")
    await term.runLine("   ")
    rows = out.getvalue().strip().splitlines()[1:]
    assert [r.split()[:2] for r in rows] == [["row", "quote"], [":0", "AAPL"], [":1", "SPX"]]


async def test_toolbar_line_and_style(terminal, sim_host, quoted):
    term, _ = terminal
    await quoted("SPX")
    assert (
        sim_host.toolbarText()
        == f"DU1234567 100,000.00  SPX {sim_host.quoteState['SPX'].last:,.2f}"
    )
    assert term.toolbarStyle() is None
    sim_host.updateToolbarStyle("bg:#202020 #e0e0e0")
    assert toolbarColours(term) == ("202020", "e0e0e0", True)  # the prompt's own reverse stays
    with pytest.raises(ValueError, match="no toolbar style 'not a style at all \\('"):
        sim_host.updateToolbarStyle("not a style at all (")
    assert sim_host.toolbarStyle == "bg:#202020 #e0e0e0"  # kept as it was


async def test_the_toolbar_keeps_whole_quotes_within_the_width_and_a_lost_gateway_in_sight(
    terminal, sim_host, broker, quoted
):
    """The prompt cuts its toolbar at the screen's edge: past eight quotes (or a few long ones)
    that took the end of a quote, and the mark of a lost gateway, with it."""
    from prompt_toolkit.application import Application
    from prompt_toolkit.application.current import set_app
    from prompt_toolkit.data_structures import Size
    from prompt_toolkit.output import DummyOutput

    class Screen(DummyOutput):
        def __init__(self, columns):
            super().__init__()
            self.columns = columns

        def get_size(self):
            return Size(rows=40, columns=self.columns)

    def toolbar(columns):
        with set_app(Application(output=Screen(columns))):
            return term.toolbarText()

    term, _ = terminal
    await quoted("AAPL", "MSFT", "QQQ", "SPY", "IWM", "TSLA", "AAPL260116C00240000", "/ES")
    whole = sim_host.toolbarText()
    for columns in (120, 80, 30):
        shown = toolbar(columns)
        assert len(shown) <= columns and whole.startswith(shown), (columns, shown)
        rest = whole[len(shown) :]
        assert rest == "" or rest.startswith("  "), (columns, shown)  # no quote cut inside
    broker.disconnect()
    for columns in (80, 120):
        shown = toolbar(columns)
        assert len(shown) <= columns and shown.startswith("DU1234567 100,000.00  [disconnected]")


def toolbarColours(term):
    """The toolbar's background, foreground and reversal as the prompt draws them."""
    from prompt_toolkit.styles import default_ui_style, merge_styles

    style = term.toolbarStyle()
    attrs = merge_styles([default_ui_style(), style]).get_attrs_for_style_str(
        "class:bottom-toolbar"
    )
    return attrs.bgcolor, attrs.color, attrs.reverse


@pytest.mark.parametrize(
    "line, colours",
    [
        ("vinquol dark", ("262626", "e4e4e4", False)),
        ("vinquol light", ("e4e4e4", "262626", False)),
        ("vinquol DARK", ("262626", "e4e4e4", False)),
    ],
)
async def test_the_named_toolbar_styles_that_vinquol_offers(terminal, sim_host, line, colours):
    """`vinquol dark` and `vinquol light`, its help's own examples, changed nothing."""
    term, out = terminal
    sim_host._dispatch = None  # the real command set
    await term.runLine(line)
    assert term.failures == 0 and toolbarColours(term) == colours
    await term.runLine("vinquol blue-ish")
    assert out.getvalue().splitlines()[-1] == (
        "error: vinquol failed: no toolbar style 'blue-ish': use dark, light or a style such as "
        "'bg:#202020 #e0e0e0'"
    )
    assert toolbarColours(term) == colours and term.failures == 1


async def test_the_command_set_loads_in_a_worker_while_the_first_line_is_awaited(
    terminal, sim_host, monkeypatch
):
    term, out = terminal
    scripted, threads = sim_host._dispatch, []

    def dispatch(host):
        threads.append(threading.current_thread() is threading.main_thread())
        if len(threads) == 1:
            time.sleep(0.2)  # a slow load: the first line waits for it, not for a second one
        return scripted

    monkeypatch.setattr(type(sim_host), "dispatch", property(dispatch))

    async def lines():
        yield "ok first"
        yield "ok second"

    term.lines = lines
    await term.run()
    assert threads[0] is False and all(threads[1:])
    assert out.getvalue().split("\n")[:2] == ["echo  first", "echo  second"]


async def test_a_command_set_that_cannot_load_is_said_by_the_first_command(
    terminal, sim_host, monkeypatch
):
    term, out = terminal

    def dispatch(host):
        raise CommandSetMissing("The command set is not available in this build (broken)")

    monkeypatch.setattr(type(sim_host), "dispatch", property(dispatch))

    async def lines():
        yield "ok first"

    term.lines = lines
    await term.run()
    assert (
        out.getvalue().strip() == ("error: The command set is not available in this build (broken)")
        and term.failures == 1
    )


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
    await bounds.within(term.reconnection.task, "the attempts' end")  # ended without an error
    sim_host.exiting = True
    broker.disconnect()
    for _ in range(3):
        await asyncio.sleep(0)
    assert not sim_host.connected and term.leaving
    assert out.getvalue().strip() == "Disconnected from the broker; leaving."


def test_a_request_the_gateway_refuses_as_invalid_is_said_with_its_cause(run_terminal):
    """The gateway refuses a history of a bar size it has none of with a warning (321), which
    the broker client logs as information: the trader read only "No historical data returned".
    Its other information (the order's statuses) stays out of the log."""
    done = run_terminal('quentaro SPY 10 "7 mins"', "buy AAPL 1 LMT 100", readable=True)
    warned = [line for line in done.stderr.splitlines() if "Warning 321" in line]
    assert len(warned) == 1 and "| WARNING  |" in warned[0], done.stderr
    assert "bar size setting is invalid" in warned[0]
    assert "No historical data returned for 'SPY'" in done.stdout
    assert "Sent order" in done.stderr and "orderStatus" not in done.stderr, done.stderr


def test_a_row_reference_names_the_same_row_with_raw_answers_as_without(run_terminal, tmp_path):
    """With --raw the rows a line added kept the order they were entered in, where the readable
    terminal numbers them by type and key: the same script's `rm :3` took off TSLA with --raw
    and NVDA without (so would `buy :3 ...` have bought another stock)."""
    lines = ("add AAPL MSFT NVDA TSLA AMD", "rm :3", "")
    tables = []
    for readable in (False, True):
        data = tmp_path / f"readable-{readable}"
        done = run_terminal(*lines, args=("--data-dir", str(data)), readable=readable)
        assert done.returncode == 0, done.stderr
        table = done.stdout[done.stdout.index("row  quote") :].splitlines()
        tables.append([row.split()[:2] for row in table[1:]])
    assert tables[0] == tables[1] == [[":0", "AAPL"], [":1", "AMD"], [":2", "MSFT"], [":3", "TSLA"]]


def test_piped_terminal_shows_quotes_and_stops_at_quit(run_terminal):
    done = run_terminal("", "quit", "never-run")
    assert done.returncode == 0
    assert (
        "Velkor terminal on the simulated broker (seed 7, account DU1234567) through its gateway at 127.0.0.1:"
        in done.stderr
    )
    assert done.stdout.splitlines()[0] == "(no quotes)"
    assert "never-run" not in done.stdout + done.stderr


def test_piped_failures_read_as_failures_and_fail_the_run(run_terminal):
    """`straddle` on an option answered "done: Spreads are only supported…" with exit status 0;
    `set dte 1e400` was kept, and `straddle AAPL 0` then ended in an interpreter's message."""
    done = run_terminal(
        "straddle AAPL260116C00230000 0", "set dte 1e400", "straddle AAPL 0", readable=True
    )
    said = done.stdout.splitlines()
    assert done.returncode == 1
    assert said[0].startswith(
        "error: Spreads are only supported on stocks and futures and index options, but you "
        "tried to run a spread on: Option("
    )
    assert said[1] == (
        "error: set failed: dte takes a whole number of days, such as 0, 1 or -1, not '1e400'"
    )
    assert said[2].startswith("added") and not any("error" in line for line in said[2:])


@pytest.mark.parametrize("arg", ["localhost", "localhost:port", ":4001"])
def test_bad_gateway_address_is_refused(capsys, arg):
    with pytest.raises(SystemExit) as stopped:
        parseArgs(["--ibkr", arg])
    assert stopped.value.code == 2 and "--ibkr takes HOST:PORT" in capsys.readouterr().err


def test_piped_text_that_is_no_utf8_reaches_the_commands_and_comes_back(run_terminal):
    done = run_terminal("alias \udcff", 'alias caf\udce9 "alias \udcff"', "caf\udce9")
    assert done.returncode == 1, done.stderr  # the first line failed: no such alias
    assert "bad_cast" not in done.stdout + done.stderr
    assert "'error': \"Alias '\\udcff' not found\"" in done.stdout
    assert "'alias': 'caf\\udce9'" in done.stdout and "'action': 'set'" in done.stdout
    # The alias ran the failing line: its answer holds the target's error and repeats it.
    assert done.stdout.count("Alias '\\udcff' not found") == 3


def test_an_unusable_data_directory_is_said_once_at_start_up(run_terminal, tmp_path):
    (tmp_path / "a-file").write_text("")
    data = tmp_path / "a-file" / "data"
    done = run_terminal("alias", "alias", args=("--data-dir", str(data)))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        f"The data directory {data} cannot be written (Not a directory); "
        "set VELKOR_DATA_DIR or --data-dir to a writable directory."
    ]


def test_unreachable_gateway_is_reported(run_terminal):
    # a local port with nothing listening, held for the whole run: no server another test
    # starts meanwhile (a simulated gateway) can take it
    with bounds.refusing_port() as port:
        done = run_terminal(args=("--ibkr", f"127.0.0.1:{port}"))
    assert (
        done.returncode == 1
        and f"Could not connect to the gateway at 127.0.0.1:{port}" in done.stderr
    )


def _closing(listener: socket.socket) -> None:
    """Takes one connection, reads the client's greeting and closes it."""
    connection, _ = listener.accept()
    with connection:
        connection.recv(4096)


@pytest.mark.parametrize(
    "closes, timeout, cause",
    [
        (False, 0.5, "no answer to the handshake within 0.5 s (CONNECT_TIMEOUT)"),
        # said as it happens, not once a bound as long as the suite's own has run out
        (True, bounds.WAIT, "the gateway closed the connection during the handshake"),
    ],
)
def test_a_gateway_that_fails_the_handshake_is_said_with_its_cause(
    tmp_path, closes, timeout, cause
):
    start = (  # the terminal with its CONNECT_TIMEOUT, which is a module setting
        f"import sys, velkor.cli; velkor.cli.CONNECT_TIMEOUT = {timeout!r}; "
        "from velkor.cli.__main__ import runTerminal; sys.exit(runTerminal(sys.argv[1:]))"
    )
    with socket.socket() as gateway:  # accepts, then says nothing (or closes)
        gateway.bind(("127.0.0.1", 0))
        gateway.listen()
        port = gateway.getsockname()[1]
        if closes:
            threading.Thread(target=_closing, args=(gateway,), daemon=True).start()
        done = bounds.run(
            [sys.executable, "-c", start, "--ibkr", f"127.0.0.1:{port}", "--data-dir", "data"],
            input="positions\n",
            capture_output=True,
            text=True,
            cwd=tmp_path,
        )
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert (
        f"Could not connect to the gateway at 127.0.0.1:{port}: {cause}"
    ) in done.stderr.splitlines(), done.stderr


def test_ctrl_c_drops_the_typed_line_or_cancels_the_command_and_the_terminal_goes_on(
    tmp_path, data_dir
):
    term = AtTerminal(tmp_path)
    term.read_until("velkor>")
    term.type(b"alias half-typed")
    term.type(b"\x03")  # at the prompt: the line is dropped, the terminal stays
    term.type(b"alias\r")
    term.read_until("'action': 'list'")
    term.type(b"slow\r")
    term.read_until("slow started")
    term.type(b"\x03")  # during a command: that command is cancelled
    term.read_until("slow cancelled")
    term.read_until("Cancelled by Ctrl-C: slow")
    term.type(b"stubborn\r")  # a command that catches Ctrl-C and answers: the line is cut short
    term.read_until("stubborn started")
    term.type(b"\x03")
    term.read_until("stubborn caught it")
    shown = term.read_until("Cancelled by Ctrl-C: stubborn")
    assert "{}" not in shown and "done" not in shown
    term.type(b"alias\r")
    term.read_until("'action': 'list'")
    term.read_until(
        "velkor>"
    )  # keys typed ahead of the prompt meet the line discipline, not the prompt
    term.type(b"\x04")  # Ctrl-D leaves
    assert term.finish() == 0
    assert "Traceback" not in term.seen and "never retrieved" not in term.seen


def _importing(pid: int) -> bool:
    """Whether a process has loaded the project's native runtime: it is importing the terminal."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libvkcore" in maps.read()


def _held_still(pid: int) -> None:
    """Stops a process and returns once it stands (a stop signal is taken in the process's own
    time)."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + bounds.WAIT
    while open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()[0] != "T":
        assert time.monotonic() < deadline, f"process {pid} did not stop"
        time.sleep(0.0005)


def _drained(term: AtTerminal) -> None:
    """What the screen has been sent so far, read into `term.seen` without waiting."""
    while select.select([term.fd], [], [], 0)[0]:
        try:
            chunk = os.read(term.fd, 65536)
        except OSError:
            return
        if not chunk:
            return
        term.seen += chunk.decode(errors="replace")


def _signal_state(pid: int) -> str:
    """What a process blocks, ignores and catches, as its status tells (said when it outlives
    the signal it was sent)."""
    with open(f"/proc/{pid}/status") as status:
        return " ".join(line for line in status.read().splitlines() if line.startswith("Sig"))


def _interrupted_while_importing(tmp_path) -> AtTerminal:
    """The terminal as `scripts/terminal` starts it, sent Ctrl-C's signal while it imports. It
    is held still at each look, so that the signal lands where the look found it: looked at
    while it ran, a loaded machine let it reach its prompt (where the signal is the prompt's)
    between a look and the signal. A try whose first look at the import already finds the
    prompt drawn starts again."""
    command = [sys.executable, "-m", "velkor.cli", "--tick", "0", "--data-dir", "data"]
    for _ in range(5):
        term = AtTerminal(tmp_path, command=command)
        deadline = time.monotonic() + bounds.WAIT
        while True:
            assert time.monotonic() < deadline and term.proc.poll() is None, term.seen
            _held_still(term.proc.pid)
            if _importing(term.proc.pid):
                break
            os.kill(term.proc.pid, signal.SIGCONT)
            time.sleep(0.001)
        _drained(term)
        if "velkor>" not in term.seen:
            term.signals = _signal_state(term.proc.pid)
            term.proc.send_signal(signal.SIGINT)  # the keys' signal: the pty is not its terminal
            os.kill(term.proc.pid, signal.SIGCONT)
            return term
        term.proc.kill()
        bounds.wait(term.proc)
        os.close(term.fd)
    raise AssertionError("each try reached the prompt before a look found it importing")


@pytest.mark.parametrize("when", ["importing", "starting its gateway"])
def test_ctrl_c_before_the_prompt_ends_the_terminal_in_one_line(tmp_path, data_dir, when):
    """Ctrl-C while the interpreter still imported printed a traceback of forty lines."""
    if when == "importing":
        term = _interrupted_while_importing(tmp_path)
    else:
        term = AtTerminal(tmp_path, env={"TERMINAL_PROG_SAY_GATEWAY": "1"})
        term.read_until("gateway process started")
        term.type(b"\x03")
    try:
        status = term.finish()
    except AssertionError as error:
        state = getattr(term, "signals", "")
        raise AssertionError(
            f"{error}; at the signal: {state}; shown: {term.seen[-1500:]!r}"
        ) from None
    assert status == 130
    said = [plain(line) for line in term.seen.split("\r\n") if plain(line).strip()]
    # Once the loop runs, its runner signs off as at every end ("Done!").
    ending = ["Stopped by Ctrl-C while starting.", *(["Done!"] if said[-1:] == ["Done!"] else [])]
    assert said[-len(ending) :] == ending and "velkor>" not in term.seen, said
    assert "Traceback" not in term.seen and len(said) <= 4, said


@pytest.mark.parametrize("columns", [60, 80])
def test_the_line_after_an_echoed_ctrl_c_starts_at_the_edge(tmp_path, data_dir, columns):
    """The line discipline echoes "^C" where the cursor stands: the terminal's own line after it
    began two columns in, and one as wide as the screen ran past its edge and wrapped."""
    term = AtTerminal(tmp_path, columns=columns)
    term.read_until("velkor>")
    said = "Cancelled by Ctrl-C: hush "
    line = "hush " + "x" * (columns - len(said))
    term.type(line.encode() + b"\r")
    term.read_until("hush started")
    term.until_signals()  # the keys are the line discipline's again: it echoes the Ctrl-C
    term.type(b"\x03")
    screen = [plain(piece) for piece in term.read_until("velkor>").split("\r\n")]
    term.type(b"\x04")
    assert term.finish() == 0
    assert said + line[5:] in screen, screen  # whole, from the screen's edge
    assert all(len(piece) <= columns for piece in screen), screen


def test_lines_pasted_at_once_run_each_in_order_and_ctrl_c_stops_the_rest(tmp_path, data_dir):
    """A terminal pastes several lines as one text (bracketed paste): the whole ran as one line,
    its first word's ("math (+ 1 2) math (* 2 3)": a syntax error; "add A\\nrm B" adds RM)."""
    term = AtTerminal(tmp_path)
    term.read_until("velkor>")
    paste = b"\x1b[200~math (+ 1 2)\nalias\nmath (* 2 3)\n\x1b[201~"
    term.type(paste + b"\r")
    term.read_until("\x1b[?2004l")  # the prompt done with the text: what the lines show
    shown = [plain(line) for line in term.read_until("\x1b[?2004h").split("\r\n")]
    order = ["velkor> math (+ 1 2)", "    'result': Decimal('3'),", "velkor> alias"]
    order += ["    'action': 'list'", "velkor> math (* 2 3)", "    'result': Decimal('6'),"]
    assert [line for line in shown if line in order] == order, shown
    term.type(b"\x1b[200~slow\nmath (+ 2 2)\nalias\x1b[201~\r")
    term.read_until("slow started")
    term.type(b"\x03")  # Ctrl-C stops the line and what was pasted after it
    said = plain(term.read_until("\x1b[?2004h"))  # the prompt back
    assert "Cancelled by Ctrl-C: slow\r\n" in said
    assert "Not run, the 2 lines pasted after it: math (+ 2 2); alias" in said, said
    term.type(b"\x04")
    assert term.finish() == 0
    assert "Decimal('4')" not in term.seen and "Traceback" not in term.seen


def piped(cwd, **env) -> subprocess.Popen:
    """The test program with its standard streams piped (`env` added to the environment)."""
    return subprocess.Popen(
        [sys.executable, str(AtTerminal.PROGRAM), "--tick", "0", "--raw"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=cwd,
        env=dict(os.environ, **env),
    )


def test_ctrl_c_in_a_piped_run_ends_it_and_says_which_line_it_cut_short(tmp_path, data_dir):
    """A command that caught Ctrl-C and answered (`chain` keeps its saved strikes and answers
    an empty map) read as its answer ("done: Strikes: {}"), and the run went on with exit 0."""
    program = piped(tmp_path)
    program.stdin.write("stubborn\nalias\n")
    program.stdin.flush()
    said = bounds.Lines(program.stdout)
    said.until("stubborn started")
    program.send_signal(signal.SIGINT)
    program.stdin.close()
    assert bounds.wait(program) == 130
    rest = said.rest()
    assert rest[-2:] == ["stubborn caught it", "Cancelled by Ctrl-C: stubborn"], rest
    assert "Traceback" not in program.stderr.read()


def test_ctrl_c_while_a_piped_run_starts_its_gateway_ends_it_quietly(tmp_path, data_dir):
    """Ctrl-C before the simulated gateway listened ended the run with asyncio's "Future
    exception was never retrieved … GatewayNotStarted('… (status 0): nothing said')"."""
    program = piped(tmp_path, TERMINAL_PROG_SAY_GATEWAY="1")
    program.stdin.write("alias\n")
    program.stdin.close()
    said = bounds.Lines(program.stdout)
    said.until("gateway process started")
    program.send_signal(signal.SIGINT)
    assert bounds.wait(program) == 130
    assert "builtin" not in " ".join(said.rest())  # the line never ran
    errors = program.stderr.read()
    assert "never retrieved" not in errors and "Traceback" not in errors, errors
    assert errors.splitlines()[-1:] == ["Stopped by Ctrl-C."], errors  # one line says why


def test_the_first_chain_at_a_terminal_of_80_columns_fits_the_screen(tmp_path, data_dir):
    """A first `chain SPY` logs thousands of strikes: at a terminal the record is folded to its
    first lines and a count of the rest, as the answer is, and every line the terminal writes
    (its start, the log, the answer) wraps at the width."""
    term = AtTerminal(tmp_path, "--clock", "2026-01-06T10:30", columns=80, lines=30)
    started = term.read_until("'quit' leaves.")
    term.read_until("velkor>")
    screen = term.answer("chain SPY", "more lines of this answer")
    term.type(b"\x04")
    assert term.finish() == 0
    assert any(
        re.fullmatch(r"… [\d,]+ more lines; --debug or piped output shows them", line)
        for line in screen
    ), screen
    assert any(line.startswith("… ") and "more lines of this answer" in line for line in screen)
    assert "419, 420, 421" in "\n".join(screen)  # strikes as numbers, without thousands separators
    assert len(screen) < 2 * 30 + 5, screen  # a screen for the strikes' record, one for the answer
    banner = [plain(line) for line in started[started.index("Velkor") :].split("\r\n")]
    for line in [*banner, *screen]:
        assert len(line) <= 80, line


@pytest.mark.parametrize("columns", [80, 60])  # the table whole, or in blocks of its columns
def test_bars_taller_than_the_screen_show_the_newest_in_their_order(tmp_path, data_dir, columns):
    """`kline` answers its bars oldest first: at a terminal a history taller than the screen
    shows its newest bars, the ones a trader looks for, still oldest first, and counts the
    earlier ones left out; every line within the screen."""
    term = AtTerminal(tmp_path, "--clock", "2026-12-18T10:30", columns=columns, lines=30)
    term.read_until("velkor>")
    screen = term.answer("kline SPY 1m 300", " rows of this answer")
    term.type(b"\x04")
    assert term.finish() == 0
    bars = [line.split()[0] for line in screen if line.startswith("  2026-")]
    assert bars and bars[-1] == "2026-12-18T10:30:00-05:00", screen  # the newest
    assert bars == sorted(bars)
    first = next(n for n, line in enumerate(screen) if line.startswith("symbol "))
    (note,) = [n for n, line in enumerate(screen) if line.startswith("… ")]
    ends = next(n for n, line in enumerate(screen) if line.startswith("rows added"))
    said = " ".join(screen[note:ends])
    assert said.startswith(f"… {300 - len(bars)} earlier rows of this answer"), said
    assert ends - first <= terminal_log.screenRoom(30) + 1, screen[first:ends]
    assert all(len(line) <= columns for line in screen), screen


def test_a_line_that_adds_many_rows_lists_a_few_at_the_prompt(tmp_path, data_dir):
    """A line that adds more rows than ADDED_ROWS_SHOWN lists the first and counts the rest to
    the last, where hundreds of lines (a large account's `positions`) pushed its answer off the
    screen; piped, every row is listed."""
    stocks = "AAPL MSFT NVDA TSLA AMD AMZN META QQQ IWM SNDL"
    options = " ".join(f"SPY261218{side}00{k}000" for side in "CP" for k in range(590, 615, 5))
    term = AtTerminal(tmp_path, "--clock", "2026-12-18T10:30", columns=80, lines=30)
    term.read_until("velkor>")
    screen = term.answer(f"add {stocks} {options}", "rows added by this line")
    term.type(b"\x04")
    assert term.finish() == 0
    listed = screen[screen.index("rows added by this line") + 1 :]
    rows = [line.strip() for line in listed if line.strip()]
    assert len(rows) == 10, rows
    assert rows[0] == ":0 AAPL" or rows[0].endswith(":0 AAPL"), rows
    assert rows[-1].startswith("… and 11 more, :9 to :19 "), rows


def test_data_dir_help_says_which_files_follow_it(capsys):
    with pytest.raises(SystemExit):
        parseArgs(["--help"])
    shown = " ".join(capsys.readouterr().out.split())
    for part in (
        "--data-dir DATA_DIR data directory (default $VELKOR_DATA_DIR or ~/.velkor)",
        "the alias file (~/.velkor/aliases.json) and the formula files (~/.velkor/formulas) stay "
        "in the home directory",
    ):
        assert part in shown


def test_a_second_terminal_on_a_client_id_in_use_is_told_at_once(run_terminal, tmp_path):
    """Long (about 10 s): a gateway and two terminals, each a process of its own, the second started
    once the first has connected."""
    from support.simgateway import gateway_process

    with gateway_process(sys.executable) as address:
        first = subprocess.Popen(
            [sys.executable, "-m", "velkor.cli", "--ibkr", address, "--raw"],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            cwd=tmp_path,
        )
        try:
            bounds.Lines(first.stderr).until(lambda line: "Velkor terminal on" in line)
            second = run_terminal("quit", args=("--ibkr", address))
        finally:
            first.stdin.write("quit\n")
            first.stdin.close()
            bounds.wait(first)
    assert second.returncode == 1
    assert (
        f"Could not connect to the gateway at {address}: client id 1 is already in use on "
        "this gateway; start with --client-id N"
    ) in second.stderr.splitlines()
