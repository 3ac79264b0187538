"""The `fennigar` command: a saved quote group back into the live table through `add`."""

import pytest
from support.dispatched import dispatched  # noqa: F401


async def test_restores_a_group_through_add(sim_host, dispatched):
    sim_host.cache.set(("quotes", "tech"), {"AAPL", "SPY"})
    assert await sim_host.runop("fennigar", "tech") is True
    assert set(sim_host.quoteState) == {"AAPL", "SPY"}
    word, text = dispatched[1]
    assert word == "add" and text in ('"AAPL" "SPY"', '"SPY" "AAPL"')
    assert sim_host.cache.get(("quotes", "tech")) == {"AAPL", "SPY"}


@pytest.mark.parametrize("record, text", [(["a b", 'x"y'], '"a b" "x"y"'), (["ZZZZ9"], '"ZZZZ9"')])
async def test_members_are_quoted_as_stored(sim_host, dispatched, record, text):
    sim_host.cache.set(("quotes", "odd"), record)
    assert await sim_host.runop("fennigar", "odd") is True  # also when add fails every member
    assert dispatched[1] == ("add", text)


@pytest.mark.parametrize("stored", [None, set(), [], {"contracts": []}])
async def test_missing_or_empty_groups(sim_host, dispatched, logs, stored):
    if stored is not None:
        sim_host.cache.set(("quotes", "mygroup"), stored)
    assert await sim_host.runop("fennigar", "mygroup") is False
    assert await sim_host.runop("fennigar", "MyGroup") is False  # another name
    assert logs.messages("ERROR") == [
        "No quote group found for name: mygroup",
        "No quote group found for name: MyGroup",
    ]
    assert [w for w, _ in dispatched] == ["fennigar", "fennigar"] and not sim_host.quoteState


async def test_a_client_snapshot_is_restored_by_its_quote_keys(sim_host, broker, dispatched):
    expiries, strikes, _ = broker.market.chains["SPY"]
    option = broker.market.option("SPY", expiries[0], "P", strikes[len(strikes) // 2])
    stock = broker.market.underlying("STK", "AAPL").contract
    sim_host.cache.set(("quotes", "client-9"), {"contracts": [stock, option]})
    assert await sim_host.runop("fennigar", "client-9") is True
    key = f"SPY{expiries[0][2:]}P{round(option.strike * 1000):08d}"
    assert dispatched[1] == ("add", f'"AAPL" "{key}"')
    assert list(sim_host.quoteState) == ["AAPL", key]
