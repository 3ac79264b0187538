"""The command parsing library on its own: splitting, filling, refusing, running, help."""

import asyncio
from dataclasses import dataclass, field

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from halvix.dispatch import NO_DEFAULT, DArg, Dispatch, Op

REFUSED = object()


class Host:
    factor = 10


@dataclass
class Probe(Op):
    """Answers its fields; its argument map is set per test."""

    state: object
    entries = []

    def argmap(self):
        return type(self).entries

    async def run(self):
        return {e.field: getattr(self, e.field) for e in type(self).entries}


@dataclass
class Bare(Op):
    state: object

    async def run(self):
        return "bare"


@dataclass
class Scaled(Op):
    """Reads the host in its conversion."""

    state: object
    size: int = field(default=0, init=False)

    def argmap(self):
        return [DArg("size", self.scale, desc="How many")]

    def scale(self, word):
        return int(word) * self.state.factor

    async def run(self):
        return self.size


def dispatcher(entries=()):
    Probe.entries = list(entries)
    return Dispatch({"Test": {"probe": Probe, "p": Probe, "bare": Bare, "scaled": Scaled}})


async def answer(text, entries):
    return await dispatcher(entries).runop("probe", text, Host(), refused=REFUSED)


@pytest.mark.parametrize(
    "text, words",
    [
        ("", []),
        ("   \t ", []),
        ("a  b\tc", ["a", "b", "c"]),
        ('daytrade "buy AAPL 100"', ["daytrade", "buy AAPL 100"]),
        ('daytrade ""', ["daytrade", ""]),
        ('"" ""', ["", ""]),
        ('a"b c"d e', ["ab cd", "e"]),
        ('x "unclosed rest', ["x", "unclosed rest"]),
        ("naïve €5", ["naïve", "€5"]),
        ("a\ud800 \udcff", ["a\ud800", "\udcff"]),
        ('ab\x00cd "\ud83d\ude00 x"', ["ab\x00cd", "\ud83d\ude00 x"]),
    ],
)
async def test_words_split_at_blanks_with_double_quotes(text, words):
    assert await answer(text, [DArg("*words")]) == {"words": words}


async def test_plain_optional_and_rest_entries_fill_in_order():
    entries = [DArg("sym", str.upper), DArg("count", int, default=3), DArg("kind?"), DArg("*more")]
    assert await answer("aapl 5 x y z", entries) == {
        "sym": "AAPL",
        "count": 5,
        "kind": "x",
        "more": ["y", "z"],
    }
    assert await answer("aapl", entries) == {"sym": "AAPL", "count": 3, "kind": None, "more": []}


async def test_defaults_are_stored_unconverted():
    calls = []

    def lower(word):
        calls.append(word)
        return word.lower()

    assert await answer("", [DArg("flag", lower, default=False)]) == {"flag": False}
    assert await answer("", [DArg("*rest", convert=lower, default="")]) == {"rest": ""}
    assert calls == []


async def test_rest_conversion_gets_the_whole_list_even_empty():
    def first_or_three(words):
        return int(words[0]) if words else 3

    entries = [DArg("*count", first_or_three, verify=lambda n: 0 < n < 300)]
    assert await answer("", entries) == {"count": 3}
    assert await answer("12 13", entries) == {"count": 12}
    assert await answer("", [DArg("*groups", convert=set)]) == {"groups": set()}


@pytest.mark.parametrize(
    "text, entries",
    [
        ("", [DArg("sym")]),
        ("x", [DArg("sym"), DArg("other")]),
        ("abc", [DArg("n", int)]),
        ("0", [DArg("n", int, verify=lambda n: n > 0)]),
        ("5", [DArg("n", int, verify=lambda n: 1 / 0)]),
        ("", [DArg("*n", lambda words: int(words[0]))]),
        # a word no argument takes: "vinquol dark light" would have set the first style alone
        ("a b c", [DArg("one")]),
        ("a b c", [DArg("one"), DArg("two", default="x")]),
    ],
)
async def test_lines_that_do_not_fit_are_refused_without_running(text, entries, logs):
    assert await answer(text, entries) is REFUSED
    assert await dispatcher(entries).runop("probe", text, Host()) is None
    assert logs.levels() == ["WARNING", "WARNING"]
    assert logs[0].message.startswith("[probe] ")


@pytest.mark.parametrize("errmsg", ["Order IDs must be numbers.", "bad \ud800 id\x00s"])
async def test_refusal_shows_the_errmsg(logs, errmsg):
    entries = [DArg("*ids", lambda words: [int(w) for w in words], errmsg=errmsg)]
    assert await answer("1 \udcff", entries) is REFUSED
    assert errmsg in logs[0].message and "cannot read ['1', " in logs[0].message  # and the words


