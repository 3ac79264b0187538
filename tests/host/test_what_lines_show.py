"""What typed lines show, through the real terminal: piped (standard output and error, and the exit
status of the run), and at a pseudo-terminal of 80 columns where it is about the screen. Each case
is the lines typed, what must show and what must not."""

import decimal
import os
import re
import subprocess
import sys

import pytest

from support import bounds
from support.sim import MARKET_TIME, SEED

from support.terminal import AtTerminal, plain

# The outside services, out of reach: the market-data service's client goes through a proxy that
# refuses, SEC EDGAR and the option-chain service are addressed at a port that refuses.
OFFLINE = "HTTPS_PROXY"


@pytest.fixture
def market_data_down():
    with bounds.refusing_port() as port:
        refused = f"http://127.0.0.1:{port}"
        yield {
            OFFLINE: refused,
            "https_proxy": refused,
            "VELKOR_EDGAR_EMAIL": "desk@example.com",
            "EDGAR_BASE_URL": refused,
            "EDGAR_DATA_URL": refused,
            "VELKOR_TRADIER_URL": refused,
            "TRADIER_KEY": "token",
        }


PIPED = [
    # (lines, on standard output, never on either stream, exit status)
    pytest.param(
        ["fin AAPL"],
        ["error: AAPL info: Failed to perform", "count        0"],
        [],
        1,
        id="a report whose data is its error has failed",
    ),
    pytest.param(
        ["earnings AAPL", "consensus AAPL"],
        [
            "error: No earnings data available",
            "error: No consensus data available",
            "the market-data service could not be reached: ",
        ],
        [],
        1,
        id="no data because the service is out of reach",
    ),
    pytest.param(
        ["investors AAPL", "gex SPY 01-16"],
        [
            "error: Could not resolve CIK from: AAPL\nSEC EDGAR could not be reached: ",
            "error: Could not fetch OI data for SPY 2026-01-16 from Tradier\n"
            "the option-chain service could not be reached: ",
        ],
        [],
        1,
        id="a failure whose words do not say the service is out of reach",
    ),
    pytest.param(
        ["chain ZZZZ"],
        ["error: the option chain of ZZZZ could not be fetched (no strikes)", "ZZZZ  (none)"],
        [],
        1,
        id="a chain that could not be fetched",
    ),
    pytest.param(
        ['vinquol "bg:#zzzzzz"', 'vinquol ""', "vinquol dark light"],
        [
            "error: vinquol failed: no toolbar style 'bg:#zzzzzz'",
            "error: vinquol failed: no toolbar style ''",
            "error: Invalid arguments for 'vinquol'. See help for usage.",
        ],
        ["done"],
        1,
        id="toolbar styles it cannot draw",
    ),
    pytest.param(
        ["math (/ 1 0)"], ["result   n/a", "success  yes"], ["error"], 0, id="NaN a value"
    ),
    pytest.param(
        ["cash", "balance avail"],
        ["done: cash", "done: balance avail"],
        ["90,909.0909", "TotalCashValue       100,000"],
        0,
        id="answers the log shows are not drawn again",
    ),
    pytest.param(
        ["straddle ZZZZ", "quote ZZZZ"],
        [
            "error: straddle failed: Why isn't contract qualified? "
            "contract=Stock(symbol='ZZZZ', exchange='SMART', currency='USD')",
            "error: Contract lookup failed",
        ],
        ["contract=None", "[None]"],
        1,
        id="an unknown symbol is named as asked",
    ),
    pytest.param(
        ["quote SPY260116C00590000 SPY260116C00600000", "quote AAPL MSFT"],
        ["SPY260116C00590000   SPY260116C00600000", "quotes\n  symbol                    AAPL"],
        [],
        0,
        id="options quoted together are named as the quote table names them",
    ),
    pytest.param(
        [
            'ostravel later "2026-01-06 15:00" "alias"',
            "calendar foo",
            "straddle 🙂 0",
            "auto start builtin:nosuch.dsl n",
        ],
        [
            "schedule=BGSchedule(start=2026-01-06 15:00:00 EST, stop=None,",
            "coroutine=<coroutine doit>",
            "registered classes: ASX, BMF, B3,",
            "error: straddle failed: Why isn't contract qualified? contract=None\n"
            "no instrument is named '🙂' (a symbol, an OCC option, /ROOT for a future, a row :N)",
            "error: auto failed: No built-in template 'nosuch.dsl' (built-in: algo_flipper.dsl,",
        ],
        ["datetime.datetime(", "tzinfo=", " at 0x", "dict_keys(", "no entry"],
        1,
        id="values are spelled as a person reads them, never as Python writes them",
    ),
    pytest.param(
        ["crandiv AAPL last > 100: buy AAPL 1 AF", "oskaret"],
        [
            "done: [1] Parsed: id 1, symbol AAPL, condition last > 100, command buy AAPL 1 AF",
            "no predicate engine runs in this terminal: the predicate is stored",
            "done: 1 (id 1, symbol AAPL, condition last > 100, command buy AAPL 1 AF, once yes)",
        ],
        ["once no", "done: {", "'once': False"],  # the predicate runs once: never said otherwise
        0,  # stored (said never to run here)
        id="a predicate is said as it is kept",
    ),
    pytest.param(
        ["buy AAPL 10 MKT", "buy MSFT 5 MKT", "report"],
        ["result\n  report\n    [1]\n      key         AAPL", "    [2]\n      key         MSFT"],
        ["key  legs"],  # the log's table of the same groups
        0,
        id="groups reported once",
    ),
    pytest.param(
        ["rm :abc", "cancel 46"],
        [
            "error: rm failed: row reference ':abc' is not a number (a row is :N, as in rm :1)",
            "error: Order {46} not found",
        ],
        ["invalid literal"],
        1,
        id="row references and order ids",
    ),
    pytest.param(
        ["fast SPY c 150000 1 1 1 0.005"],  # 150,000 of calls on an account of 100,000
        ["error: [SPY] Not sent: [SPY260107C00601000] The broker refused order 12 (BUY 980 LMT"],
        ["done: "],
        1,
        id="fast orders the broker refused",
    ),
    pytest.param(
        ["buy SNDL 9000 AF", "modify 7 2200", "orders", "cancel 7"],  # 2,200 fill at the ask
        ["status        modified", "done: No open orders exist for client id 1!"],
        ["filled         2,200"],
        1,  # the cancel finds no working order
        id="an order cut to what has filled is complete",
    ),
    pytest.param(
        ["advice"],
        ["error: advice failed: advice needs VIX in the quote table: add VIX"],
        ["Result: "],
        1,
        id="advice without its VIX quote",
    ),
    pytest.param(
        ["alias \x1b[31mred\x00\x03\x04", "zz\x1b[2J"],
        [r"alias \x1b[31mred\x00\x03\x04", r"error: unknown command 'zz\x1b[2J'"],
        ["\x1b", "\x00", "\x03", "\x04"],
        1,
        id="control bytes typed are shown escaped",
    ),
]


