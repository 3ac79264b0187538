"""Argument checks worded as the interpreter's: doubles, and integers clamped to a range."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _vkruntime_test as rt


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.5, 1.5),
        (2, 2.0),
        (True, 1.0),
        (Decimal("0.1"), 0.1),
        (Fraction(1, 4), 0.25),
        (np.float32(0.5), 0.5),
        (np.int64(-3), -3.0),
    ],
)
def test_expect_double_takes_any_real_number(value, expected):
    assert rt.expect_double(value) == expected


def test_expect_double_keeps_nan_and_refuses_the_rest():
    assert math.isnan(rt.expect_double(float("nan")))
    for wrong, kind in [("1.5", "str"), (None, "NoneType"), (1j, "complex"), ([1.0], "list")]:
        with pytest.raises(
            TypeError, match=rf"^probe\(\) argument 'x' must be a number, not {kind}$"
        ):
            rt.expect_double(wrong)
    with pytest.raises(OverflowError):
        rt.expect_double(10**400)


@pytest.mark.parametrize(
    "value, expected",
    [(5, 5), (-7, 0), (10**30, 100), (-(10**30), 0), (100, 100)],
)
def test_clamped(value, expected):
    assert rt.clamped(value, 0, 100) == expected
