"""The questions the order commands hand to the host's qask, and the order of their pickers."""

import math

import pytest
from ib_async import LimitOrder, Order, Stock, Trade
from questionary import Choice

from velkor.helpers import CB, Q, Question, tradeOrderCmp


def test_questions_carry_their_text_and_choices():
    entries = (Choice("one", 1), Choice("two", 2))
    assert Q("New Quantity") == Question("New Quantity", None, False)
    picked = Q("Current Order", choices=entries)
    ticked = CB("Orders to Cancel", choices=entries)
    assert (picked.choices, picked.multiple) == (list(entries), False)
    assert (ticked.choices, ticked.multiple) == (list(entries), True)
    with pytest.raises(TypeError, match="must be str"):
        Q(5)


def trade(local, price, symbol="AAPL"):
    return Trade(Stock(symbol, "SMART", "USD", localSymbol=local), Order(lmtPrice=price))


def test_trades_sort_by_contract_then_limit_price_with_unset_prices_last():
    unset = LimitOrder("BUY", 1, 1.0).auxPrice  # the broker library's unset double
    trades = [
        trade("MSFT", 1.0),
        trade("AAPL", math.nan),
        trade("AAPL", unset),
        trade("AAPL", 2.0),
        trade("", 0.5, symbol="AAPL"),
        trade("AAPL", None),
    ]
    ordered = sorted(trades, key=tradeOrderCmp)
    assert [(t.contract.localSymbol, t.order.lmtPrice) for t in ordered][:2] == [
        ("", 0.5),
        ("AAPL", 2.0),
    ]
    assert ordered[-1] is trades[0]
    assert (
        sorted(trades[1:3] + trades[5:], key=tradeOrderCmp) == trades[1:3] + trades[5:]
    )  # ties keep their order
