"""`optionSymbol`: the option symbol of one contract, shared by the option chain commands."""

from decimal import Decimal
from fractions import Fraction

import pytest

from velkor.helpers import contractForName, optionSymbol


@pytest.mark.parametrize(
    "root, expiration, right, strike, tradingClass, symbol",
    [
        ("AAPL", "20260716", "C", 155, "", "AAPL260716C00155000"),
        ("AAPL", "20260716", "P", 155.0, "", "AAPL260716P00155000"),
        ("SPY", "20240412", "C", 500, "", "SPY240412C00500000"),  # the root is not padded
        ("X", "20250117", "P", 5, "", "X250117P00005000"),
        ("X", "20250117", "P", 0.5, "", "X250117P00000500"),
        ("XYZ", "20250117", "P", 187.5, "XYZW", "XYZ250117P00187500-XYZW"),
        (
            "X",
            "20250117",
            "C",
            16.33,
            "",
            "X250117C00016330",
        ),  # the decimal value, not the nearest binary one
        ("X", "20250117", "C", 2.01, "", "X250117C00002010"),
        ("X", "20250117", "C", 12.3456, "", "X250117C00012345"),  # cut, never rounded
        ("X", "20250117", "C", 12.9999, "", "X250117C00012999"),
        (
            "NDX",
            "20250117",
            "C",
            123456.5,
            "",
            "NDX250117C123456500",
        ),  # more than eight digits: whole
        ("X", "20250117", "C", 1e20, "", "X250117C" + "1" + "0" * 23),
        ("X", "20250117", "C", Decimal("16.3359"), "", "X250117C00016335"),
        ("X", "20250117", "C", Fraction(1, 3), "", "X250117C00000333"),
        ("X", "20250117", "C", True, None, "X250117C00001000"),
    ],
)
def test_option_symbols(root, expiration, right, strike, tradingClass, symbol):
    assert optionSymbol(root, expiration, right, strike, tradingClass) == symbol


def test_the_trading_class_is_optional_and_names_read_back_as_their_contract():
    name = optionSymbol("SPY", "20260116", "C", 590.5)
    assert name == "SPY260116C00590500"
    contract = contractForName(optionSymbol("SPY", "20260116", "P", 590.5, "SPYW"))
    assert (
        contract.symbol,
        contract.lastTradeDateOrContractMonth,
        contract.right,
        contract.strike,
        contract.tradingClass,
    ) == ("SPY", "20260116", "P", 590.5, "SPYW")


@pytest.mark.parametrize(
    "strike, error",
    [
        (float("nan"), ValueError),
        (float("inf"), ValueError),
        (Decimal("NaN"), ValueError),
        (Decimal("-Infinity"), ValueError),
        ("155", TypeError),
        (None, TypeError),
    ],
)
def test_a_strike_that_is_no_finite_number_is_refused(strike, error):
    with pytest.raises(error, match="strike"):
        optionSymbol("X", "20250117", "C", strike)


def test_text_arguments_are_checked():
    with pytest.raises(TypeError, match=r"optionSymbol\(\) argument 'root' must be str, not int"):
        optionSymbol(5, "20250117", "C", 1)
