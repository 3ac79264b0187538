"""velkor.helpers: `isset` (values the broker library leaves unset) and
`parseContractOptionFields` (an option's right, expiry and strike as the tables show them)."""

import math

import pytest
from ib_async import Bag, Contract, FuturesOption, Option, Order, Stock, Warrant
from ib_async.util import UNSET_DOUBLE, UNSET_INTEGER

from velkor.helpers import isset, parseContractOptionFields


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, False),
        (math.nan, False),
        (UNSET_DOUBLE, False),
        (UNSET_INTEGER, False),
        (Order().cashQty, False),
        (0.0, True),
        (0, True),
        (-1.5, True),
        ("", True),
        (False, True),
        (2**80, True),
        (UNSET_INTEGER - 1, True),
    ],
)
def test_isset(value, expected):
    assert isset(value) is expected


@pytest.mark.parametrize(
    "contract, fields",
    [
        (Option("SPY", "20241220", 500, "C"), {"PC": "C", "date": "2024-12-20", "strike": 500.0}),
        (
            FuturesOption("ES", "20250117", 187.5, "PUT"),
            {"PC": "P", "date": "2025-01-17", "strike": 187.5},
        ),
        (
            Warrant(symbol="X", lastTradeDateOrContractMonth="202501", strike=10, right="c"),
            {"PC": "C", "date": "202501", "strike": 10.0},
        ),
        (Stock("AAPL"), {}),
        (Bag(symbol="SPY"), {}),
        (Contract(secType="FUT", symbol="ES", lastTradeDateOrContractMonth="20250321"), {}),
    ],
)
def test_option_fields(contract, fields):
    target = {"keep": 1}
    assert parseContractOptionFields(contract, target) is None
    assert target == {"keep": 1, **fields}
