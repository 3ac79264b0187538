"""A hand-set account for the portfolio views: 100 AAPL, a SPY call spread (long 2, short 2,
one expiry) and one ES future, each at exact quotes and model Greeks."""

import pytest
from ib_async import OptionComputation, Stock


@pytest.fixture
def over_the_wire(request) -> bool:
    """These commands trade, hold and quote: their tests talk to the simulated gateway through
    the real broker client, unless marked `in_process`."""
    return request.node.get_closest_marker("in_process") is None


@pytest.fixture
async def book(sim_host, broker):
    m = broker.market
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=200.0, ask=200.2, last=200.1, close=198.0)
    broker.setPosition(aapl, 100, 150.0)

    expiries, strikes, _ = m.chains["SPY"]
    expiry = expiries[3]
    low, high = m.option("SPY", expiry, "C", strikes[40]), m.option("SPY", expiry, "C", strikes[42])
    broker.setQuote(
        low,
        bid=2.9,
        ask=3.1,
        last=3.0,
        close=2.5,
        modelGreeks=OptionComputation(0, 0.3, 0.55, 3.0, 0.0, 0.0312, 0.11, -0.05, 590.0),
    )
    broker.setQuote(
        high,
        bid=0.9,
        ask=1.1,
        last=1.0,
        close=1.2,
        modelGreeks=OptionComputation(0, 0.3, 0.30, 1.0, 0.0, 0.02, 0.08, -0.03, 590.0),
    )
    broker.setPosition(low, 2, 250.0)
    broker.setPosition(high, -2, 100.0)

    es = m.futuresOf("ES")[0].contract
    broker.setQuote(es, bid=6010.0, ask=6010.5, last=6010.25, close=6000.0)
    broker.setPosition(es, 1, 300_000.0)
    await broker.settle()
    return {"aapl": aapl, "low": low, "high": high, "es": es, "expiry": expiry}
