"""How the terminal shows answers: readable by default, their Python form with --raw."""

import datetime
import io
from decimal import Decimal
from types import SimpleNamespace
from zoneinfo import ZoneInfo

import numpy as np
import pandas as pd
import pytest
from ib_async.contract import TradingSession

from velkor.calc import Calculator
from velkor.cli import display, drawing
from velkor.cli.display import drawn, layout
from velkor.cli.display.drawn import readable
from velkor.cli.display.exact import raw
from velkor.cli.display.spelling import spelled, withoutAddresses
from velkor.cli.display.streams import colorWanted
from velkor.cli.display.values import scalarText

NEW_YORK = ZoneInfo("America/New_York")


@pytest.mark.parametrize(
    "value, shown",
    [
        (0.010000000000019327, "0.01"),
        (5.263157894736836, "5.2632"),
        (0.000123456, "0.0001235"),
        (38700445.0, "38,700,445"),
        (-0.0, "0"),
        (-0.00001, "-0.00001"),
        (float("nan"), "n/a"),
        (float("inf"), "infinite"),
        (1.7976931348623157e308, "unset"),  # the broker's UNSET_DOUBLE
        (2147483647, "unset"),  # and its UNSET_INTEGER
        (None, "unset"),
        (130222955, "130222955"),
        (Decimal("401.00"), "401.00"),
        (Decimal("2"), "2"),
        (Decimal("-0.00"), "0.00"),
        (Decimal("NaN"), "n/a"),
        (Decimal(1.7976931348623157e308), "unset"),  # the unset double made a decimal
        (Decimal(2**70), "1,180,591,620,717,411,303,424"),  # a whole number keeps its digits
        (Decimal("1.2345678901234567890123"), "1.2345678901234567890123"),  # no double's
        (True, "yes"),
        (np.float64(391035000000.0), "391,035,000,000"),
        (np.int64(3), "3"),
        (datetime.datetime(2026, 1, 6, 10, 30, tzinfo=NEW_YORK), "2026-01-06T10:30:00-05:00"),
        (pd.Timestamp("2024-01-02"), "2024-01-02T00:00:00"),
        (pd.NaT, "n/a"),
        (datetime.date(2026, 1, 9), "2026-01-09"),
        ("-0.00", "0.00"),
        ("-0.01", "-0.01"),
        ("\x1b[2Jred\x07", "\\x1b[2Jred\\x07"),  # outside text cannot steer the terminal
    ],
)
def test_values_as_a_person_reads_them(value, shown):
    assert scalarText(value) == shown


def row(symbol, **prices):
    fields = dict.fromkeys(("bid", "ask", "last", "close"))
    return symbol, SimpleNamespace(
        **(fields | prices), contract=SimpleNamespace(localSymbol=symbol)
    )


@pytest.mark.parametrize(
    "expression, shown",
    [
        (":0", "169.275"),  # a row's last price, 169.27500000000000568… as the calculator holds it
        (":1", "1.15"),  # a row's midpoint of 1.10 and 1.20, just below 1.15 as held
        (":2", "0.0000001"),
        (":ewl", "1,234,567.891"),  # an account value
        (":af", "5"),
        (":xyz", "unset"),  # no such account value
    ],
)
def test_a_calculator_lookup_reads_as_the_price_it_was(expression, shown):
    """The calculator keeps a looked-up double's exact value, every binary digit of it; the
    answer shows it as the double reads, not as its 40-digit expansion, and --raw keeps it."""
    host = SimpleNamespace(
        quotesPositional=[
            row("AAPL", last=169.275),
            row("MID", bid=1.10, ask=1.20),
            row("T", last=1e-7),
        ],
        accountStatus={"EquityWithLoanValue": 1234567.891, "AvailableFunds": 5.0},
    )
    value = Calculator(host).calc(expression)
    answer = {"command": expression, "result": value, "success": True}
    assert readable(answer).splitlines()[1].split() == ["result", shown]
    assert f"'result': {value!r}" in raw(answer)


def test_a_map_is_aligned_key_value_lines_with_nested_parts_indented():
    session = TradingSession(
        datetime.datetime(2026, 1, 6, 9, 30, tzinfo=NEW_YORK),
        datetime.datetime(2026, 1, 6, 16, 0, tzinfo=NEW_YORK),
    )
    answer = {
        "orderId": 5,
        "limit": Decimal("401.00"),
        "session": session,
        "symbols": ["AAPL", "MSFT"],
        "failed": [],
        "interest": float("nan"),
    }
    assert readable(answer) == "\n".join(
        [
            "orderId   5",
            "limit     401.00",
            "session",
            "  start  2026-01-06T09:30:00-05:00",
            "  end    2026-01-06T16:00:00-05:00",
            "symbols   AAPL, MSFT",
            "failed    (none)",
            "interest  n/a",
        ]
    )


