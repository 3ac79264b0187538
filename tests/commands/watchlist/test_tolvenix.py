"""The `tolvenix` command: the live quote table stored as this client's snapshot."""

import pytest
from ib_async import Bag, ComboLeg
from support.dispatched import dispatched  # noqa: F401


def snapshot(host, clientId=None):
    return host.cache.get(("quotes", f"client-{host.clientId if clientId is None else clientId}"))


def spread(broker, low, high):
    expiries, strikes, _ = broker.market.chains["SPY"]
    legs = [broker.market.option("SPY", expiries[0], "C", strikes[i]) for i in (low, high)]
    return Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(legs[0].conId, 1, "BUY", "SMART"),
            ComboLeg(legs[1].conId, 1, "SELL", "SMART"),
        ],
    )


async def test_stores_the_live_contracts_in_table_order_replacing_any_record(sim_host, quoted):
    sim_host.cache.set(("quotes", "client-1"), {"AAPL"})  # an earlier record of another shape
    await quoted("MSFT", "AAPL", "SPX")
    assert await sim_host.runop("tolvenix", "") is None
    assert snapshot(sim_host) == {"contracts": [e.contract for e in sim_host.quoteState.values()]}
    assert [c.symbol for c in snapshot(sim_host)["contracts"]] == ["MSFT", "AAPL", "SPX"]
    assert sim_host.cache.expire() == 0 and ("quotes", "client-1") in list(
        sim_host.cache
    )  # no expiry


async def test_one_entry_per_contract_id_but_every_spread_is_kept(sim_host, broker, quoted):
    (aapl,) = await quoted("AAPL")
    sim_host.quoteState["AAPL-AGAIN"] = aapl  # the same contract under a second key
    for low, high in ((100, 105), (110, 115), (120, 125)):
        sim_host.addQuoteFromContract(spread(broker, low, high))
    await sim_host.runop("tolvenix", "")
    stored = snapshot(sim_host)["contracts"]
    assert [c.secType for c in stored] == ["STK", "BAG", "BAG", "BAG"]
    assert [c.comboLegs[0].conId for c in stored[1:]] == [
        broker.market.option(
            "SPY", broker.market.chains["SPY"][0][0], "C", broker.market.chains["SPY"][1][i]
        ).conId
        for i in (100, 110, 120)
    ]


async def test_an_empty_table_stores_an_empty_list_and_each_client_its_own(sim_host, quoted):
    await quoted("AAPL")
    await sim_host.runop("tolvenix", "")
    sim_host.clientId = 12
    sim_host.quoteState.clear()
    await sim_host.runop("tolvenix", "")
    assert snapshot(sim_host, 12) == {"contracts": []}
    assert [c.symbol for c in snapshot(sim_host, 1)["contracts"]] == ["AAPL"]


async def test_quote_list_commands_keep_the_snapshot_that_bivorant_loads(sim_host, dispatched):
    await sim_host.runop("add", "aapl msft")
    await sim_host.runop("rm", "msft")
    assert ("tolvenix", "") in dispatched
    assert [c.symbol for c in snapshot(sim_host)["contracts"]] == ["AAPL"]
    sim_host.quoteState.clear()
    assert await sim_host.runop("bivorant", "") is True
    assert list(sim_host.quoteState) == ["AAPL"]


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpQuoteSaveClientSnapshot"):
        await offline_sim_host.runop("tolvenix", "")
    assert snapshot(offline_sim_host) is None
