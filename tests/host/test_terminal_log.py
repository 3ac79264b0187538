"""What the terminal shows beside an answer: its one log sink (stamped by the host's clock,
wrapped at the terminal's width), a table shown once, the line for an empty answer, the orders a
line placed, the rows a command labelled, and the quote table."""

import asyncio
import contextlib
import io
import os
import itertools
import re
import sys
import textwrap
import threading

import pytest
from ib_async import LimitOrder, Stock
from loguru import logger

from support import bounds
from velkor.cli import terminal_log
from velkor.cli.display import drawn, streams, words
from velkor.cli.__main__ import Terminal


def frame_level():
    try:
        logger.level("FRAME")
    except ValueError:  # the command library registers it when it loads
        logger.level("FRAME", no=25)


class Commands:
    """A few command words standing where the host's `Dispatch` goes."""

    def __init__(self, host):
        from types import SimpleNamespace

        self.host = host
        self.d = SimpleNamespace(
            fullOps={"table", "other", "warns", "says", "places", "sinks", "bulk", "wide", "evicts"}
            | {"positions", "executions", "orders"},
            totalOps=set(),
            help=lambda word=None: None,
        )
        self.sinks: list[int] = []

    def knows(self, word) -> bool:
        """Whether `word` names one of these (the dispatcher's question)."""
        return word in self.d.fullOps or word in self.d.totalOps

    async def runop(self, cmd, args="", state=None):
        rows = [{"sym": "AAPL", "qty": 10}, {"sym": "MSFT", "qty": 5}]
        if cmd in ("table", "other"):  # logs a table of 2 rows; answers it, or something else
            frame_level()
            logger.info("Holdings :: Row count: 2")
            logger.log("FRAME", "\n    sym  qty\n0  AAPL   10\n1  MSFT    5")
            logger.info("[AAPL] after the table")
            return {"rows": rows} if cmd == "table" else {"count": 2}
        if cmd == "warns":
            logger.warning("Ask not populated. Waiting...")
            logger.info("[SPY] Sent order 12: BUY 1 LMT")
            return None
        if cmd == "says":
            logger.info(args)
            return None
        if cmd == "places":
            (contract,) = await self.host.qualify(Stock("AAPL", "SMART", "USD"))
            await self.host.ib.ready(contract)
            self.host.ib.placeOrder(contract, LimitOrder("BUY", 3, 101.25))
            await asyncio.sleep(0)
            return None
        if cmd == "evicts":  # many orders, each in a turn of its own, as an eviction places them
            (contract,) = await self.host.qualify(Stock("AAPL", "SMART", "USD"))
            for k in range(int(args)):
                await self.host.ib.ready(contract)
                self.host.ib.placeOrder(contract, LimitOrder("BUY", 1, 50 + k % 40))
                await asyncio.sleep(0)
            self.returned = True
            return None
        if cmd == "sinks":
            self.sinks.append(len(logger._core.handlers))
            return {"ok": True}
        if cmd == "bulk":  # more than a pipe holds, in the log and in the answer
            logger.info("History:\n" + "\n".join(f"bar {n}" for n in range(20_000)))
            return [{"n": n, "close": 600.25 + n} for n in range(5_000)]
        if cmd == "wide":  # a table rich must wrap at a narrow terminal
            return [{"symbol": "AAPL", "description": "Apple Incorporated, of Cupertino"}]
        if cmd == "positions":  # a large account: many rows, many columns, a Total row
            if args:  # and the rows of the quote table it adds, as the command does
                await self.host.addQuotes(args.split())
            return [*(position(n) for n in range(300)), TOTAL]
        if cmd == "orders":  # open orders and their Total row, which names itself in `id`
            rows = [
                {"id": n, "sym": "AAPL", "lmt": 100.0 + n}
                | dict.fromkeys("abcdefghijklmnopqrst", 1)
                for n in range(11)
            ]
            return rows + [{"id": "Total", "lcost": 1_100.0}]
        if cmd == "executions":  # a few fills and their sums: a table turned on its side
            fills = [position(n) | {"sym": sym} for n, sym in enumerate(("AAPL", "MSFT", "TSLA"))]
            return fills + [TOTAL] * len(words.SUMMARY_ROWS["executions"])
        return None


def position(n: int) -> dict:
    strike = 500 + n
    return {
        "type": "OPT",
        "sym": "SPY",
        "conId": 100_000_000 + n,
        "PC": "CP"[n % 2],
        "date": "2026-12-18",
        "strike": float(strike),
        "exch": "",
        "position": -1 if n % 3 == 0 else 1,
        "averageCost": 1.0,
        "marketPrice": 33.26,
        "closeOrder": 33.25,
        "closeOrderValue": "3,325.00",
        "closeOrderProfit": "3,225.00",
        "marketValue": 3326.0 + n,
        "totalCost": 100.0,
        "unrealizedPNLPer": 3226.0,
        "unrealizedPNL": 3226.0 + n,
        "dailyPNL": -1.0,
        "%": 3226.0,
        "delta": 0.12,
        "gamma": 0.01,
        "theta": -0.5,
        "vega": 0.3,
        "dollarValue": 400.0,
        "w%": 0.33,
    }


