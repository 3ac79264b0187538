"""halvix.expand: the strings one word stands for."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from halvix.expand import expand_string_curly_braces as expand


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
    with pytest.raises(ValueError, match="more than 1000000"):
        expand("{a,b}" * 21)
    with pytest.raises(TypeError, match="argument 'word' must be str, not bytes"):
        expand(b"{a,b}")


@given(
    st.lists(st.lists(st.text(alphabet="ab$_1", max_size=3), min_size=1, max_size=3), max_size=4)
)
def test_a_product_of_groups(groups):
    word = "".join("{" + ",".join(g) + "}" for g in groups)
    expected = [""]
    for g in groups:
        expected = [head + item for head in expected for item in g]
    assert expand(word) == expected
