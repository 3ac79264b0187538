"""The database on the terminal's own host and simulated broker, end to end."""

from ib_async import Bag, ComboLeg, Option, Stock


async def test_rounding_on_the_simulated_broker(kabrenta, sim_host):
    db = kabrenta.IInstrumentDatabase(sim_host)
    assert db.ib is sim_host.ib
    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    es = next(
        u.contract
        for u in sim_host._broker.market.underlyings.values()
        if u.contract.symbol == "ES"
    )
    expiry = sim_host._broker.market.chains["SPX"][0][0]
    (spx,) = await sim_host.qualify(Option("SPX", expiry, 6000, "C", "SMART", tradingClass="SPX"))

    # a stock's rule has a sub-dollar band of 0.0001: its prices keep the rule's four places
    assert str(await db.round(spy, 512.345)) == "512.3400"
    assert str(await db.round(spy, 0.51234)) == "0.5123"
    assert str(await db.round(spx, 2.97)) == "2.95" and str(await db.round(spx, 3.14)) == "3.10"
    assert str(await db.round(es, 6012.6)) == "6012.50"

    # A spread rounds by its first leg, in memory through the host's conId map.
    spread = Bag(symbol="SPX", exchange="SMART", comboLegs=[ComboLeg(conId=spx.conId, ratio=1)])
    assert db.roundOrNothing(spread, 3.14) == 3.1
    assert str(await db.round(spread, 2.96)) == "2.95"
    assert db.exchanges(spx) == {"SMART", "CBOE", "AMEX", "ISE"} and "LMT" in db.orderTypes(spx)

    # A fresh database on the same directory answers from disk without asking the broker.
    again = kabrenta.IInstrumentDatabase(sim_host)
    assert again.roundOrNothing(spy, 1.006) == 1.01
    assert again.decimals(es) == 2