NAN = float("nan")
TOTAL = dict.fromkeys(position(0), NAN) | {"marketValue": 1_042_650.0, "unrealizedPNL": 912_650.5}


@pytest.fixture
def shown(sim_host):
    """A terminal on scripted commands whose log is written to `log` by the session's sink."""
    log = io.StringIO()
    before = terminal_log.SINK
    sink = terminal_log.sessionLog(lambda: log)
    sim_host._dispatch = Commands(sim_host)
    out = io.StringIO()
    term = Terminal(sim_host, out=out)
    yield term, out, log
    logger.remove(sink.id)
    terminal_log.SINK = None
    if before is not None and before.id in logger._core.handlers:
        terminal_log.SINK = before


@pytest.mark.parametrize(
    "line, table_shown", [("table", False), ("other", True)], ids=["is the answer", "is not"]
)
async def test_a_table_is_shown_once(shown, line, table_shown):
    """The logged table that the answer also holds is dropped; another one stays, in order."""
    term, out, log = shown
    await term.runLine(line)
    lines = [text.split(" | ", 2)[-1] for text in log.getvalue().splitlines()]
    assert lines[0] == "Holdings :: Row count: 2"
    assert ("0  AAPL   10" in lines) is table_shown
    assert lines[-1] == "[AAPL] after the table"
    if not table_shown:
        assert out.getvalue().splitlines()[:2] == ["rows", "  sym    qty"]


async def test_log_lines_are_stamped_by_the_hosts_clock_in_eastern(shown, clock):
    term, out, log = shown
    await term.runLine("says hello")
    assert log.getvalue() == "10:30:00 | INFO     | hello\n"  # the market's 10:30 in New York
    clock.advance(61)
    await term.runLine("says again")
    assert log.getvalue().splitlines()[-1].startswith("10:31:01 | INFO")


async def test_the_line_for_an_empty_answer_keeps_the_commands_words(shown):
    """No "with a warning" for a command that logged one, and no text cut short."""
    term, out, log = shown
    await term.runLine("warns")
    long = "Strikes: " + ", ".join(str(400 + n) for n in range(120))
    await term.runLine(f"says {long}")
    assert out.getvalue().splitlines() == ["done: [SPY] Sent order 12: BUY 1 LMT", f"done: {long}"]
    assert term.failures == 0


async def test_a_line_that_placed_orders_lists_them(shown):
    term, out, log = shown
    await term.runLine("places")
    said = out.getvalue().splitlines()
    assert said[1] == "orders placed by this line"
    assert said[2].split() == ["id", "side", "quantity", "symbol", "type", "price", "status"]
    cells = said[4].split()
    assert cells[1:6] == ["BUY", "3", "AAPL", "LMT", "101.25"] and int(cells[0]) > 0


async def test_a_line_that_placed_thousands_of_orders_lists_them_in_turns_of_the_loop(
    shown, monkeypatch
):
    """Each order the line placed is listed once, read in turns of the loop (BULK_TURN) and the
    large list drawn off it: an eviction's thousands of closes were listed in one turn."""
    from velkor.cli import display
    from velkor.cli.display import orders

    monkeypatch.setattr(orders, "BULK_TURN", 0.0)
    monkeypatch.setattr(display, "LARGE_ANSWER", 50)
    term, out, log = shown
    commands, turns = term.host._dispatch, []

    async def ticking():
        while True:
            await asyncio.sleep(0)
            if getattr(commands, "returned", False):
                turns.append(1)

    ticker = asyncio.ensure_future(ticking())
    try:
        await term.runLine("evicts 200")
    finally:
        ticker.cancel()
    said = out.getvalue().splitlines()
    assert said[1] == "orders placed by this line"
    ids = [int(line.split()[0]) for line in said[4:]]
    assert len(ids) == len(set(ids)) == 200
    assert len(turns) >= 200  # a turn for each order read, and the drawing's


async def test_one_log_sink_serves_every_line(shown):
    term, out, log = shown
    sinks = len(logger._core.handlers)
    for _ in range(3):
        await term.runLine("sinks")
    assert term.host.dispatch.sinks == [sinks] * 3


STRIKES = "Strikes: {\n" + "\n".join(f"    {400 + n}.0," for n in range(500)) + "\n}"


