"""Command words run through the host as the terminal runs them."""

import asyncio
import io
import re

import pytest
from loguru import logger
from support import hostile
from support.loops import substitute_sleep

pytest.importorskip("velkor.cmds.dispatch")


async def test_unknown_word_answers_nothing(sim_host):
    assert await sim_host.runop("nosuch", "a b") is None


def test_piped_terminal_runs_aliases_and_shows_help(run_terminal):
    done = run_terminal("alias al alias", "al", "?", "help alias", "nosuch")
    assert done.returncode == 1, done.stderr  # "nosuch" failed
    out = done.stdout
    assert "'action': 'set'" in out and "'action': 'execute'" in out
    assert "\nUtilities:\n  alias      Define, list, and execute command aliases.\n" in out
    # The command's own usage section, and no generated one contradicting it.
    assert "\nUsage:\n    alias                           List all aliases\n" in out
    assert out.count("Usage:") == 1 and "(no description)" not in out
    assert out.rstrip().endswith("error: unknown command 'nosuch'")


def command_words():
    import velkor.cmds

    return sorted({word for words in velkor.cmds.OP_MAP.values() for word in words})


# Text a terminal may hand any command: bytes that are no UTF-8 (surrogate escapes), a lone
# surrogate from an escape, a NUL, quotes around them.
HOSTILE = ["\udcff", "AAPL \ud800", 'x\x00y "\udcff z" 1', "\ud83d\ude00 -1 \x00"]


def failed_conversion(error):
    """A C++ text conversion that failed: nanobind's cast errors or its refusal of an argument."""
    return type(error) in (RuntimeError, SystemError) or (
        isinstance(error, TypeError) and "incompatible function arguments" in str(error)
    )


@pytest.fixture
def no_market_data_service(monkeypatch):
    """Commands that download bars reach no outside service here."""
    import yfinance

    class Offline:
        def __init__(self, *args, **kwargs):
            raise ConnectionError("no outside service in tests")

    monkeypatch.setattr(yfinance, "Ticker", Offline)


@pytest.mark.parametrize("word", command_words())
async def test_any_text_reaches_every_command_whole(sim_host, word, no_market_data_service):
    for text in HOSTILE:
        try:
            await sim_host.runop(word, text)
        except Exception as error:  # the command's own refusal is fine; a failed conversion is not
            assert not failed_conversion(error), f"{word} {text!r}: {type(error).__name__}: {error}"


# What an answer or an error shows when a command did not handle its input: a failed C++
# conversion, an interpreter message, a limit of the interpreter itself.
INTERNALS = re.compile(
    r"std::|C long|C ssize_t|int too large|has no attribute|object is not|unsupported operand"
    r"|NoneType|Exceeds the limit|index out of range|recursion|bad_cast|Unable to convert"
)
INTERNAL_ERRORS = (
    RuntimeError,
    SystemError,
    OverflowError,
    MemoryError,
    AttributeError,
    KeyError,
    IndexError,
)


@pytest.fixture
def instant_sleeps(monkeypatch):
    """A command's waits (quote's ten checks, fast's ask waits) last one loop turn each."""
    real = asyncio.sleep

    async def sleep(seconds, result=None):
        return await real(0, result)

    substitute_sleep(monkeypatch, sleep)


@pytest.mark.parametrize("word", command_words())
async def test_hostile_sizes_are_answered_by_every_command(
    sim_host, word, no_market_data_service, instant_sleeps, tmp_path, monkeypatch
):
    monkeypatch.chdir(tmp_path)  # range writes its strike file beside it
    for what, text in hostile.lines_for(word):
        try:
            answer = await sim_host.runop(word, text)
        except Exception as error:  # a command's own refusal may propagate, in its own words
            shown = f"{type(error).__name__}: {error}"
            if word == "advice" and isinstance(error, KeyError):
                continue  # its inputs are quotes of the table: a missing one is the missing key
            assert not isinstance(error, INTERNAL_ERRORS) and not INTERNALS.search(shown), (
                f"{word} with {what}: {shown[:300]}"
            )
        else:
            error = answer.get("error") if isinstance(answer, dict) else None
            assert not INTERNALS.search(str(error or "")), f"{word} with {what}: {str(error)[:300]}"


