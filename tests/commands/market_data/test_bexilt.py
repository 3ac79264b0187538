"""The `bexilt` command: the contracts of open orders into the live quote table."""

import pytest
from ib_async import Bag, ComboLeg, LimitOrder
from support.dispatched import dispatched  # noqa: F401


@pytest.fixture
async def orders(sim_host, broker):
    """Three open orders: AAPL, a two-leg SPY call spread, MSFT (ids 1, 2, 3)."""
    expiries, strikes, _ = broker.market.chains["SPY"]
    mid = len(strikes) // 2
    legs = [
        broker.market.option("SPY", expiries[0], "C", k) for k in (strikes[mid], strikes[mid + 1])
    ]
    aapl, msft = [broker.market.underlying("STK", s).contract for s in ("AAPL", "MSFT")]
    spread = Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(conId=legs[0].conId, ratio=1, action="BUY", exchange="SMART"),
            ComboLeg(conId=legs[1].conId, ratio=1, action="SELL", exchange="SMART"),
        ],
    )
    trades = [
        broker.addTrade(c, LimitOrder("BUY", 1, 1.0, orderId=i))
        for i, c in ((1, aapl), (2, spread), (3, msft))
    ]
    return trades, legs


@pytest.fixture
def qualified(sim_host, monkeypatch):
    """The contract ids the host is asked to qualify, in order."""
    asked = []
    real = sim_host.qualify

    async def qualify(*contracts, **kw):
        asked.extend(c.conId for c in contracts)
        return await real(*contracts, **kw)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    return asked


async def test_all_open_orders(sim_host, orders, qualified, dispatched, logs):
    trades, legs = orders
    assert await sim_host.runop("bexilt", "") is None
    entries = list(sim_host.quoteState.values())
    assert [e.contract for e in entries] == [
        t.contract for t in trades
    ]  # the combination as one quote
    # Unknown ids are qualified one at a time: the plain contracts' own, the combination's legs.
    assert qualified == [
        trades[0].contract.conId,
        legs[0].conId,
        legs[1].conId,
        trades[2].contract.conId,
    ]
    assert dispatched[-1] == ("tolvenix", "") and not logs.messages("ERROR")


async def test_ids_known_to_the_host_are_not_qualified_again(sim_host, orders, qualified):
    trades, legs = orders
    sim_host.conIdCache[legs[1].conId] = legs[1]
    sim_host.conIdCache[trades[0].contract.conId] = trades[0].contract
    await sim_host.runop("bexilt", "2 1 2")
    assert qualified == [legs[0].conId]  # and the repeat of order 2 finds its legs known by then
    assert len(sim_host.quoteState) == 2


async def test_ids_without_an_open_order(sim_host, orders, dispatched, logs):
    await sim_host.runop("bexilt", "5 3 9")
    assert [e.contract.symbol for e in sim_host.quoteState.values()] == ["MSFT"]
    assert logs.messages("ERROR") == ["No order found for id 5", "No order found for id 9"]
    assert dispatched[-1] == ("tolvenix", "")


async def test_nothing_found(sim_host, orders, dispatched, logs):
    assert await sim_host.runop("bexilt", "8 9") is None
    assert not sim_host.quoteState and dispatched == [("bexilt", "8 9")]
    assert logs.messages("ERROR") == ["No order found for id 8", "No order found for id 9"]


async def test_no_open_orders(sim_host, dispatched, logs):
    assert await sim_host.runop("bexilt", "") is None
    assert not sim_host.quoteState and dispatched == [("bexilt", "")] and not logs.messages("ERROR")


async def test_the_first_trade_of_an_id_is_taken(sim_host, broker, dispatched):
    aapl, msft = [broker.market.underlying("STK", s).contract for s in ("AAPL", "MSFT")]
    for contract in (aapl, msft):
        broker.addTrade(contract, LimitOrder("BUY", 1, 1.0, orderId=7))
    await sim_host.runop("bexilt", "7")
    assert list(sim_host.quoteState) == ["AAPL"]


@pytest.mark.parametrize("words", ["12x", "1 two"])
async def test_words_that_are_no_order_id_refuse_the_line(sim_host, orders, words):
    assert await sim_host.runop("bexilt", words) == {
        "error": "Invalid arguments for 'bexilt'. See help for usage."
    }
    assert not sim_host.quoteState


def test_order_ids_conversion(sim_host):
    from velkor.cmds.market_data.bexilt import IOpQuotesAddFromOrderId

    (darg,) = IOpQuotesAddFromOrderId(sim_host).argmap()
    assert darg.convert(["5", "007", 9]) == [5, 7, 9]
    for word in ("0x10", "+7", "-0", "\u0667", "1_000"):
        with pytest.raises(ValueError, match="Not an order id"):
            darg.convert([word])