@pytest.mark.parametrize(
    "width, height, debug, folded",
    [(80, 20, False, True), (80, 20, True, False), (None, None, False, False)],
    ids=["at a terminal", "at a terminal with --debug", "piped"],
)
async def test_a_record_taller_than_the_screen_is_folded_only_at_a_terminal(
    shown, width, height, debug, folded
):
    term, out, log = shown
    sink = terminal_log.SINK
    sink.width, sink.height, sink.debug = (lambda: width), (lambda: height), debug
    await term.runLine(f"says {STRIKES}")
    lines = log.getvalue().splitlines()
    record = STRIKES.splitlines()
    if not folded:
        assert [lines[0].split(" | ", 2)[-1], *lines[1:]] == record
        return
    assert len(lines) == terminal_log.screenRoom(20) + 1  # the screen's room, and the count
    kept = len(lines) - 1
    assert lines[1:kept] == record[1:kept]
    assert lines[-1] == f"… {len(record) - kept} more lines; --debug or piped output shows them"


DUMP = "Ticker(" + ", ".join(f"field{n}={n * 1.5}" for n in range(150)) + ")"


@pytest.mark.parametrize("heading", ["", "Ticker:\n"], ids=["alone", "under a heading"])
async def test_a_dump_folds_after_a_few_lines_at_a_terminal(shown, heading):
    """An object's dump under a heading ("Ticker:" over `info`'s ticker, the level alerts that
    `quentaro` made) took 17 to 24 lines at 80 columns: only a record of one line was a dump."""
    term, out, log = shown
    sink = terminal_log.SINK
    sink.width, sink.height = (lambda: 80), (lambda: 40)
    await term.runLine(f"says {heading}{DUMP}")
    lines = log.getvalue().splitlines()
    assert len(lines) == terminal_log.FOLD_AFTER_LINES + 1 and all(len(s) <= 80 for s in lines)
    # A count of the screen's lines it hides (it said "… 1 more line" of a line 20 lines long).
    said = r"… (\d+) more screen lines of this line; --debug or piped output shows it"
    hidden = re.fullmatch(said, lines[-1])
    whole = terminal_log.wrapped(f"{heading}{DUMP}", 80).count("\n") + 1
    assert hidden and abs(int(hidden[1]) - (whole - len(lines) + 1)) <= 2, (lines[-1], whole)
    kept = " ".join(line.strip() for line in [lines[0].split(" | ", 2)[-1], *lines[1:-1]])
    assert " ".join(f"{heading}{DUMP}".split()).startswith(kept) and DUMP[:60] in kept


@pytest.mark.parametrize(
    "text, room, shown",
    [
        ("a\nb\nc", 2, ["a", "b", "c"]),  # one line more than the room is no fold
        ("a\nb\nc\nd", 2, ["a", "b", "… 2 more lines; --debug or piped output shows them"]),
        (
            "x" * 500,
            2,
            [
                "x" * 80,
                "x" * 80,
                "… 5 more screen lines of this line; --debug or piped output shows it",
            ],
        ),
        ("ab " * 50 + "\nz", 2, ["ab " * 26 + "ab", "ab " * 22 + "ab", "z"]),
        # A fold that would hide no more lines than its count takes is none.
        ("x" * 240, 2, ["x" * 80] * 3),
        (
            "a\nb\n" + "x" * 90,
            1,
            ["a", "… 2 more lines (3 screen lines); --debug or piped output shows them"],
        ),
    ],
)
def test_a_fold_counts_the_lines_it_hides(text, room, shown):
    assert terminal_log.folded(text, 80, room, hanging=0).split("\n") == shown


def test_a_dump_under_its_heading_is_cut_only_where_the_cut_saves_lines():
    cut = ["Ticker:", "x" * 80]
    cut += ["… 2 more screen lines of this line; --debug or piped output shows it"]
    for length, shown in [(160, ["Ticker:", "x" * 80, "x" * 80]), (240, cut)]:
        text = "Ticker:\n" + "x" * length
        assert terminal_log.folded(text, 80, 2, hanging=0, partial=True).split("\n") == shown


@pytest.mark.parametrize("width, folds", [(80, True), (30, False)])
def test_a_fold_whose_count_takes_two_lines_hides_at_least_three(width, folds):
    """The prompt's count wraps at a narrow screen: it folds away three lines, never two."""
    text = "\n".join("abcdefgh"[: 3 + folds])
    note = lambda rest: display_note(rest, width)  # noqa: E731
    shown = terminal_log.folded(text, width, 1, hanging=0, note=note).split("\n")
    assert (shown[1:] == note(3).split("\n")) if folds else (shown == list("abc"))


def display_note(rest: int, width: int) -> str:
    from velkor.cli.terminal.screen import answerNote

    return terminal_log.wrapped(answerNote(rest), width, hanging=0)


