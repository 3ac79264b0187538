"""The terminal with an account already trading: before the first line it holds 100 AAPL and a
SPY call spread, has bought and sold AAPL twice, and has one resting AAPL order. Its simulated
gateway runs in this program's process (the terminal's own runs apart), so that the program sets
up the book through the gateway's market model."""

import sys

from ib_async import LimitOrder, MarketOrder, Stock

from velkor.cli import startup
from velkor.cli.__main__ import Terminal, runTerminal
from velkor.sim.broker import SimClock
from velkor.sim.gateway import SimGateway

original = Terminal.run
gateways = []


class InThisProcess(SimGateway):
    async def listening(self):
        return self.address


async def inThisProcess(args):
    clock = SimClock(args.clock, frozen=args.clock is not None)
    gateway = InThisProcess(args.seed, clock, clientId=1)
    await gateway.start("127.0.0.1", 0)
    gateways.append(gateway)
    return gateway


async def book(host):
    broker = gateways[0].model
    (aapl,) = await host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=200.0, ask=200.2, last=200.1, bidSize=1000, askSize=1000)
    expiries, strikes, _ = broker.market.chains["SPY"]
    low, high = (broker.market.option("SPY", expiries[3], "C", strikes[i]) for i in (40, 42))
    broker.setPosition(low, 2, 250.0)
    broker.setPosition(high, -2, 100.0)
    broker.placeOrder(aapl, MarketOrder("BUY", 150))
    await broker.settle()
    broker.clock.advance(1800)
    broker.placeOrder(aapl, MarketOrder("SELL", 50))
    broker.placeOrder(aapl, LimitOrder("BUY", 10, 150.0))
    for _ in range(2):  # the fills happen, and reach the terminal's client over the wire
        await broker.settle()
        await host.ib.reqCurrentTimeAsync()


async def run(self):
    await self.started()  # the start goes on behind the prompt: the gateway is there after it
    await book(self.host)
    return await original(self)


Terminal.run = run
startup.simulatedGateway = inThisProcess
sys.exit(runTerminal(sys.argv[1:]))
