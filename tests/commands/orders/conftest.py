"""These commands trade, hold and quote: their tests run through the real broker client, on the
simulated gateway."""

import pytest
from ib_async import Stock


@pytest.fixture
def over_the_wire(request) -> bool:
    """These commands trade, hold and quote: their tests talk to the simulated gateway through
    the real broker client, unless marked `in_process`."""
    return request.node.get_closest_marker("in_process") is None


@pytest.fixture
async def aapl(sim_host, broker):
    """AAPL, qualified and quoted 236.20 / 236.30, the quote in the terminal's hands."""
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(c, bid=236.2, ask=236.3, last=236.25)
    await broker.settle()
    return c