async def test_the_terminals_own_lines_wrap_at_the_width_and_show_objects_without_address(
    shown, monkeypatch
):
    term, out, log = shown
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: 40)
    said = (
        "[later :: say hi] Scheduled via: Mirrolet(name='later', coroutine=<coroutine object "
        "doit at 0x7f6bb11d2d40>, meta='x')"
    )
    await term.runLine(f"says {said}")
    lines = out.getvalue().splitlines()
    assert all(len(line) <= 40 for line in lines), lines
    assert " ".join(lines) == "done: " + said.replace(
        "<coroutine object doit at 0x7f6bb11d2d40>", "<coroutine doit>"
    )
    # The log line spells it the same way: an address is no part of what a person reads.
    assert "coroutine=<coroutine doit>" in log.getvalue() and " at 0x" not in log.getvalue()


@pytest.mark.parametrize("blocking", [True, False], ids=["blocking", "non-blocking"])
async def test_output_a_reader_is_slow_to_take_never_holds_the_loop(shown, blocking):
    """A line whose log and answer are more than a pipe holds, written to a pipe nobody reads
    yet (one that blocks, as a pipe does, or not, as a terminal is left): the line ends and the
    loop goes on while its output waits; then it comes whole, in order, the log first."""
    term, out, log = shown
    reading, writing = os.pipe()
    os.set_blocking(writing, blocking)
    stream = open(writing, "w", encoding="utf-8")  # noqa: SIM115  (closed below)
    terminal_log.SINK.stream = lambda: stream
    term.out = stream
    turned, before, read = threading.Event(), [], []
    last = b"4999   5,599.25\n"

    def reader():
        before.append(turned.wait(bounds.WAIT))  # the loop turned before anything was read
        data = b""
        while not data.endswith(last):
            chunk = bounds.read_fd(reading, 65536)
            assert chunk, data[-200:]
            data += chunk
        read.append(data)

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        await term.runLine("bulk")
        await asyncio.sleep(0)
        turned.set()
        await bounds.until(lambda: not thread.is_alive())
    finally:
        turned.set()
        thread.join()
        stream.close()
        os.close(reading)
    assert before == [True]
    text = read[0].decode()
    assert text.startswith("10:30:00 | INFO     | History:\nbar 0\n")
    assert text.index("bar 19999\n") < text.index("n      close") < text.index("4999   5,599.25")
    assert text.endswith("4999   5,599.25\n")


async def test_log_lines_a_reader_does_not_take_are_counted_not_held(shown, monkeypatch):
    """Log lines written while nobody reads the output (a pipe its reader has stopped taking)
    waited in memory without end. Past MAX_UNWRITTEN they are counted instead, and the count is
    said before the next line that is kept; an answer is never left out."""
    term, out, log = shown
    monkeypatch.setattr(terminal_log, "MAX_UNWRITTEN", 64 << 10, raising=False)
    reading, writing = os.pipe()
    stream = open(writing, "w", encoding="utf-8")  # noqa: SIM115  (closed below)
    terminal_log.SINK.stream = lambda: stream
    term.out = stream
    try:
        for n in range(5000):  # 1 MB, more than the pipe holds and than the bound
            logger.info(f"tick {n} " + "x" * 200)
        assert terminal_log.OUTPUT.pending < 1000  # about 64 KiB of lines wait, not 1 MB
        term.say("the answer")

        async def drain(data, last):
            while last not in data:
                data += bounds.read_fd(reading, 1 << 20)
                await asyncio.sleep(0)
            return data

        data = await bounds.within(drain(b"", b"the answer\n"), "the output to be read")
        await bounds.within(terminal_log.OUTPUT.drained(), "the output to be written")
        logger.info("tick after")
        data = await bounds.within(drain(data, b"tick after"), "the line after it")
    finally:
        stream.close()
        os.close(reading)
    text = data.decode()
    # Each line left out is counted in the note before the next line kept, in order.
    expected, kept = 0, 0
    for note, tick in re.findall(
        r"… ([\d,]+) log lines? not shown: the output was not read|"
        r"\| tick (\d+|after) ",
        text,
    ):
        if note:
            expected += int(note.replace(",", ""))
        elif tick != "after":
            assert int(tick) == expected
            expected, kept = expected + 1, kept + 1
    assert expected == 5000 and 0 < kept < 5000
    assert text.index("the answer") < text.rindex("not shown") < text.index("tick after")


async def test_a_reader_that_has_gone_ends_the_terminal(shown):
    term, out, log = shown
    reading, writing = os.pipe()
    os.close(reading)
    term.out = open(writing, "w", encoding="utf-8")  # noqa: SIM115  (closed below)

    async def lines():
        for line in ("sinks", "sinks", "sinks"):
            yield line

    term.lines = lines
    try:
        await bounds.within(term.run(), "the terminal's end")
    finally:
        term.out.close()
    assert term.leaving and term.failures == 1
    assert len(term.host.dispatch.sinks) == 1  # nothing ran after the line that had no reader


