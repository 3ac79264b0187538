import threading
from decimal import Decimal, InvalidOperation, localcontext

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from halvix.numeric import (
    ROUND,
    fmtPrice,
    fmtPricePad,
    midpoint,
    roundnear,
    roundnear5,
    roundnear10,
)


def test_round_members_are_ordered_with_their_values():
    assert [(m.name, m.value) for m in ROUND] == [("UP", 1), ("DOWN", 2), ("NEAR", 3)]


@pytest.mark.parametrize(
    "increment, price, direction, decimals, expected",
    [
        (0.25, 1.20, ROUND.NEAR, 2, "1.25"),
        (0.25, 1.12, ROUND.NEAR, 2, "1.00"),
        (0.25, 1.13, ROUND.NEAR, 2, "1.25"),
        (0.25, 1.125, ROUND.NEAR, 2, "1.00"),  # halfway: the even multiple
        (0.25, 1.375, ROUND.NEAR, 2, "1.50"),
        (0.25, 1.5, ROUND.NEAR, 2, "1.5"),  # on the grid: returned as given
        (0.25, 1.2, ROUND.NEAR, 4, "1.2500"),
        (0.05, 1.21, ROUND.UP, 2, "1.25"),
        (0.05, 1.24, ROUND.DOWN, 2, "1.20"),
        (0.05, 1.2, ROUND.UP, 2, "1.2"),
        (0.05, 0.03, ROUND.DOWN, 2, "0.00"),
        (0.05, -0.03, ROUND.UP, 2, "0.00"),  # zero without a sign
        (0.05, -0.03, ROUND.DOWN, 2, "-0.05"),
        (0.005, 1.2249, ROUND.UP, 2, "1.22"),  # 1.225 quantized half to even
        (0.005, 1.2249, ROUND.UP, 3, "1.225"),
        (0.05, 1.21, 1, 2, "1.20"),  # not a member: nearest
        (0.05, 1.23, None, 2, "1.25"),
        (0.01, 0.1 + 0.2, ROUND.NEAR, 2, "0.30"),
        (0.01, 100, ROUND.NEAR, 2, "100"),
        ("0.25", "1.20", ROUND.NEAR, 2, "1.25"),  # numeric text
        (Decimal("0.01"), Decimal("1.005"), ROUND.NEAR, 2, "1.00"),
        (10, 1234, ROUND.UP, -1, "1.24E+3"),  # negative decimals: exponent +1
        (0.25, 1.2, ROUND.NEAR, 2.9, "1.25"),  # decimals cut to an integer
    ],
)
def test_roundnear_worked_results_keep_their_exponent(
    increment, price, direction, decimals, expected
):
    result = roundnear(increment, price, direction, decimals)
    assert isinstance(result, Decimal)
    assert str(result) == expected


def test_roundnear_defaults_and_keywords():
    assert str(roundnear(price=1.13, increment=0.25)) == "1.25"
    assert str(roundnear(0.25, 1.13, decimals=3)) == "1.250"


def test_fixed_increment_forms():
    assert str(roundnear5(1.23, ROUND.NEAR)) == "1.25"
    assert str(roundnear10(1.23, ROUND.UP)) == "1.30"
    assert str(roundnear10(1.3, ROUND.UP)) == "1.3"
    # The price is taken as a double: a decimal loses its decimal form.
    assert str(roundnear10(Decimal("1.30"), ROUND.UP)) == "1.3"
    with pytest.raises(TypeError):
        roundnear5(1.23)


@pytest.mark.parametrize(
    "increment, price, direction",
    [
        (0, 1.2, ROUND.NEAR),  # remainder by zero
        (0.25, "abc", ROUND.NEAR),  # not a number
        (0.25, Decimal("Infinity"), ROUND.UP),
        (0.25, Decimal("NaN"), ROUND.NEAR),  # sign test of a NaN remainder
    ],
)
def test_roundnear_invalid_operations_reach_the_caller(increment, price, direction):
    with pytest.raises(InvalidOperation):
        roundnear(increment, price, direction)


@pytest.mark.parametrize("direction", [ROUND.UP, ROUND.DOWN, 3])
def test_roundnear_nan_passes_through_without_near(direction):
    assert roundnear(0.25, Decimal("NaN"), direction).is_nan()


@pytest.mark.parametrize("decimals", ["2", None, 1j])
def test_roundnear_refuses_decimals_that_are_no_number(decimals):
    with pytest.raises(TypeError, match="decimals"):
        roundnear(0.25, 1.2, ROUND.NEAR, decimals)


def test_roundnear_uses_the_calling_threads_decimal_context():
    price = Decimal("123456.789")
    assert str(roundnear(Decimal("0.01"), Decimal("123456.787"))) == "123456.79"
    with localcontext() as ctx:
        ctx.prec = 5  # 123456.79 needs eight digits
        with pytest.raises(InvalidOperation):
            roundnear(Decimal("0.01"), Decimal("123456.787"))
        assert ctx.prec == 5

    # Another thread with its own context: the rounding there follows that context.
    answers = {}

    def in_thread():
        import decimal

        decimal.getcontext().prec = 5
        try:
            roundnear(Decimal("0.01"), price)
        except InvalidOperation:
            answers["failed"] = True

    worker = threading.Thread(target=in_thread)
    worker.start()
    worker.join()
    assert answers == {"failed": True}
    assert str(roundnear(Decimal("0.01"), Decimal("123456.787"))) == "123456.79"


