"""What the terminal shows beside an answer: its one log sink (stamped by the host's clock,
wrapped at the terminal's width), a table shown once, the line for an empty answer, the orders a
line placed, the rows a command labelled, and the quote table."""

import asyncio
import io
import textwrap

import pytest
from ib_async import LimitOrder, Stock
from loguru import logger

from velkor.cli import display, terminal_log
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
            fullOps={"table", "other", "warns", "says", "places", "sinks"},
            totalOps=set(),
            help=lambda word=None: None,
        )
        self.sinks: list[int] = []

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
        if cmd == "sinks":
            self.sinks.append(len(logger._core.handlers))
            return {"ok": True}
        return None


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


async def test_one_log_sink_serves_every_line(shown):
    term, out, log = shown
    sinks = len(logger._core.handlers)
    for _ in range(3):
        await term.runLine("sinks")
    assert term.host.dispatch.sinks == [sinks] * 3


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
    labels = display.rowLabels(word, rows)
    if first is None:
        assert labels is None
        return
    shown = display.readable(rows, rowLabels=labels).splitlines()
    assert shown[0].split() == first
    named = [line.split()[0] for line in shown[2:] if line and not line[0].isspace()]
    assert named == list(display.SUMMARY_ROWS[word])


def test_a_wide_table_turned_on_its_side_is_headed_by_its_labels():
    rows = [dict.fromkeys("abcdefghij", 1), dict.fromkeys("abcdefghij", 2)]
    shown = display.readable(rows, rowLabels=["", "Total"]).splitlines()
    assert shown[0].split() == ["Total"] and shown[2].split() == ["a", "1", "2"]


async def test_the_quote_table_is_headed_and_names_spreads_by_their_legs(sim_host, quoted):
    await quoted("AAPL")
    legs = "BUY 1 AAPL260116C00240000 SELL 1 AAPL260116C00250000"
    await sim_host.addQuotes([legs])
    sim_host.ib.step(1.0)
    table = sim_host.quoteTable().splitlines()
    assert table[0].split() == ["row", "quote", "bid", "ask", "price", "vs", "close"]
    bag = next(line for line in table if line.startswith(":") and "+1" in line)
    assert "AAPL" in bag and "BAG" not in bag
    assert any(key.startswith("BAG") for key in sim_host.quoteState)  # the key stays
    assert "nan" not in "\n".join(table)


async def test_a_quote_without_data_shows_no_nan(sim_host, quoted):
    (aapl,) = await quoted("AAPL")
    aapl.ticker.close = float("nan")
    assert textwrap.dedent(sim_host.quoteTable()).splitlines()[1].split()[-1] == "-"