async def test_a_stream_opened_where_one_whose_reader_went_was_is_written():
    """The system gives a closed stream's descriptor number to the next file opened: that
    stream's reader is another one, and what is written to it arrives (it was dropped, since
    the number was remembered as gone)."""
    output = terminal_log.OUTPUT
    reading, writing = os.pipe()
    os.close(reading)
    with open(writing, "w", encoding="utf-8", closefd=False) as gone:
        output.write(gone, "to nobody\n")
        await bounds.within(output.drained(), "the write to a pipe nobody reads")
        assert output.failed(gone)
    reading, again = os.pipe()
    os.dup2(again, writing)  # the gone pipe closed, and its number given to the new one
    os.close(again)
    try:
        with open(writing, "w", encoding="utf-8") as stream:
            for blocking in (True, False):  # the thread writes it, or the caller at once
                os.set_blocking(writing, blocking)
                output.write(stream, f"blocking {blocking}\n")
                await bounds.within(output.drained(), "the write to a new reader")
                assert bounds.read_fd(reading) == f"blocking {blocking}\n".encode()
            assert not output.failed(stream)
    finally:
        os.close(reading)


async def test_an_answer_rich_lays_out_is_drawn_off_the_loop(shown, monkeypatch):
    from velkor.cli import drawing

    term, out, log = shown
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: 24)
    threads = []
    laid = drawing.richLines

    def recorded(*args):
        threads.append(threading.current_thread())
        return laid(*args)

    monkeypatch.setattr(drawing, "richLines", recorded)
    await term.runLine("wide")
    assert threads and threading.main_thread() not in threads
    assert "Cupertino" in out.getvalue()


@pytest.mark.parametrize("width", [80, 8])  # the table fits, or shows in blocks of its columns
async def test_at_the_prompt_a_tall_table_is_drawn_from_the_rows_the_screen_shows(
    shown, monkeypatch, width
):
    from velkor.cli import drawing

    term, out, log = shown
    term.interactive = True
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: width)
    monkeypatch.setattr(streams, "terminalHeight", lambda stream: 20)
    drawn = []
    laid = drawing.richLines

    def recorded(block, *args):
        drawn.append(len(block.rows))
        return laid(block, *args)

    monkeypatch.setattr(drawing, "richLines", recorded)
    await term.runLine("bulk")
    lines = out.getvalue().splitlines()
    room = terminal_log.screenRoom(20)
    assert len(lines) <= room + 1 and all(len(line) <= max(width, 20) for line in lines)
    assert lines[2].split()[0] == "0"  # the first row, under the header
    rows = [line for line in lines if line.split()[:1] and line.split()[0].isdigit()]
    (note,) = [n for n, line in enumerate(lines) if line.startswith("… ")]
    blocks = sum(line.startswith("-") for line in lines)
    assert len(lines) + blocks > room + 1  # as many rows as the screen holds, in every block
    assert re.fullmatch(  # wrapped at the width, within the screen
        rf"… {5_000 - len(rows):,} more rows of this answer \(piped, or with --raw, it "
        r"is shown whole\)",
        " ".join(lines[note:]),
    )
    assert drawn == []  # laid out directly, each block of columns within the width


async def atPrompt(term, monkeypatch, line: str, width: int, height: int) -> list[str]:
    """What `line` shows at the prompt of a screen `width` columns wide and `height` tall."""
    term.interactive = True
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: width)
    monkeypatch.setattr(streams, "terminalHeight", lambda stream: height)
    await term.runLine(line)
    return term.out.getvalue().splitlines()


@pytest.mark.parametrize("width, height", [(120, 40), (80, 24), (60, 40)])
async def test_at_the_prompt_a_wide_tall_table_keeps_every_column_its_totals_and_its_key(
    shown, monkeypatch, width, height
):
    """A table wider and taller than the screen showed its first block of columns folded to the
    screen: a large account's positions without P&L, and without its Total row."""
    term, out, log = shown
    lines = await atPrompt(term, monkeypatch, "positions", width, height)
    assert all(len(line) <= width for line in lines), lines
    shown_words = {word for line in lines for word in line.split()}
    assert set(TOTAL) <= shown_words  # every column, in one block or another
    heads = [n for n, line in enumerate(lines) if line.lstrip().startswith(("type ", "sym "))]
    totals = [line for line in lines if line.startswith("Total ")]
    assert len(heads) > 1 and len(totals) == len(heads), lines  # each block ends with the totals
    assert all(lines[n].split()[0] == "sym" for n in heads[1:])  # the key beside each block
    assert "1,042,650" in " ".join(totals) and "912,650.5" in " ".join(totals)
    rows = [line for line in lines[: heads[1]] if line.split()[:1] == ["OPT"]]
    assert rows and all(f"{500 + n}" in line for n, line in enumerate(rows))  # the first rows
    (note,) = [n for n, line in enumerate(lines) if line.startswith("… ")]
    said = " ".join(lines[note:])
    assert said.startswith(f"… {300 - len(rows)} more rows of this answer"), said
    if len(rows) > 1:  # rows are left out so that the whole fits the screen
        assert len(lines) <= terminal_log.screenRoom(height) + 1
    out.seek(0)
    out.truncate()
    term.interactive = False  # piped, at no terminal: every row, whole and unchanged
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: None)
    await term.runLine("positions")
    table = [*(position(n) for n in range(300)), TOTAL]
    piped = drawn.readable(table, rowLabels=words.rowLabels("positions", table))
    assert out.getvalue() == piped + "\n"