@pytest.mark.parametrize("lines, shown, never, status", PIPED)
def test_piped_lines(run_terminal, market_data_down, lines, shown, never, status):
    done = run_terminal(*lines, args=("--echo",), readable=True, env=market_data_down)
    assert done.returncode == status, done.stdout + done.stderr[-2000:]
    for text in shown:
        assert text in done.stdout, done.stdout
    for text in never:
        assert text not in done.stdout + done.stderr, done.stdout
    assert "Traceback" not in done.stderr


def test_range_says_how_many_option_symbols_it_wrote(run_terminal, tmp_path):
    """`range SPY -5` answered "done: Saved strikes to: strikes-SPY.txt" for a file holding one
    empty line."""
    done = run_terminal("range SPY 5", "range SPY -5", readable=True)
    said = [line for line in done.stdout.splitlines() if line.startswith(("done", "error"))]
    assert done.returncode == 1
    assert re.fullmatch(r"done: [\d,]+ option symbols written to strikes-SPY\.txt", said[0]), said
    assert said[1] == (
        "error: no strike lies within the width: strikes-SPY.txt now holds no option symbol"
    )
    assert (tmp_path / "strikes-SPY.txt").read_text() == "\n"


def test_an_empty_line_after_add_waits_for_the_first_quotes(run_terminal):
    done = run_terminal("add SPY AAPL", "", readable=True)
    rows = done.stdout.splitlines()[-2:]
    assert [row.split()[1] for row in rows] == ["AAPL", "SPY"], done.stdout
    for row in rows:
        bid, ask = row.split()[2:4]
        assert float(bid) > 0 and float(ask) > 0, rows


def run_with(
    tmp_path, setup: str, *args: str, lines: str = "alias\n"
) -> subprocess.CompletedProcess:
    """The terminal after `setup` (Python, run first), piped `lines`."""
    code = f"import sys\n{setup}\nfrom velkor.cli.__main__ import runTerminal\nsys.exit(runTerminal(sys.argv[1:]))"
    return bounds.run(
        [
            sys.executable,
            "-c",
            code,
            "--clock",
            MARKET_TIME.isoformat(),
            "--seed",
            str(SEED),
            *args,
        ],
        input=lines,
        capture_output=True,
        text=True,
        cwd=tmp_path,
        env=dict(os.environ, NO_COLOR="1"),
    )


