"""The terminal at a trader's pace: a line that sends more requests than the client library lets
out at once (45 a second), through the terminal's own process, its pacing on, to the simulated
gateway in a process of its own. The library sends what it held back from a loop callback of its
own; a host that broke that path left every later request, the trader's order among them, unsent
for good."""

import asyncio
import os
import sys

from ib_async import IB

from support import bounds
from support.sim import MARKET_TIME, SEED
from support.simgateway import WAIT, gateway_process

from velkor.sim.broker import SimBroker, SimClock


def spy_options(count: int) -> list[str]:
    """`count` SPY option names of the market's first expiry, as a trader types them."""
    market = SimBroker(SEED, SimClock(MARKET_TIME, frozen=True), clientId=0).market
    expiry = market.chainOf("SPY")[0][0]
    names = []
    for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - 590)):
        for right in "CP":
            names.append(market.option("SPY", expiry, right, strike).localSymbol.replace(" ", ""))
    return names[:count]


async def working_orders(address: str) -> list:
    """The account's open orders of every client, as another client of the gateway reads them."""
    host, port = address.split(":")
    ib = IB()
    await ib.connectAsync(host, int(port), clientId=90, timeout=WAIT)
    try:
        return await asyncio.wait_for(ib.reqAllOpenOrdersAsync(), WAIT)
    finally:
        ib.disconnect()


async def test_an_order_after_a_line_of_a_hundred_requests_reaches_the_gateway(tmp_path, data_dir):
    options = spy_options(100)  # a quote each, and each looked up first: over 100 requests
    with gateway_process(sys.executable) as address:
        lines = f"add {' '.join(options)}\nbuy AAPL 7 LMT 100\n"
        done = bounds.run(
            [sys.executable, "-m", "velkor.cli", "--ibkr", address, "--data-dir", str(data_dir)],
            input=lines,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=dict(os.environ, NO_COLOR="1"),
        )
        assert "Exception in callback" not in done.stderr, done.stderr[-2000:]
        assert done.returncode == 0, done.stderr[-2000:]
        placed = [
            (t.contract.symbol, t.order.action, t.order.totalQuantity, t.order.lmtPrice)
            for t in await working_orders(address)
        ]
    assert ("AAPL", "BUY", 7, 100.0) in placed
