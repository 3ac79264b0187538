"""The order-entry command `buy`: quantities and dollar amounts, price algorithms, tick rounding,
spreads, the bounded wait for a two-sided quote, and clear refusals that send nothing."""

import math
import re

import pytest
from ib_async import Bag, Stock

from velkor.cmds.orders import buy as buy_module
from velkor.cli.symbols import lookupKey


@pytest.fixture
async def aapl(sim_host, broker):
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(c, bid=100.0, ask=100.2, last=100.1)
    return c


def sent(broker):
    return [
        (t.order.action, t.order.totalQuantity, t.order.orderType, t.order.lmtPrice)
        for t in broker.trades()
    ]


@pytest.mark.parametrize(
    "words, action, qty, kind, limit",
    [
        ("AAPL 10 LMT 99.996", "BUY", 10, "LMT", 100.0),  # a typed price goes to the nearest tick
        ("AAPL 10 LIM", "BUY", 10, "LMT", 100.1),  # no price: the midpoint
        ("AAPL 10 @ 99.5", "BUY", 10, "LMT", 99.5),  # a price alone is a limit
        ("aapl -10 AF", "SELL", 10, "LMT", 100.0),  # far side: the bid to sell
        ("AAPL $1000 AF", "BUY", 9, "LMT", 100.2),  # whole shares the amount covers at the ask
        ("AAPL -$1000 MKT", "SELL", 10, "MKT", None),  # sized at the bid
        ("AAPL 5 MIDPRICE", "BUY", 5, "MIDPRICE", None),
        ("AAPL 5 MIDPRICE 100.15", "BUY", 5, "MIDPRICE", 100.15),
        ("AAPL 5 PRTMKT", "BUY", 5, "MKT PRT", None),
        ("AAPL -100.0 AF", "SELL", 100, "LMT", 100.0),  # the quantity text other commands send
    ],
)
async def test_orders_sent(sim_host, broker, aapl, words, action, qty, kind, limit):
    got = await sim_host.runop("buy", words)
    assert (got["action"], got["quantity"], got["orderType"], got["limit"], got["symbol"]) == (
        action,
        qty,
        kind,
        limit,
        "AAPL",
    )
    ((a, q, k, p),) = sent(broker)
    assert (a, q, k) == (action, qty, kind)
    assert (p == limit) if limit is not None else (p != p or p > 1e300)  # unset limit
    assert got["orderId"] == broker.trades()[0].order.orderId


async def test_marketable_order_fills_and_moves_the_position(sim_host, broker, aapl):
    before = sim_host.accountStatus.get("AvailableFunds")
    await sim_host.runop("buy", "AAPL 10 AF")
    await broker.settle()
    (trade,) = broker.trades()
    assert trade.orderStatus.status == "Filled"
    assert {p.contract.conId: p.position for p in broker.positions()}[aapl.conId] == 10
    assert sim_host.accountStatus.get("AvailableFunds") != before


@pytest.mark.parametrize(
    "words, message",
    [
        ("", "Usage: buy"),
        ("AAPL", "Usage: buy"),
        ("AAPL x", "Not a quantity or dollar amount: x"),
        ("AAPL 0 MKT", "Not a quantity"),
        ("AAPL 1.5 MKT", "Quantity must be a whole number: 1.5"),
        ("AAPL $-5 MKT", "Not a quantity"),
        ("AAPL 10 FOO", "Unknown price algorithm 'FOO'"),
        ("AAPL 10 MKT 100", "A MKT order takes no price"),
        ("AAPL 10 LMT 1 2", "Unexpected word '2'"),
        ("AAPL 10 LMT -3", "Not a valid price"),
        ("AAPL $50 AF", "does not cover one"),
        ("ZZZZZZZZZZZ 1 MKT", "Unknown symbol: ZZZZZZZZZZZ"),
        ('"AAPL" 1 MKT', None),  # one quoted word is still a symbol
    ],
)
async def test_refusals_send_nothing(sim_host, broker, aapl, words, message):
    got = await sim_host.runop("buy", words)
    if message is None:
        assert got["action"] == "BUY"
        return
    assert message in got["error"]
    assert broker.trades() == []


async def test_no_two_sided_quote_no_order(sim_host, broker, aapl, monkeypatch):
    monkeypatch.setattr(buy_module, "BUY_QUOTE_WAIT", 0.1)
    broker.setQuote(aapl, bid=math.nan, ask=100.2)
    got = await sim_host.runop("buy", "AAPL 10 AF")
    assert "No two-sided quote" in got["error"] and broker.trades() == []
    # a typed limit needs no quote
    assert (await sim_host.runop("buy", "AAPL 10 LMT 99"))["limit"] == 99.0


async def test_future_rounds_to_its_tick(sim_host, broker):
    es = broker.market.futuresOf("ES")[0].contract
    (es,) = await sim_host.qualify(es)
    got = await sim_host.runop("buy", f"{lookupKey(es)} -1 LMT 6010.13")
    assert got["limit"] == 6010.25 and sent(broker)[0][:2] == ("SELL", 1)


async def test_spread(sim_host, broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    low = broker.market.option("SPY", expiries[3], "C", strikes[40])
    high = broker.market.option("SPY", expiries[3], "C", strikes[42])
    broker.setQuote(low, bid=2.9, ask=3.1)
    broker.setQuote(high, bid=0.9, ask=1.1)
    got = await sim_host.runop("buy", f'"{lookupKey(low)} -{lookupKey(high)}" 2 LIM')
    assert got["limit"] == 2.0 and got["quantity"] == 2  # between 1.8 and 2.2
    (trade,) = broker.trades()
    assert isinstance(trade.contract, Bag)
    assert [(l.conId, l.action, l.ratio) for l in trade.contract.comboLegs] == [
        (low.conId, "BUY", 1),
        (high.conId, "SELL", 1),
    ]
    got = await sim_host.runop("buy", f'"{lookupKey(low)} -2*{lookupKey(high)} +1*AAPL" 1 LMT 1')
    assert "share one underlying" in got["error"]
    assert (
        "at least two legs"
        in (await sim_host.runop("buy", f'"{lookupKey(low)} " 1 LMT 1'))["error"]
    )


def test_buy_from_the_terminal(run_terminal):
    done = run_terminal("buy AAPL 10 AF", "buy AAPL 10 FOO")
    out = done.stdout + done.stderr
    assert re.search(r"Sent order \d+: BUY 10.0 LMT @", out), out
    assert "Unknown price algorithm 'FOO'" in out