async def test_at_the_prompt_a_turned_table_taller_than_the_screen_keeps_every_record(
    shown, monkeypatch
):
    """A few records of many fields are turned on their side, a record a column: taller than
    the screen, the table showed its first block of records; cut to fewer records, it lost
    fills."""
    term, out, log = shown
    lines = await atPrompt(term, monkeypatch, "executions", 80, 40)
    assert all(len(line) <= 80 for line in lines)
    symbols = [line.split()[1:] for line in lines if line.startswith("sym ")]
    assert [s for block in symbols for s in block] == ["AAPL", "MSFT", "TSLA"] + ["n/a"] * 6
    heads = [word for line in lines if line.startswith(" ") for word in line.split()]
    assert heads == list(words.SUMMARY_ROWS["executions"])
    assert not any(line.startswith("… ") for line in lines)
    assert len(lines) < term.screenRoom() * 3  # within WIDE_TABLE_SCREENS


async def test_a_summary_row_that_names_itself_is_kept_when_rows_are_left_out(shown, monkeypatch):
    """`orders`' Total row is its last, its id "Total": drawn from fewer orders at the prompt,
    the table lost it."""
    term, out, log = shown
    lines = await atPrompt(term, monkeypatch, "orders", 80, 40)
    ids = [word for line in lines if line.startswith("id ") for word in line.split()[1:]]
    assert ids and ids[-1] == "Total" and ids[:-1] == [str(n) for n in range(len(ids) - 1)], lines
    assert any(line.split() == ["lcost", "1,100"] for line in lines), lines
    assert lines[-1].startswith(f"… {12 - len(ids)} more rows"), lines


async def test_at_the_prompt_a_tall_answer_leaves_room_for_the_rows_its_line_added(
    shown, monkeypatch
):
    """The list of the rows a line added, under its answer, pushed the top of an answer that
    filled the screen out of sight."""
    term, out, log = shown
    lines = await atPrompt(
        term, monkeypatch, "positions AAPL MSFT NVDA TSLA AMD AMZN META QQQ IWM SPY SNDL", 120, 40
    )
    listed = lines.index("rows added by this line")
    assert len(lines) - listed == 11, lines[listed:]  # ten rows and the rest counted
    assert lines[0].split()[:2] == ["type", "sym"]
    assert len(lines) <= terminal_log.screenRoom(40) + 1, lines


def test_wrapping_keeps_every_word_and_fits_the_width():
    text = "Expiration dates (16): " + ", ".join(f"202601{d:02d}" for d in range(1, 30))
    text += "\n" + "x" * 130  # a word longer than a line is broken, not cut
    shown = terminal_log.wrapped(text, 60)
    lines = shown.split("\n")
    assert all(len(line) <= 60 for line in lines)
    assert lines[1].startswith(" " * terminal_log.PREFIX_WIDTH + "2026")  # under the message
    assert "".join(shown.split()) == "".join(text.split())


ROWS = [{"type": "STK", "sym": "AAPL", "position": 7}, {"type": None, "sym": None, "position": 7}]


@pytest.mark.parametrize(
    "word, rows, first",
    [
        ("positions", ROWS, ["type", "sym", "position"]),
        ("executions", [{"shares": n} for n in range(8)], ["shares"]),
        ("orders", ROWS, None),
    ],
)
def test_summary_rows_keep_their_labels(word, rows, first):
    labels = words.rowLabels(word, rows)
    if first is None:
        assert labels is None
        return
    shown = drawn.readable(rows, rowLabels=labels).splitlines()
    assert shown[0].split() == first
    named = [line.split()[0] for line in shown[2:] if line and not line[0].isspace()]
    assert named == list(words.SUMMARY_ROWS[word])


def test_a_wide_table_turned_on_its_side_is_headed_by_its_labels():
    rows = [dict.fromkeys("abcdefghij", 1), dict.fromkeys("abcdefghij", 2)]
    shown = drawn.readable(rows, rowLabels=["", "Total"]).splitlines()
    assert shown[0].split() == ["Total"] and shown[2].split() == ["a", "1", "2"]