@settings(max_examples=300, deadline=None)
@given(
    price=st.decimals(
        min_value=-10000, max_value=10000, places=4, allow_nan=False, allow_infinity=False
    ),
    increment=st.sampled_from(
        [Decimal("0.01"), Decimal("0.05"), Decimal("0.25"), Decimal("0.5"), Decimal("5")]
    ),
    direction=st.sampled_from(list(ROUND)),
)
def test_roundnear_lands_on_the_grid_in_its_direction(price, increment, direction):
    result = roundnear(increment, price, direction)
    assert result % increment == 0
    if direction is ROUND.UP:
        assert price <= result < price + increment
    elif direction is ROUND.DOWN:
        assert price - increment < result <= price
    else:
        assert abs(result - price) <= increment / 2


@pytest.mark.parametrize(
    "x, decimals, expected",
    [
        (1.5, 4, "1.50"),
        (120, 4, "120.00"),
        (1234.5, 4, "1,234.50"),
        (-0.5, 4, "-0.50"),
        (12.345, 4, "12.345"),
        (1234.5678, 4, "1,234.5678"),
        (12.3456789, 4, "12.3457"),
        (0.123456, 4, "0.1235"),
        (12.30001, 4, "12.3"),
        (9.99996, 4, "10"),
        (0.0001, 4, "0.0001"),
        (0.00001234, 4, "1e-05"),
        (1.23456, 2, "1.23"),
        (1.5e16, 4, "2e+16"),
        (1234567.891, 4, "1,234,567.891"),
    ],
)
def test_fmtprice_worked_results(x, decimals, expected):
    assert fmtPrice(x, decimals) == expected


def reference_fmtprice(x, decimals=4):
    """The formatting rule in plain Python, through the decimal made from the value's text."""
    dec = x if isinstance(x, Decimal) else Decimal(str(x))
    if dec.is_nan():
        return str(x)
    shape = dec.as_tuple()
    e = abs(shape.exponent)
    if e < 3:
        return format(x, ",.2f")
    d = max(2, min(decimals, e))
    return format(x, f",.{max(1, d + (len(shape.digits) - e))}g")


@settings(max_examples=3000, deadline=None)
@given(
    st.one_of(st.floats(allow_nan=False, allow_infinity=False), st.integers(-(10**30), 10**30)),
    st.integers(-3, 20),
)
def test_fmtprice_of_floats_and_ints_is_the_decimal_rule(x, decimals):
    """Floats and ints are read from their own text natively: the same digits and exponent as
    the decimal made from that text, over the whole range (subnormals, 1e16 and past, -0.0)."""
    assert fmtPrice(x, decimals) == reference_fmtprice(x, decimals)


@pytest.mark.parametrize(
    "x", [0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e16, 1e-05, 120.0, 0.001]
)
def test_fmtprice_at_the_edges_of_a_floats_text(x):
    assert fmtPrice(x) == reference_fmtprice(x)


def test_fmtprice_nan_and_errors():
    assert fmtPrice(float("nan")) == "nan"
    assert fmtPrice("NaN") == "NaN"  # the argument's own text, unformatted
    with pytest.raises(InvalidOperation):
        fmtPrice("abc")
    with pytest.raises(ValueError):
        fmtPrice("1.5")  # a number in text reaches the formatting, which takes numbers only
    with pytest.raises(TypeError, match="infinite"):
        fmtPrice(float("inf"))


@pytest.mark.parametrize(
    "n, padding, expected",
    [
        (120, 10, "    120.00"),
        (120.3, 10, "    120.30"),
        (1.23456, 10, "    1.2346"),
        (12.345, 10, "    12.345"),
        (1234.5678, 10, "1,234.5678"),
        (1000000.5, 10, "1,000,000.50"),  # wider than the padding: never cut
        (0, 10, " " * 10),
        (None, 10, " " * 10),
        (0.004, 10, "      0.00"),
        (-0.004, 10, "     -0.00"),
        (float("nan"), 10, "       NaN"),
        (2.5, 0, "2.50"),  # the width is raised to 1
        (Decimal("0.0051"), 8, "  0.0051"),
        (Decimal("1.5"), 8, "  1.5000"),  # a decimal keeps its quantized places
    ],
)
def test_fmtpricepad_worked_results(n, padding, expected):
    assert fmtPricePad(n, padding) == expected


def test_fmtpricepad_rounds_to_decimals_and_refuses_text():
    assert fmtPricePad(1.23456, decimals=3) == "     1.235"
    with pytest.raises(TypeError):
        fmtPricePad("1.5")


@settings(max_examples=300, deadline=None)
@given(
    a=st.floats(-1e9, 1e9, allow_nan=False) | st.sampled_from([229.59, 0.1 + 0.2, 1e300, 5e-324]),
    b=st.floats(-1e9, 1e9, allow_nan=False) | st.sampled_from([229.61, 0.3, -1e-300]),
)
def test_midpoint_is_the_decimal_half_of_the_two_prices_texts(a, b):
    # 229.59 and 229.61 make 229.6, never the float sum's 229.60000000000002
    assert repr(midpoint(a, b)) == repr(float((Decimal(repr(a)) + Decimal(repr(b))) / 2))
