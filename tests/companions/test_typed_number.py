"""velkor.helpers.typedNumber: the host's one reader of typed numbers, the commands' rule."""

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


def test_only_text_is_read():
    with pytest.raises(TypeError, match="takes a text"):
        typedNumber(3)
