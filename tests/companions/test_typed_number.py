"""velkor.helpers.typedNumber: the host's one reader of typed numbers, the commands' rule."""

import math

import pytest
from velkor.helpers import typedNumber


@pytest.mark.parametrize(
    "text, whole, expected",
    [
        ("10_000", False, 10000.0),
        ("-2.5", False, -2.5),
        ("+.5", False, 0.5),
        ("12", True, 12),
        ("1_000", True, 1000),
        ("-3", True, -3),
    ],
)
def test_a_typed_number_is_read(text, whole, expected):
    number = typedNumber(text, whole=whole)
    assert number == expected and type(number) is type(expected)


@pytest.mark.parametrize(
    "text, whole",
    [
        ("1,5", False),
        ("1e3", False),
        ("nan", False),
        ("", False),
        ("1.0", True),
        ("\u0663", True),  # another script's digit
        (" 3", True),
        ("99999999999999999999", True),
    ],
)
def test_a_typo_is_refused_naming_the_text(text, whole):
    with pytest.raises(ValueError, match="Not a (whole )?number") as refused:
        typedNumber(text, whole=whole)
    assert repr(text) in str(refused.value) or text in str(refused.value)


# An order change's real: decimal or exponent notation and the words for infinity and
# not-a-number, never a grouping or another script's digits.
REAL = {"grouped": False, "exponent": True, "special": True}


@pytest.mark.parametrize(
    "text, expected",
    [
        ("155.00", 155.0),
        ("1.5e2", 150.0),
        ("-.5E-1", -0.05),
        ("inf", math.inf),
        ("-Infinity", -math.inf),
        ("1_99", None),
        ("1_000", None),
        ("\u0661\u0662", None),
        ("\uff11\uff10", None),
        ("1e309", None),  # beyond a double: a typo, not infinity
        ("infinite", None),
    ],
)
def test_a_real_is_read_in_decimal_or_exponent_notation(text, expected):
    if expected is None:
        with pytest.raises(ValueError, match="Not a number"):
            typedNumber(text, **REAL)
    else:
        assert typedNumber(text, **REAL) == expected
    assert math.isnan(typedNumber("NaN", **REAL))


def test_only_text_is_read():
    with pytest.raises(TypeError, match="takes a text"):
        typedNumber(3)
