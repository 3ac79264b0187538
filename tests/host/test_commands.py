"""Command words run through the host as the terminal runs them."""

import io
import re

import pytest
from loguru import logger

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
    from velkor.cli.__main__ import Terminal, logFormat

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