@pytest.mark.parametrize(
    "answer, width, shown",
    [
        ({"strikes": [3765.0, 3770.0, 12500.5]}, None, "strikes  3765, 3770, 12500.5"),
        ({"SPX": [3765.0, 3770.0]}, 80, "SPX  3765, 3770"),
        ({"SPX": {"20260116": [3765.0, 3770.0]}}, 80, "SPX\n  20260116  3765, 3770"),
        ([3765.0, Decimal("3770.50")], 80, "3765, 3770.50"),
        (
            [{"legs": [3765.0, 3770.0], "price": 1234.5}],
            None,
            "legs           price\n--------------------\n3765, 3770   1,234.5",
        ),
    ],
)
def test_numbers_in_a_list_have_no_thousands_separators(answer, width, shown):
    """ "3,765, 3,770" reads as four numbers: a list's numbers are written without separators
    (a number standing alone keeps them)."""
    assert readable(answer, width=width) == shown


ROWS = [":0 AAPL", ":1 MSFT", ":2 NVDA", ":3 QQQ", ":4 SPY", ":5 SPY261218C00600000"]
SIDE = "rows added by this line"


@pytest.mark.parametrize(
    "answer, width, shown",
    [
        # wrapped at 60, ":5" and its symbol fell on two lines: items of words go one a line
        ({SIDE: ROWS}, 60, "\n".join([SIDE, *(f"  {row}" for row in ROWS)])),
        ({"x": {SIDE: ROWS}}, 60, "\n".join(["x", f"  {SIDE}", *(f"    {r}" for r in ROWS)])),
        ({SIDE: ROWS}, None, f"{SIDE}  {', '.join(ROWS)}"),  # piped: as it was
        ({SIDE: ROWS[:2]}, 60, f"{SIDE}  :0 AAPL, :1 MSFT"),  # on its line, within the width
        (
            {"added": [r.split()[1] for r in ROWS]},
            40,
            "added  AAPL, MSFT, NVDA, QQQ, SPY,\n       SPY261218C00600000",
        ),  # single words wrap as words
    ],
)
def test_a_list_of_items_of_words_is_never_parted_by_the_wrap(answer, width, shown):
    assert readable(answer, width=width) == shown


def test_at_a_terminal_a_long_list_of_words_fills_the_lines_beside_its_key():
    """`add` of sixty options answered them one a line at the prompt, and the fold of that
    tall answer cut away what came after: which symbols failed."""
    added = [f"SPY261218C00{560 + n}000" for n in range(12)]
    answer = {"added": added, "failed": ["NOSUCHX"]}
    lines = readable(answer, width=80).splitlines()
    assert lines[0] == f"added   {', '.join(added[:3])},"
    assert all(line.startswith(" " * 8) and len(line) <= 80 for line in lines[1:-1])
    assert " ".join(lines[:-1]).split()[1:] == [f"{name}," for name in added[:-1]] + added[-1:]
    assert lines[-1] == "failed  NOSUCHX"
    piped = readable(answer).splitlines()  # piped: one a line, as it was
    assert piped == ["added", *(f"  {name}" for name in added), "failed  NOSUCHX"]


@pytest.mark.parametrize(
    "values, right",
    [
        (["3,325.00", "-3,225.00", "100.00", "7"], True),  # `positions`' values, as texts
        (["12.5%", "-0.05%"], True),
        (["3,325.00", "3,325.00 3,100.00"], False),  # two figures in a cell: text
        (["2026-12-18", "1"], False),
    ],
)
def test_figures_written_as_text_are_aligned_as_numbers(values, right):
    """A command's amounts written as text ("3,325.00") were aligned on the left, beside numbers
    aligned on the right: their decimal points and signs did not line up."""
    rows = [{"sym": "AAPL", "value": value, "n": 1.5} for value in values]
    lines = readable(rows).splitlines()
    cells = [line[line.index("AAPL") + 4 : line.rindex("1.5")].rstrip() for line in lines[2:]]
    edges = {len(cell) for cell in cells} if right else {len(c) - len(c.lstrip()) for c in cells}
    assert len(edges) == 1, lines  # one edge: the right one for figures, the left for texts


def test_a_cell_equal_to_one_of_another_kind_reads_as_its_own():
    """A table's repeated texts and floats are read once for all their rows; 1, 1.0 and True are
    one key to a map, and "1" reads as they do, yet each reads as itself."""
    rows = [{"v": v} for v in (1.0, 1, True, "1", 0.0, -0.0, "nan", float("nan"), 1.0, False, 0)]
    assert readable(rows).splitlines()[2:] == [
        "1", "1", "yes", "1", "0", "0", "nan", "n/a", "1", "no", "0"
    ]  # fmt: skip