@pytest.mark.parametrize(
    "setup, args, said, status",
    [
        ("", ("--tick", "-1"), "argument --tick: takes seconds from 0 (a still market)", 2),
        ("", ("--tick", "nan"), "argument --tick: takes seconds from 0", 2),
        (
            "",
            ("--gateway-port", "99999"),
            "argument --gateway-port: takes a port from 0 to 65535",
            2,
        ),
        ("", ("--ibkr", "127.0.0.1:99999"), "--ibkr takes HOST:PORT (a port from 1 to 65535)", 2),
        *[
            (
                f"import velkor.cli.simulated as s; s.START_WAIT = {bad}",
                (),
                "Could not start the simulated gateway: setting velkor.cli.simulated.START_WAIT must "
                "be a number of seconds from 0 to 10000000, not ",
                1,
            )
            for bad in ("'x'", "float('inf')", "float('nan')")
        ],
        (
            "import velkor.cli.simulated as s; s.STOP_WAIT = 'x'",
            (),
            "setting velkor.cli.simulated.STOP_WAIT must be a number of seconds from 0 to "
            "10000000, not 'x'; the simulated gateway is ended at once",
            0,
        ),
    ],
)
def test_bounds_and_flags_are_refused_by_name(tmp_path, data_dir, setup, args, said, status):
    done = run_with(tmp_path, setup, *args)
    assert done.returncode == status, done.stderr[-2000:]
    assert said in done.stderr and "Traceback" not in done.stderr


# ----- at a pseudo-terminal -------------------------------------------------------------------

SIX = [
    "buy AAPL 10 MKT",
    "buy MSFT 5 MKT",
    "buy SPY -3 MKT",
    "buy SPY260116C00600000 2 MKT",
    "buy NVDA 7 MKT",
    "buy QQQ 4 MKT",
]


# The prompt turns bracketed paste off when it hands a line over, and on when it shows again.
LINE_TAKEN, PROMPT_BACK = "\x1b[?2004l", "\x1b[?2004h"


def typed(term: AtTerminal, *lines: str) -> str:
    """What the screen shows for each line typed, up to the prompt's return."""
    shown = ""
    for line in lines:
        term.type(line.encode() + b"\r")
        term.read_until(LINE_TAKEN)
        shown += term.read_until(PROMPT_BACK)
    return shown


@pytest.mark.parametrize(
    "columns, line, whole",
    [  # each cell's text, and how many cells hold it (as piped, where nothing can break)
        (80, "positions", {"-1,799.97": 3, "62,818.95": 1, "263740569": 1, "2026-01-16": 1}),
        (120, "executions", {"383124768": 1, "2026-01-06T10:30:00-05:00": 6, "263740569": 1}),
    ],
)
def test_a_wide_table_shows_in_blocks_of_its_columns(tmp_path, data_dir, columns, line, whole):
    """At 80 columns `positions` showed "-1,110." with "18" on the next line; at 120,
    `executions` cut contract ids and dates ("383124" / "768")."""
    term = AtTerminal(tmp_path, "--clock", MARKET_TIME.isoformat(), columns=columns, lines=200)
    term.read_until(PROMPT_BACK)
    typed(term, *SIX)
    screen = [plain(row) for row in typed(term, line).split("\r\n")]
    term.type(b"\x04")
    assert term.finish() == 0
    assert all(len(row) <= columns for row in screen), [r for r in screen if len(r) > columns]
    for text, cells in whole.items():  # each whole on its line, never broken across two
        assert sum(row.count(text) for row in screen) == cells, text


def test_each_block_of_a_wide_table_names_its_rows(tmp_path, data_dir):
    """At 80 columns `kline SPY` showed its barCount column as a block of bare numbers, the bars'
    dates only beside the first block."""
    term = AtTerminal(tmp_path, "--clock", MARKET_TIME.isoformat(), columns=80, lines=200)
    term.read_until(PROMPT_BACK)
    screen = [plain(row) for row in typed(term, "kline SPY").split("\r\n")]
    term.type(b"\x04")
    assert term.finish() == 0
    assert all(len(row) <= 80 for row in screen), [r for r in screen if len(r) > 80]
    headers = [row.split() for row in screen if row.split()[:1] == ["date"]]
    assert len(headers) == 2 and "barCount" in headers[1], headers
    dates = [row.split()[0] for row in screen if re.match(r"\s+\d{4}-\d\d-\d\d ", row)]
    assert len(dates) == 40 and dates[:20] == dates[20:], dates