async def test_a_line_no_user_means_is_refused_before_its_command_runs(sim_host, monkeypatch):
    from velkor.cmds import dispatch

    assert await sim_host.runop("add", " ".join(["SPY"] * 1_000_000)) == {
        "error": "Command line too long: 3999999 characters; a command takes at most 100000"
    }
    assert await sim_host.runop("add", " ".join(["SPY"] * 1_001)) == {
        "error": "Too many words: 1001; a command takes at most 1000"
    }
    assert not sim_host.quoteState
    # Words as the dispatcher splits them: a quoted stretch is one word.
    monkeypatch.setattr(dispatch, "MAX_ARGUMENT_WORDS", 2)
    assert (await sim_host.runop("add", 'SPY "AAPL MSFT QQQ"'))["failed"] == ["AAPL MSFT QQQ"]
    assert "at most 2" in (await sim_host.runop("add", "SPY AAPL MSFT"))["error"]
    assert await sim_host.runop("nosuch", "a b c") is None  # no command: nothing to refuse
    monkeypatch.setattr(dispatch, "MAX_ARGUMENT_LENGTH", 8)
    assert "at most 8" in (await sim_host.runop("add", "SPY AAPLX"))["error"]


@pytest.mark.long
def test_hostile_lines_through_the_terminal(run_terminal):
    """Long (about 11 s): a terminal and its simulated gateway start as processes, and every line is
    at a limit (a million-word add, a spending plan stopped after 10,000 passes)."""
    done = run_terminal(
        "expand add " + "{" * 50_000,
        "expand add " + "{a,b}" * 19 + "x" * 1_000,
        "math (r 1 1e999999)",
        "math (+ " + "1234567890 " * 950 + ")",
        "add SPY",
        "fast SPY calls 99999999999 1 0 0 1 preview",
        "quote SPX /ESH6",
        "add " + " ".join(["SPY"] * 1_000_000),
    )
    out = done.stdout + done.stderr
    assert done.returncode == 1  # the refusals count as failed lines
    assert "Braces nested deeper than 100 levels in '{{{{" in out
    assert "Too many combinations: the limit is 1000 commands per request" in out
    assert "Cannot round 1 to 1E+999999 places" in out
    assert "Expression too long: 10454 characters; the limit is 10000" in out
    assert "Spending plan stopped after 10000 passes (FAST_MAX_PLAN_PASSES)" in out
    # the index and the future answer at the first check after the subscriptions' first wait
    assert "'count': 2" in out and "(attempt 1 of 10)" not in out
    assert "Command line too long: more than 101000 characters (MAX_LINE_LENGTH)" in out


def test_help_lists_every_command_by_category_and_shows_each_ones_own_help(sim_host):
    import inspect

    import velkor.cmds

    library = sim_host.dispatch.d
    listing = library.help()
    for category, words in velkor.cmds.OP_MAP.items():
        assert f"{category}:\n" in listing + "\n"
        for word, cls in words.items():
            own = inspect.cleandoc(cls.__doc__)
            first = next(
                line.strip() for line in own.splitlines() if line.strip() and not line.endswith(":")
            )
            assert first in listing, word
            assert own in library.help(word), word


# Typos a new user makes: nothing after the word, numbers too large for any field, an unclosed
# brace, a symbol of no market, stray signs.
TYPOS = ["", "99999999999999999999 99999999999999999999", "quote {AAPL,MSFT", "ÄÖÜ", "AAPL ?? -1"]
PYTHON_INTERNALS = re.compile(r'Traceback|File "|\b[A-Z]\w*(Error|Exception)\b')


@pytest.mark.parametrize("word", command_words())
async def test_a_typo_shows_no_python_internals(sim_host, word, no_market_data_service):
    from velkor.cli.__main__ import Terminal
    from velkor.cli.log_setup import logFormat

    shown = io.StringIO()
    terminal = Terminal(sim_host, out=shown)
    sink = logger.add(shown.write, level="INFO", format=logFormat(debug=False))
    try:
        for text in TYPOS:
            await terminal.runLine(f"{word} {text}")
    finally:
        logger.remove(sink)
    internals = [line for line in shown.getvalue().splitlines() if PYTHON_INTERNALS.search(line)]
    assert not internals, internals