async def test_the_quote_table_is_headed_and_names_spreads_by_their_legs(sim_host, quoted):
    await quoted("AAPL")
    legs = "BUY 1 AAPL260116C00240000 SELL 1 AAPL260116C00250000"
    await sim_host.addQuotes([legs])
    sim_host._broker.step(1.0)
    table = sim_host.quoteTable().splitlines()
    assert table[0].split() == ["row", "quote", "bid", "ask", "price", "vs", "close"]
    bag = next(line for line in table if line.startswith(":") and "+1" in line)
    assert "AAPL" in bag and "BAG" not in bag
    assert any(key.startswith("BAG") for key in sim_host.quoteState)  # the key stays
    assert "nan" not in "\n".join(table)


@pytest.mark.parametrize("width", [80, 56])
async def test_a_spread_breaks_in_its_own_column_and_the_others_keep_their_line(
    sim_host, quoted, width
):
    """At 80 columns the spread's legs share its column's lines; at 56 a symbol too long for the
    column goes on over its next lines, broken before its right and strike: it was cut to
    "+1 AAPL260116…", and two strikes of one expiry read alike. No line is wider than the
    terminal, and the numbers of every row stand on its first line, their columns aligned."""
    await quoted("AAPL", "MSFT", "AAPL260116C00240000")
    legs = "BUY 1 AAPL260116C00240000 SELL 1 AAPL260116C00250000"
    await sim_host.addQuotes([legs])
    sim_host._broker.step(1.0)
    table = sim_host.quoteTable(width).splitlines()
    assert all(len(line) <= width for line in table), table
    heading = table[0]
    assert heading.split() == ["row", "quote", "bid", "ask", "price", "vs", "close"]
    rows = [line for line in table if line.startswith(":")]
    assert len(rows) == 4
    for row in rows:
        assert len(row) == len(heading) and row.endswith("%")  # "vs close" on the row's line

    def quoteLines(row: str) -> list[str]:
        start = table.index(next(line for line in rows if line.startswith(row)))
        after = itertools.takewhile(lambda line: not line.startswith(":"), table[start + 1 :])
        return [table[start][5:].split("  ")[0], *(line.strip() for line in after)]

    if width == 80:
        assert quoteLines(":2") == ["AAPL260116C00240000"]
        assert " ".join(quoteLines(":3")) == "+1 AAPL260116C00240000 -1 AAPL260116C00250000"
    else:
        assert quoteLines(":2") == ["AAPL260116", "C00240000"]
        assert quoteLines(":3") == ["+1 AAPL260116", "C00240000", "-1 AAPL260116", "C00250000"]
    assert "…" not in "\n".join(table)


async def test_a_quote_without_data_shows_no_nan(sim_host, quoted):
    (aapl,) = await quoted("AAPL")
    aapl.ticker.close = float("nan")
    assert textwrap.dedent(sim_host.quoteTable()).splitlines()[1].split()[-1] == "-"


async def test_an_index_has_no_book_to_await(sim_host, quoted):
    """An index's bid and ask never come: blank, where a stock's bid not yet come reads "-"."""
    aapl, _ = await quoted("AAPL", "SPX")
    aapl.ticker.bid = float("nan")
    heading, stock, index = sim_host.quoteTable().splitlines()
    assert stock.split()[:4] == [":0", "AAPL", "-", f"{aapl.ticker.ask:,.2f}"]
    book = heading.index("ask") + len("ask")  # where the bid and ask columns end
    assert index[:book].split() == [":1", "SPX"] and len(index.split()) == 4, index


def test_a_listing_wraps_under_its_own_column():
    """The command listing and a command's help at a narrow screen: each line's continuation
    under where its text begins, not from the screen's edge."""
    listing = (
        "Portfolio:\n"
        "  balance     Display account balance summary with available funds and buying power.\n"
        "  cash        Display cash.\n"
        "        * symbol: One or more symbols to add (supports wildcards and spread syntax)"
    )
    assert terminal_log.wrappedUnder(listing, 60).splitlines() == [
        "Portfolio:",
        "  balance     Display account balance summary with available",
        "              funds and buying power.",
        "  cash        Display cash.",
        "        * symbol: One or more symbols to add (supports",
        "          wildcards and spread syntax)",  # under the item's text, past its bullet
    ]


def test_a_usage_form_broken_at_a_narrow_screen_runs_on_under_its_arguments():
    """A usage form broken at the width went on at the indent of the forms, where it read as a
    form of its own."""
    usage = (
        "Usage:\n"
        '    buy <symbol|"leg leg ..."> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]\n'
        "    modify [order_id] [@ price] [- stop] [quantity]"
    )
    assert terminal_log.wrappedUnder(usage, 60).splitlines() == [
        "Usage:",
        '    buy <symbol|"leg leg ..."> <quantity|$amount>',
        "        [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]",
        "    modify [order_id] [@ price] [- stop] [quantity]",
    ]


