"""The generic tick lists that live quotes ask for."""

import pytest
from ib_async import Bag, ContFuture, Contract, Future, Index, Option, Stock

from velkor.helpers import tickFieldsForContract


@pytest.mark.parametrize(
    "contract, present, absent",
    [
        (
            Stock("SPY", "SMART", "USD"),
            {"104", "106", "236", "595"},
            set(),
        ),  # short-sale figures for stocks only
        (Option("SPY", "20260116", 590, "C", "SMART"), {"101", "104", "106"}, {"236", "588"}),
        (Bag(symbol="SPY"), {"101", "106"}, {"236"}),
        (Future("ES", "20260320", "CME"), {"588"}, {"236"}),
        (ContFuture("ES", "CME"), {"588"}, {"236"}),
        (Index("SPX", "CBOE"), {"104", "106"}, {"100", "101", "236"}),
        (Contract(), {"106"}, {"236"}),
    ],
)
def test_tick_lists_by_kind(contract, present, absent):
    ticks = set(tickFieldsForContract(contract).split(","))
    assert present <= ticks and not absent & ticks and all(t.isdigit() for t in ticks)