LONG_VALUE = "x" * 70 + "1234567890END"


def test_a_value_wider_than_the_screen_shows_whole(tmp_path, data_dir):
    """At 80 columns a map's value wider than the screen was cut to "437,124,…,00…": a number's
    magnitude, or a text's end, lost."""
    term = AtTerminal(tmp_path, "--clock", MARKET_TIME.isoformat(), columns=80, lines=40)
    term.read_until(PROMPT_BACK)
    power = " ".join(["123456789"] * 7)
    screen = typed(term, f"math (* {power})", f"set foo {LONG_VALUE}")
    term.type(b"\x04")
    assert term.finish() == 0
    rows = [plain(row) for row in screen.split("\r\n")]
    assert all(len(row) <= 80 for row in rows), rows
    flat = re.sub(r"\s", "", "".join(rows))  # a cell folded over lines, read back as one
    product = f"{decimal.Decimal('4.371241896E+56'):,f}"
    assert f"result{product}success" in flat and f"value{LONG_VALUE}previous" in flat, rows
    assert "…" not in screen


def test_at_the_prompt_a_service_out_of_reach_is_said_once(tmp_path, data_dir, market_data_down):
    """The warning "market-data service unreachable: …" showed above the answer, and the
    terminal's line below it said the same again."""
    term = AtTerminal(
        tmp_path, "--clock", MARKET_TIME.isoformat(), columns=80, env=market_data_down
    )
    term.read_until(PROMPT_BACK)
    screen = " ".join(plain(row) for row in typed(term, "earnings AAPL").split("\r\n"))
    term.type(b"\x04")
    assert term.finish() == 0
    # right under the error it caused, before the rest of the answer
    assert (
        "error: No earnings data available the market-data service could not be reached" in screen
    )
    assert screen.count("could not be reached") == 1 and "service unreachable" not in screen


def test_ctrl_c_during_start_up_and_at_a_picker(tmp_path, data_dir):
    """Typed during start-up, `alias` and Ctrl-C quit the terminal with exit 1 ("Caught exit
    request… Not done… Done!"); Ctrl-C at `cancel`'s picker said it three ways."""
    term = AtTerminal(
        tmp_path,
        "--clock",
        MARKET_TIME.isoformat(),
        columns=80,
        env={"TERMINAL_PROG_START_PAUSE": "3"},
    )
    term.read_until(PROMPT_BACK)
    term.type(b"alias\r")  # before the start has ended: the line waits for it
    shown = term.read_until(LINE_TAKEN)
    term.until_signals()  # the prompt has given the keyboard back
    term.type(b"\x03")
    shown += term.read_until("Cancelled by Ctrl-C: alias")
    shown += term.read_until(PROMPT_BACK) + typed(term, "alias", "buy AAPL 10 LMT 200")
    term.type(b"cancel\r")
    shown += term.read_until("Orders to Cancel")
    term.type(b"\x03")
    at_picker = term.read_until(PROMPT_BACK)
    term.type(b"cancel\r")
    term.read_until("Orders to Cancel")
    term.type(b"\r")  # nothing ticked
    left = term.read_until(PROMPT_BACK)
    term.type(b"\x04")
    assert term.finish() == 0
    shown += at_picker + left + term.seen
    assert "'quit' leaves." in shown and "builtin" in shown  # started, and went on
    assert at_picker.count("Cancelled by Ctrl-C: cancel") == 1
    assert "Cancelled by user" not in at_picker and "canceled by user" not in at_picker
    assert "error: Order {} not found" in left
    assert "Caught exit request" not in shown and "never retrieved" not in shown


def test_at_the_prompt_each_answer_shows_once(tmp_path, data_dir):
    term = AtTerminal(tmp_path, "--clock", MARKET_TIME.isoformat(), columns=80, lines=40)
    term.read_until(PROMPT_BACK)
    said = [plain(row) for row in typed(term, "positions", "cash", "balance").split("\r\n")]
    term.type(b"\x04")
    assert term.finish() == 0
    # the log line just above is not said again: "done" alone
    assert "done: No current positions found!" not in said and said.count("done") == 3, said
    assert not any("90,909.0909" in row for row in said)  # the projections once, in dollars
    assert sum("NetLiquidation" in row for row in said) == 1
