"""halvix.expand: the strings one word stands for."""

import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

import halvix.expand as expand_module
from halvix.expand import expand_string_curly_braces as expand
from halvix.expand import expansion_size


@pytest.mark.parametrize(
    "word, strings",
    [
        ("buy", ["buy"]),
        ("$10_000", ["$10_000"]),
        ("", [""]),
        ("{AAPL,MSFT}", ["AAPL", "MSFT"]),
        ("{$5_000,$9_000}", ["$5_000", "$9_000"]),
        ("pre{a,b}post", ["preapost", "prebpost"]),
        ("{a,b}{1,2}", ["a1", "a2", "b1", "b2"]),  # the left group varies slowest
        ("{a,{b,c}d}", ["a", "bd", "cd"]),
        ("{a,}", ["a", ""]),
        ("{,}", ["", ""]),
        ("{}", [""]),
        ("{x}", ["x"]),
        ("{a,a}", ["a", "a"]),
        ("é{ü,\udcff}", ["éü", "é\udcff"]),
    ],
)
def test_expansions(word, strings):
    assert expand(word) == strings


@pytest.mark.parametrize("word", ["{", "}", "{a,b", "a}b", "{{a}", "{a}}", "{a,{b}"])
def test_unbalanced_braces(word):
    with pytest.raises(ValueError, match="Unbalanced braces"):
        expand(word)


def test_refusals():
    with pytest.raises(ValueError, match="more than 1000000 strings"):
        expand("{a,b}" * 21)
    # Few strings, but half a gigabyte of text: refused by its length before any is made.
    with pytest.raises(ValueError, match="more than 10000000 characters"):
        expand("{a,b}" * 19 + "x" * 1000)
    with pytest.raises(TypeError, match="argument 'word' must be str, not bytes"):
        expand(b"{a,b}")
    with pytest.raises(TypeError, match="argument 'word' must be str, not None"):
        expansion_size(None)


@pytest.mark.parametrize(
    "word, size",
    [
        ("", (1, 0)),
        ("buy", (1, 3)),
        ("{a,bc}x", (2, 5)),
        ("{a,b}{1,2,3}", (6, 12)),
        ("{a,{b,c}d}", (3, 5)),
        ("{a,b}" * 100, (sys.maxsize, sys.maxsize)),  # saturated, never wrapped
    ],
)
def test_sizes_are_counted_without_building(word, size):
    assert expansion_size(word) == size
    if size[0] < 100:
        strings = expand(word)
        assert (len(strings), sum(map(len, strings))) == size


def test_nesting_is_bounded_and_never_uses_the_c_stack(monkeypatch):
    # Deep braces once overflowed the C stack and killed the process.
    for word in ("{" * 50_000, "{" * 50_000 + "}" * 50_000):
        with pytest.raises(
            ValueError, match="nested deeper than 100 levels in '{{{{.*' \\(.*characters\\)"
        ):
            expand(word)
    assert expand("{" * 100 + "a,b" + "}" * 100) == ["a", "b"]
    monkeypatch.setattr(expand_module, "MAX_DEPTH", 10**30)
    assert expand("{" * 100_000 + "}" * 100_000) == [""]
    assert expansion_size("{" * 100_000 + "x" + "}" * 100_000) == (1, 1)
    with pytest.raises(ValueError, match="Unbalanced braces"):
        expand("{" * 100_000)


def test_limits_are_settings_read_at_each_call(monkeypatch):
    monkeypatch.setattr(expand_module, "MAX_EXPANSIONS", 3)
    assert expand("{a,b,c}") == ["a", "b", "c"]
    with pytest.raises(ValueError, match="more than 3 strings"):
        expand("{a,b}{c,d}")
    monkeypatch.setattr(expand_module, "MAX_EXPANDED_LENGTH", 4)
    with pytest.raises(ValueError, match="more than 4 characters"):
        expand("{ab,cd,e}")


@given(
    st.lists(st.lists(st.text(alphabet="ab$_1", max_size=3), min_size=1, max_size=3), max_size=4)
)
def test_a_product_of_groups(groups):
    word = "".join("{" + ",".join(g) + "}" for g in groups)
    expected = [""]
    for g in groups:
        expected = [head + item for head in expected for item in g]
    assert expand(word) == expected
