"""The database on the terminal's own host and simulated broker, end to end."""

import pytest
from ib_async import Bag, ComboLeg, Option, Stock

from velkor.cli import VUZADevovidEdi


@pytest.fixture
def sim(clock, tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path))
    host = VUZADevovidEdi.simulated(7, clock, dataDir=tmp_path)
    yield host
    host.close()


async def test_rounding_on_the_simulated_broker(kabrenta, sim):
    db = kabrenta.IInstrumentDatabase(sim)
    assert db.ib is sim.ib
    spy, = await sim.qualify(Stock("SPY", "SMART", "USD"))
    es = next(u.contract for u in sim.ib.market.underlyings.values() if u.contract.symbol == "ES")
    expiry = sim.ib.market.chains["SPX"][0][0]
    spx, = await sim.qualify(Option("SPX", expiry, 6000, "C", "SMART", tradingClass="SPX"))

    assert str(await db.round(spy, 512.345)) == "512.34"
    assert str(await db.round(spx, 2.97)) == "2.95" and str(await db.round(spx, 3.14)) == "3.10"
    assert str(await db.round(es, 6012.6)) == "6012.50"

    # A spread rounds by its first leg, in memory through the host's conId map.
    spread = Bag(symbol="SPX", exchange="SMART", comboLegs=[ComboLeg(conId=spx.conId, ratio=1)])
    assert db.roundOrNothing(spread, 3.14) == 3.1
    assert str(await db.round(spread, 2.96)) == "2.95"
    assert db.exchanges(spx) == {"SMART", "CBOE", "AMEX", "ISE"} and "LMT" in db.orderTypes(spx)

    # A fresh database on the same directory answers from disk without asking the broker.
    again = kabrenta.IInstrumentDatabase(sim)
    assert again.roundOrNothing(spy, 1.006) == 1.01
    assert again.decimals(es) == 2