def test_a_paragraph_of_the_margin_flows_again_and_a_numbered_item_stays_its_own():
    text = (
        "Limits: an order that opens or adds to a position is refused above BUY_MAX_QUANTITY units\n"
        "(10,000) or BUY_MAX_VALUE in value (1,000,000), settings of velkor.ordergate.\n"
        "\n"
        "Notes:\n"
        "1. A numbered note that runs long enough to need a break at sixty columns\n"
        "2. The next note, an item of its own\n"
    )
    assert terminal_log.wrappedUnder(text, 60).splitlines() == [
        "Limits: an order that opens or adds to a position is refused",
        "above BUY_MAX_QUANTITY units (10,000) or BUY_MAX_VALUE in",
        "value (1,000,000), settings of velkor.ordergate.",
        "",
        "Notes:",
        "1. A numbered note that runs long enough to need a break at",
        "sixty columns",
        "2. The next note, an item of its own",
    ]


async def test_a_help_broken_for_a_wider_screen_flows_again_at_a_narrow_one(sim_host, monkeypatch):
    """`? WORD` at 60 columns: a line of the help that must break takes in the lines its text
    runs on in, where each of them, wrapped alone, left a word or two on a line of its own; its
    examples, one to a line, stay so."""
    out = io.StringIO()
    monkeypatch.setattr(streams, "terminalWidth", lambda stream: 60)
    await Terminal(sim_host, out=out).runLine("? kline")
    lines = out.getvalue().splitlines()
    assert all(len(line) <= 60 for line in lines), lines
    assert lines[lines.index("Returns:") + 1 :][:3] == [
        "    symbol, barSize, count and bars (date, open, high, low,",
        "    close, volume, average, barCount for each bar, oldest",
        "    first).",
    ]
    size = next(n for n, line in enumerate(lines) if line.startswith("    * size:"))
    assert lines[size + 1].split()[:2] == ["(minutes),", "h"], lines[size : size + 3]
    assert lines[-5:] == [
        "    # The last 20 daily bars of AAPL",
        "    kline AAPL",
        "",
        "    # The last 30 five-minute bars of SPY",
        "    kline SPY 5m 30",
    ]


async def test_a_credit_spread_moves_the_way_its_price_does(sim_host, quoted):
    """A spread that sells the dearer leg is priced below zero: its change against the close is
    the debit twin's, turned, where a division by the close turned it back (a price that rose
    read as fallen)."""
    legs = ("SPY260116C00600000", "SPY260116C00610000")
    await sim_host.addQuotes([f"BUY 1 {legs[0]} SELL 1 {legs[1]}"])
    await sim_host.addQuotes([f"SELL 1 {legs[0]} BUY 1 {legs[1]}"])
    sim_host._broker.setPrice("SPY", 590.0)  # away from the close, so that the spreads move
    sim_host._broker.step(1.0)
    rows = [line.split() for line in sim_host.quoteTable().splitlines() if line.startswith(":")]
    (debit, debitChange), (credit, creditChange) = [(row[-2], row[-1]) for row in rows]
    assert float(credit) < 0 < float(debit), rows
    assert creditChange == f"{-float(debitChange[:-1]):.2f}%" != debitChange, rows


@pytest.fixture
def loggerReset():
    """For a test that resets the logger: the sinks the reset drops (the session's, and the
    logger's own on standard error) are made again after it. Left as they were, the session's
    sink would name a handler gone, and every later terminal in this process would lose the
    commands' last words (read through that sink)."""
    before = terminal_log.SINK
    hadStderr = 0 in logger._core.handlers  # the logger's own sink, added at its import
    terminal_log.SINK = None
    yield
    if terminal_log.SINK is not None:
        with contextlib.suppress(ValueError):
            logger.remove(terminal_log.SINK.id)
    terminal_log.SINK = None
    if hadStderr and 0 not in logger._core.handlers:
        logger.add(sys.stderr)
    if before is not None:
        sink = terminal_log.sessionLog(before.stream, debug=before.debug, color=before.color)
        sink.clock = before.clock


def test_the_session_log_moves_to_a_new_stream_after_the_logger_was_reset(loggerReset):
    """A program that resets the logger (`logger.remove()` drops every sink) before the terminal
    starts again on another stream: the session's sink is made anew, not refused for its old
    handler gone."""
    first, second = io.StringIO(), io.StringIO()
    terminal_log.sessionLog(first)
    logger.remove()
    sink = terminal_log.sessionLog(second)
    try:
        assert sink.stream is second and sink.id in logger._core.handlers
    finally:
        logger.remove(sink.id)