def test_records_are_a_table_and_wide_ones_are_turned():
    rows = [{"sym": "AAPL", "qty": 10, "price": 236.2}, {"sym": "MSFT", "qty": 5, "note": "x"}]
    assert readable(rows) == "\n".join(
        [
            "sym    qty   price   note",
            "-------------------------",
            "AAPL    10   236.2",
            "MSFT     5           x",
        ]
    )
    wide = [{f"f{i}": i for i in range(10)}, {f"f{i}": i * 1.5 for i in range(10)}]
    lines = readable(wide).splitlines()
    assert len(lines) == 10 and lines[3].split() == ["f3", "3", "4.5"]


def test_a_frame_is_a_table_with_its_named_index():
    frame = pd.DataFrame(
        {"close": [1.5, 2.25]}, index=pd.Index(["2024-01-02", "2024-01-03"], name="date")
    )
    assert readable({"bars": frame}) == "\n".join(
        [
            "bars",
            "  date         close",
            "  ------------------",
            "  2024-01-02     1.5",
            "  2024-01-03    2.25",
        ]
    )


def test_a_failure_reads_first_and_a_logged_table_is_not_repeated():
    assert readable({"error": "Unknown report type: INFO", "count": 0}) == (
        "error: Unknown report type: INFO\ncount  0"
    )
    # an empty detail says nothing: no heading left without its lines
    assert readable({"error": "No contract found for: ZZZZ", "details": ""}) == (
        "error: No contract found for: ZZZZ"
    )
    rows = [{"sym": "AAPL", "qty": 10}] * 3
    assert readable(rows, tablesShown=True) == "3 rows, in the table above"
    assert readable({"rows": rows, "total": 3}, tablesShown=True) == (
        "rows   3 rows, in the table above\ntotal  3"
    )


# Answers of every shape the layout makes: key/value lines, nested parts indented, lists, tables
# with labels and numbers on the right, turned tables, frames, cells of several lines, blank and
# wide characters, text with blanks at either end; at no width, a narrow one and a usual one.
SHAPES = [
    {"orderId": 5, "limit": Decimal("401.00"), "empty": "", "nested": {"x": [1, 2], "y": None}},
    {"a": {"b": {"c": {"d": "deep", "e": float("nan")}}}, "list": ["one", "two\nlines"]},
    [{"sym": "AAPL", "qty  ": 10, "price": 236.2}, {"sym": "MSFT", "qty  ": 5, "note": "x\ny z"}],
    [{f"f{i}": i * 1.5 for i in range(10)}, {f"f{i}": f"v{i}" for i in range(9)}],
    {"rows": [{"k": "  lead", "n": "12  "}, {"k": "trail  ", "n": 3}], "total": -0.0},
    {"名前": "株式会社", "wide": [{"ｆｕｌｌ": "ｗｉｄｔｈ", "n": 1}], "é": "…"},
    [{"a": 1}, {"b": [1, 2, 3]}, "text", [4, 5]],
    {"many": list(range(60)), "long": "word " * 30},
    pd.DataFrame({"bid": [1.5, None], "ask": [2.0, 3.25]}, index=pd.Index(["x", "y"], name="s")),
    {"frame": pd.DataFrame({"a": ["p", "q"], "b": [1, 2]})},
    {"SPY": {"20260106": [float(n) for n in range(419, 779)], "20260107": [419.5, 5e3]}},
    {"words": "  a line of words  longer than the width, with blanks   in  it  ", "n": [1.5]},
    # turned: every column on the right, a text with blanks after it, blank cells
    [
        {f"f{i}": "pad  " if i == 2 else i * 0.5 for i in range(10)},
        {f"f{i}": i % 2 or "" for i in range(10)},
    ],
]


@pytest.mark.parametrize("answer", SHAPES)
def test_an_answer_laid_out_directly_reads_as_rich_draws_it(answer):
    """An answer that fits its width is laid out without rich: line for line and escape code
    for escape code what rich draws; one that does not fit is left to rich."""
    positions = [{"sym": "AAPL", "qty": 10}, {"sym": "", "qty": 10}]
    for width, color in ((None, False), (24, False), (80, False), (24, True), (80, True)):
        for labels, value in ((None, answer), (["", "Total"], positions)):
            block = layout.Layout(rowLabels=labels, wrapNumbers=width is not None).block(value)
            if width is not None:  # a table wider than the width: the blocks of its columns
                block = drawing.fitted(block, width)
            shown = drawn.finished(drawing.richLines(block, width or display.UNBOUNDED, color))
            assert readable(value, width=width, color=color, rowLabels=labels) == shown
    for color in (False, True):
        block = layout.Layout().block(answer)
        assert drawing.directLines(block, display.UNBOUNDED, color) is not None


