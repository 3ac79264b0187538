"""How the terminal reads a line's outcome from its answer: a part that failed inside an answer
(a name under "failed", a map of a list that holds an "error", a line an `expand` or an alias
ran) fails the line whatever its command, so that no word's answer can hide it. Driven for every
command word, and through the terminal for what a line that failed in a part keeps."""

from __future__ import annotations

import pytest

from velkor.cli import readings
from velkor.cli.terminal_log import CommandLog

pytest.importorskip("velkor.cmds.ralvonet")


def command_classes() -> dict[str, str]:
    import velkor.cmds.ralvonet  # noqa: F401
    import velkor.cmds

    return {
        word: command.__name__
        for words in velkor.cmds.OP_MAP.values()
        for word, command in words.items()
    }


CLASSES = command_classes()

# Answers that hold a failed part in each of the shapes the commands answer with.
PARTS_FAILED = {
    "a name under failed": ({"done": ["AAPL"], "failed": ["ZZZZ"]}, "ZZZZ"),
    "the same, under result": ({"result": {"done": ["AAPL"], "failed": ["ZZZZ"]}}, "ZZZZ"),
    "a list's map with an error": (
        {"rows": [{"symbol": "AAPL"}, {"symbol": "ZZZZ", "error": "not usable"}]},
        "ZZZZ: not usable",
    ),
    "a list of answers, one an error": ([{"symbol": "AAPL"}, {"error": "refused"}], "refused"),
    "an alias's line whose answer failed in a part": (
        {
            "alias": "a",
            "command": "rm AAPL ZZZZ",
            "result": {"result": {"removed": ["AAPL"], "failed": ["ZZZZ"]}},
            "action": "execute",
        },
        "ZZZZ",
    ),
}


@pytest.mark.parametrize("word", sorted(CLASSES))
def test_every_word_fails_by_a_part_of_its_answer(word):
    line = readings.Line(classOf=CLASSES.get)
    for case, (answer, named) in PARTS_FAILED.items():
        reading = readings.read(CLASSES[word], "AAPL ZZZZ", answer, CommandLog(), line)
        assert reading.failed, f"{word}: {case}"
        # the part is named, unless the command's own reading failed the whole line first
        assert reading.failure or any(named in part for part in reading.parts), (word, case)


def test_each_line_of_an_expansion_reads_as_its_own():
    """In the answer's order, each failure named by the line that failed; a line whose own
    answer failed in a part (`add` of a name with no contract) fails the expansion too."""
    line = readings.Line(classOf=CLASSES.get)
    answer = [
        {"added": [], "failed": ["ZZZZ"]},
        {"added": ["MSFT"], "failed": []},
        {"error": "[AAPL] refused"},
        {"added": ["AAPL"], "failed": []},
    ]
    reading = readings.read("IOpExpand", "{add,buy} {ZZZZ,MSFT}", answer, CommandLog(), line)
    assert reading.failure is None
    assert reading.parts == [
        "add ZZZZ: no quote added: ZZZZ found no contract",
        "buy ZZZZ: [AAPL] refused",
    ]
    assert readings.expandedLines('buy {A,B} "1 2" {x,y}') == [
        ("buy", "A 1 2 x"),
        ("buy", "A 1 2 y"),
        ("buy", "B 1 2 x"),
        ("buy", "B 1 2 y"),
    ]


def test_an_answer_that_did_all_it_says_has_not_failed():
    line = readings.Line(classOf=CLASSES.get)
    for word, answer in {
        "add": {"added": ["AAPL", "MSFT"], "failed": []},
        "details": {"details": [{"symbol": "AAPL", "conId": 1}], "count": 1},
        "expand": [{"added": ["AAPL"], "failed": []}, {"orderId": 9, "status": "Submitted"}],
    }.items():
        reading = readings.read(CLASSES[word], "AAPL MSFT", answer, CommandLog(), line)
        assert not reading.failed, (word, reading)


def test_the_host_s_cause_names_why_a_name_was_not_served():
    """A market-data line refused is said as that, not as a symbol without a contract."""
    refused = "MSFT started no quote: the gateway has no market-data line left (error 101)"
    line = readings.Line(classOf=CLASSES.get, causes={"MSFT": refused})
    none = readings.read(
        "IOpQuotesAdd", "MSFT", {"added": [], "failed": ["MSFT"]}, CommandLog(), line
    )
    assert none.failure == f"no quote added: {refused}"
    some = readings.read(
        "IOpQuotesAdd", "AAPL MSFT", {"added": ["AAPL"], "failed": ["MSFT"]}, CommandLog(), line
    )
    assert some.parts == [refused]


def test_a_dropped_connection_is_said_as_lost_wherever_the_library_s_words_surface():
    from velkor.cli.terminal.running import plainReason

    for words in ("Socket disconnect", "Not connected"):
        assert plainReason(ConnectionError(words)) == readings.LOST
        answer = {"error": f"positions failed: {words}"}
        assert readings.LOST in readings.read("IOpPositions", "", answer, CommandLog()).notes
    # the gateway refusing a command for want of a connection keeps its own words
    assert plainReason(ConnectionError("IOpPositions needs a connected gateway")) != readings.LOST