@pytest.mark.parametrize("name", ["x\x00y", "\ud800", "a\udcffb?"])
async def test_any_field_name_is_filled_whole(name):
    field = name.rstrip("?")
    assert DArg(name).field == field
    assert await answer("v", [DArg(name)]) == {field: "v"}


async def test_conversion_may_read_the_host_and_commands_without_argmap_take_no_words(logs):
    d = dispatcher()
    assert await d.runop("scaled", "4", Host()) == 40
    assert await d.runop("bare", "", Host()) == "bare"
    assert await d.runop("bare", "two words", Host(), refused=REFUSED) is REFUSED
    assert logs.messages("WARNING") == [
        "[bare] unexpected words 'two', 'words'. See help for usage."
    ]


async def test_unknown_words_answer_none_and_errors_reach_the_caller():
    d = dispatcher([DArg("n", int)])
    assert await d.runop("nope", "1", Host(), refused=REFUSED) is None

    @dataclass
    class Broken(Op):
        state: object

        async def run(self):
            raise KeyError("inside")

    d = Dispatch({"T": {"broken": Broken}})
    with pytest.raises(KeyError):
        await d.runop("broken", "", Host())
    with pytest.raises(TypeError):
        await d.runop("broken", None, Host())


async def test_rest_entry_must_come_last():
    with pytest.raises(ValueError):
        await answer("a b", [DArg("*first"), DArg("second")])


def test_descriptor_forms():
    d = DArg("*symbols", set, desc="Symbols")
    assert (d.field, d.rest, d.optional, d.convert, d.default) == (
        "symbols",
        True,
        False,
        set,
        NO_DEFAULT,
    )
    assert DArg("report_type?", default="ReportSnapshot").field == "report_type"
    with pytest.raises(TypeError):
        DArg("x", str.upper, convert=str.lower)
    with pytest.raises(TypeError):
        DArg("x", None, None)
    with pytest.raises(TypeError):
        DArg(5)
    with pytest.raises(ValueError):
        DArg("*")


def test_word_collections_and_help():
    d = dispatcher(
        [DArg("sym", desc="Symbol to show"), DArg("count", int, default=3, desc="Levels")]
    )
    assert "probe" in d.fullOps and "p" not in d.fullOps
    assert {"probe", "p", "bare", "scaled"} <= set(d.totalOps)
    text = d.help("p")
    assert "Symbol to show" in text and "Levels" in text and "(default: 3)" in text
    assert "Answers its fields" in text
    assert "p [count]" not in text and "Usage: p <sym> [count]" in text
    assert d.help("scaled").count("How many") == 1
    assert d.help("nope") is None
    # Each command once under its category, with its words and its summary in one column.
    assert d.help().splitlines() == [
        "Test:",
        "  probe, p  Answers its fields; its argument map is set per test.",
        "  bare",
        "  scaled    Reads the host in its conversion.",
    ]


def test_help_keeps_a_commands_own_usage_and_lists_only_described_arguments():
    @dataclass
    class Documented(Op):
        """Does a thing.

        Usage:
            doc <name> <words...>   Does it to name
        """

        state: object

        def argmap(self):
            return [DArg("name", default=""), DArg("*words", default=[])]

    @dataclass
    class Undocumented(Op):
        state: object

        def argmap(self):
            return [DArg("name"), DArg("count", int, default=3), DArg("*words", desc="What to say")]

    d = Dispatch({"T": {"doc": Documented, "undoc": Undocumented}})
    text = d.help("doc")
    assert text.endswith("doc <name> <words...>   Does it to name")
    assert text.count("Usage:") == 1 and "(no description)" not in text
    assert d.help("undoc").splitlines()[-3:] == [
        "Usage: undoc <name> [count] [words...]",
        "    count (default: 3)",
        "    words...: What to say",
    ]


# ---- properties over any text ------------------------------------------------------------------

ANY_TEXT = st.text(st.characters(exclude_categories=()))  # every code point, lone surrogates too
BLANKS = " \t\n\r\f\v"


def words_of(text):
    return asyncio.run(answer(text, [DArg("*words")]))["words"]


@settings(max_examples=300, deadline=None)
@given(st.lists(ANY_TEXT.filter(lambda w: '"' not in w)))
def test_any_words_come_back_from_their_quoted_line(words):
    line = " ".join(f'"{w}"' for w in words)
    assert words_of(line) == words


@settings(max_examples=300, deadline=None)
@given(ANY_TEXT)
def test_any_line_splits_into_its_unblank_pieces(text):
    # Without quotes, the words are the stretches between blanks, whatever else they hold.
    text = text.replace('"', "")
    pieces = [p for p in "".join(" " if c in BLANKS else c for c in text).split(" ") if p]
    assert words_of(text) == pieces