@pytest.mark.parametrize("width", [30, 80])
def test_a_chain_at_a_terminal_is_laid_out_directly_as_rich_wraps_it(width):
    """A chain's strikes fill the width, wrapped at their blanks: laid out directly (rich takes
    milliseconds per line to wrap them), line for line as rich wraps them."""
    chain = {"SPX": {"20260116": [float(n) for n in range(3000, 7000, 5)]}}
    for color in (False, True):
        block = layout.Layout(wrapNumbers=True).block(chain)
        direct = drawing.directLines(block, width, color)
        assert direct is not None
        assert "\n".join(direct) == drawing.richLines(block, width, color).rstrip("\n")


def test_a_failure_in_colour_reads_as_rich_draws_it():
    from rich.text import Text

    for text in ("error: x", "error: two\n\nlines  "):
        console = drawing.console(display.UNBOUNDED, True)
        console.print(Text(text, style="bold red"), end="")
        assert drawn.styled(text, "bold red", True) == console.file.getvalue()


def test_colour_only_at_a_terminal_and_never_with_no_color(monkeypatch):
    class Screen(io.StringIO):
        def isatty(self):
            return True

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setenv("TERM", "xterm")
    assert colorWanted(Screen()) and not colorWanted(io.StringIO())
    monkeypatch.setenv("NO_COLOR", "1")
    assert not colorWanted(Screen())
    assert "\x1b[" in readable({"a": 1}, color=True)
    assert "\x1b[" not in readable({"error": "x", "a": [{"b": 1}]}, color=False)


def test_the_piped_terminal_reads_as_a_person_reads_it(run_terminal):
    done = run_terminal("positions", "math (+ 1 2)", "vinquol dark", readable=True)
    assert done.returncode == 0, done.stderr
    assert "\x1b" not in done.stdout
    lines = done.stdout.splitlines()
    assert lines == [
        "done: No current positions found!",
        "command  (+ 1 2)",
        "result   3",
        "success  yes",
        "done: vinquol dark",
    ]


@pytest.mark.parametrize(
    "text, shown",
    [
        (
            "[later :: say hi] Scheduled via: Mirrolet(name='later', coroutine=<coroutine object "
            "doit at 0x7f6bb11d2d40>, meta='x')",
            "[later :: say hi] Scheduled via: Mirrolet(name='later', coroutine=<coroutine doit>, "
            "meta='x')",
        ),
        ("<function f at 0x7F00AB>, <a.B object at 0x1>", "<function f>, <a.B object>"),
        ("<bound method X.y of <X object at 0xab>>", "<bound method X.y of <X object>>"),
        ("kept: at 0x10 <no address> 0x7f", "kept: at 0x10 <no address> 0x7f"),
    ],
)
def test_the_terminal_shows_objects_by_name_without_their_address(text, shown):
    assert withoutAddresses(text) == shown
    assert scalarText(text) == shown


@pytest.mark.parametrize(
    "text, shown",
    [
        (  # pytz names the offset in force
            "start=datetime.datetime(2026, 12, 18, 15, 0, tzinfo=<DstTzInfo 'US/Eastern' "
            "EST-1 day, 19:00:00 STD>), stop=None",
            "start=2026-12-18 15:00:00 EST, stop=None",
        ),
        (
            "created=datetime.datetime(2026, 7, 1, 13, 30, 0, 1, tzinfo=datetime.timezone.utc), "
            "tz=datetime.timezone.utc",
            "created=2026-07-01 09:30:00 EDT, tz=UTC",
        ),
        (
            "datetime.datetime(2026, 7, 1, 9, 30, tzinfo=zoneinfo.ZoneInfo(key='Europe/London'))",
            "2026-07-01 04:30:00 EDT",
        ),
        (
            "datetime.datetime(2026, 7, 1, 9, 30, tzinfo=datetime.timezone("
            "datetime.timedelta(days=-1, seconds=72000)))",
            "2026-07-01 09:30:00 EDT",
        ),
        ("at datetime.datetime(2026, 7, 1, 9, 30)", "at 2026-07-01 09:30:00"),  # no zone: as is
        ("classes: dict_keys(['ASX', 'CME Globex'])", "classes: ASX, CME Globex"),
        ("dict_keys([1, 'a'])", "[1, 'a']"),
        ("<coroutine object doit at 0x7f8759ffa680>", "<coroutine doit>"),
        ("datetime.datetime(2026, 13, 1, 9, 30)", "datetime.datetime(2026, 13, 1, 9, 30)"),
    ],
)
def test_python_spellings_of_values_read_as_a_person_reads_them(text, shown):
    assert spelled(text) == shown
