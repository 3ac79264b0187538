"""Helpers of velkor.cmds.utils and velkor.helpers shared by the commands."""

import math

import pandas as pd
import pytest

from velkor.cmds.utils import (
    addRowSafe,
    clientSnapshotKey,
    expand_symbols,
    locate_row,
    quoteGroupKey,
    quoteGroupMembers,
)
from velkor.helpers import LevelBreacher


@pytest.mark.parametrize(
    "words, expected",
    [
        ([], []),
        (["AAPL", "msft"], ["AAPL", "msft"]),
        ([" SPY ", "", "  "], ["SPY"]),
        (["SPY{C,P}"], ["SPYC", "SPYP"]),
        (["{A,B}{1,2}"], ["A1", "A2", "B1", "B2"]),
        (["X{a,{b,c}}Y"], ["XaY", "XbY", "XcY"]),
        (["{AAPL}", "{,}", "A{B"], ["{AAPL}", "A{B"]),  # no choice, empty choices, unclosed
        (
            [":1", "SPXW*", "[AB]?", "bto 1 AAPL260716C00155000 sto 2 AAPL260716C00160000"],
            [":1", "SPXW*", "[AB]?", "bto 1 AAPL260716C00155000 sto 2 AAPL260716C00160000"],
        ),
        ([5, "A"], [5, "A"]),
    ],
)
def test_expand_symbols(words, expected):
    assert expand_symbols(words) == expected


def test_expand_symbols_takes_any_iterable():
    assert expand_symbols(w for w in ["A", "B"]) == ["A", "B"]


def test_add_row_safe():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}, index=[10, 11])
    out = addRowSafe(df, "sum", {"a": 3.0, "c": 7})
    assert list(out.index) == [10, 11, "sum"]
    assert out.loc["sum", "a"] == 3.0 and out.loc["sum", "c"] == 7
    assert pd.isna(out.loc["sum", "b"]) and pd.isna(out.loc[10, "c"])
    assert list(df.index) == [10, 11] and list(df.columns) == [
        "a",
        "b",
    ]  # the given frame is left alone


def test_add_row_safe_on_an_empty_frame(recwarn):
    out = addRowSafe(pd.DataFrame(columns=["a", "b"]), "Total", {"b": 2.5})
    assert list(out.columns) == ["a", "b"] and list(out.index) == ["Total"]
    assert out.loc["Total", "b"] == 2.5 and math.isnan(out.loc["Total", "a"])
    assert not [w for w in recwarn if issubclass(w.category, FutureWarning)]


def test_locate_row():
    df = pd.DataFrame({"v": [1, 2]}, index=["Net income", "Revenue"])
    assert locate_row(df, ["Net Income", "Net income", "Revenue"]) == "Net income"
    assert locate_row(df, ["Missing"]) is None
    assert locate_row(df, []) is None


def test_quote_record_keys_and_members():
    assert quoteGroupKey("Tech ") == ("quotes", "Tech ")
    assert clientSnapshotKey(3) == ("quotes", "client-3")
    from ib_async import Option, Stock

    snapshot = {
        "contracts": [Stock("AAPL", "SMART", "USD"), Option("SPY", "20260116", 590, "C", "SMART")]
    }
    assert quoteGroupMembers(snapshot) == ["AAPL", "SPY260116C00590000"]
    assert quoteGroupMembers(["B", "A", "B"]) == ["B", "A", "B"]
    assert sorted(quoteGroupMembers({"A", "B"})) == ["A", "B"]


def test_level_breacher():
    lb = LevelBreacher(60, [1.5, 2.5])
    assert lb.enabled is True
    lb.enabled = False
    text = str(lb)
    assert "\n" not in text and "60" in text and "enabled=False" in text and "2.5" in text
    assert LevelBreacher(300).levels == []


@pytest.mark.parametrize(
    "words, said",
    [
        # counted before a symbol is made, by the brace expander's own count
        (["{A,B}" * 22], "stands for 4,194,304 symbols"),
        (["{A,B}" * 13, "{C,D}" * 13], "stands for 8,192 symbols"),  # the second word of the line
        # a word that expander does not parse (an unmatched brace stays text here): stopped at the bound
        (["{A,B}" * 22 + "}"], "stands for more than 10,000 symbols"),
    ],
)
def test_braces_past_the_bound_are_refused_before_they_are_made(words, said):
    from velkor.cmds.utils import expand_symbols

    with pytest.raises(ValueError) as refused:
        expand_symbols(words)
    assert said in str(refused.value)
    assert "a line takes at most 10,000 (setting velkor.cmds.utils.MAX_SYMBOLS)" in str(
        refused.value
    )
    assert len(expand_symbols(["{A,B}" * 13])) == 8192  # within it, as before
