"""How soon an order that waits for its quote leaves once the quote is there.

The gateway runs alone (`python -m velkor.sim.gateway`, a still market at a fixed clock inside
trading hours), its offers slow to come: each new subscription's quote comes at once but its
ask only QUOTE_DELAY after the request, so that the order is waiting on it when it comes (the
bench's own wrapper of the gateway holds it back; the gateway is otherwise as it stands). The
terminal's own host (`VUZADevovidEdi.gateway`, the client library's pacing
on, as the terminal connects) runs `buy OPTION 1 LMT 0.01` for an option it has no quote of (a
SPY option near the money, a new one each round): the order gate starts a quote of its own and waits for it, looks at the account's
working orders and positions, and the order leaves. Timed in the host's process, from the
quote's arrival (the first run of its ticks read with its ask, `pendingTickersEvent`) to the order's sending
(`newOrderEvent`). The peer, a plain client of the library in the same process (its own
defaults, pacing on), does the same work by hand in alternate rounds: the quote, awaited on its
ticker's update event, then the same look at the account, then the same order.

Printed per round: each one's time from the quote to the order; then the medians and their
ratio. Both orders are checked on the gateway's answer: the same symbol, quantity and limit.

    scripts/bench quote_to_order [rounds]
"""

from __future__ import annotations

import asyncio
import os
import statistics
import tempfile
import time

from harness import arguments, bounded
from harness.gateway import spawn_gateway, stop
from harness.quotes import spy_options

CLOCK = "2026-01-06T10:30"
SEED = 7  # the gateway's market
LIMIT = 0.01  # below every option's market near the money: the orders never fill
QUOTE_DELAY = 0.2  # seconds from a subscription to its first quote

# The gateway, each subscription's ask held QUOTE_DELAY (the rest of its quote sent at once).
SLOW_QUOTES = """
import asyncio, copy, math, sys
import velkor.sim.gateway.__main__ as main
from velkor.sim.gateway import session
send, delay = session.Session._sendQuote, float(sys.argv.pop(1))
def sending(self, reqId, quote, ticker):
    if getattr(quote, "due", None) is None:
        quote.due = asyncio.get_running_loop().call_later(delay, due, self, reqId, quote)
    if quote.due is not True:
        ticker = copy.copy(ticker)
        ticker.ask, ticker.askSize = math.nan, math.nan
    return send(self, reqId, quote, ticker)
def due(self, reqId, quote):
    quote.due = True
    if self.quotes.get(reqId) is quote:
        send(self, reqId, quote, self.model.ticker(quote.contract))
session.Session._sendQuote = sending
sys.exit(main.run(sys.argv[1:]))
"""


def options(count: int) -> list:
    """`count` SPY options of the gateway's market, nearest the money first."""
    from datetime import datetime

    from velkor.sim.broker import SimBroker, SimClock
    from velkor.sim.market import EASTERN

    at = datetime.fromisoformat(CLOCK).replace(tzinfo=EASTERN)
    return spy_options(SimBroker(SEED, SimClock(at, frozen=True), clientId=0), count)


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def marks(ib, conId: int) -> tuple[asyncio.Future, asyncio.Future, object]:
    """Futures of the moment the contract's first ask is read and of its order's sending, and
    the undoing of the listeners."""
    loop = asyncio.get_running_loop()
    quoted, sent = loop.create_future(), loop.create_future()

    def onTickers(tickers) -> None:
        if not quoted.done() and any(t.contract.conId == conId and t.ask > 0 for t in tickers):
            quoted.set_result(time.perf_counter())

    def onOrder(trade) -> None:
        if not sent.done() and trade.contract.conId == conId:
            sent.set_result((time.perf_counter(), trade))

    ib.pendingTickersEvent += onTickers
    ib.newOrderEvent += onOrder

    def undo() -> None:
        ib.pendingTickersEvent -= onTickers
        ib.newOrderEvent -= onOrder

    return quoted, sent, undo


async def terminal(host, option) -> tuple[float, object]:
    quoted, sent, undo = marks(host._broker, option.conId)
    name = option.localSymbol.replace(" ", "")
    try:
        answer = await bounded.within(host.runop("buy", f"{name} 1 LMT {LIMIT:g}"), "the line")
        if not answer or not answer.get("orderId"):
            raise SystemExit(f"bench: the line sent no order: {answer}")
        at, trade = await bounded.within(sent, "the line's order")
        return at - await bounded.within(quoted, "the line's quote"), trade
    finally:
        undo()


async def plain(ib, contract) -> tuple[float, object]:
    from ib_async import LimitOrder

    quoted, sent, undo = marks(ib, contract.conId)
    try:
        ticker = ib.reqMktData(contract)
        came = asyncio.Event()
        ticker.updateEvent += lambda _ticker: came.set()
        while not (ticker.ask > 0):
            came.clear()
            await bounded.within(came.wait(), "the plain client's quote")
        await bounded.within(
            asyncio.gather(ib.reqAllOpenOrdersAsync(), ib.reqPositionsAsync()),
            "the plain client's look at the account",
        )
        ib.placeOrder(contract, LimitOrder("BUY", 1, LIMIT))
        at, trade = await bounded.within(sent, "the plain client's order")
        ib.cancelMktData(contract)
        return at - await bounded.within(quoted, "the plain client's quote"), trade
    finally:
        undo()


async def placed(trade) -> tuple:
    """What the gateway's answer says of an order: its symbol, quantity and limit."""
    came = asyncio.Event()
    trade.statusEvent += lambda _trade: came.set()
    while trade.orderStatus.status in ("", "PendingSubmit"):
        came.clear()
        await bounded.within(came.wait(), "the gateway's answer")
    return (trade.contract.conId, float(trade.order.totalQuantity), trade.order.lmtPrice)


async def run(rounds: int) -> None:
    from ib_async import IB, Contract
    from loguru import logger

    from velkor.cli import VUZADevovidEdi

    logger.remove()
    import sys

    gateway, address, port = spawn_gateway(
        [sys.executable, "-c", SLOW_QUOTES, str(QUOTE_DELAY), "--port", "0", "--clock", CLOCK]
        + ["--message-rate", "0"]
    )
    try:
        data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()  # as the terminal's start sets it
        host = await bounded.within(
            VUZADevovidEdi.gateway(address, port, clientId=3, dataDir=data),
            "the terminal's connect",
        )
        peer = IB()
        await bounded.within(peer.connectAsync(address, port, clientId=4), "the plain connect")
        chosen = options(2 * rounds)
        contracts = [Contract(conId=o.conId) for o in chosen]
        await bounded.within(peer.qualifyContractsAsync(*contracts), "the options")
        print(
            f"from an order's quote to its sending: `buy OPTION 1 LMT {LIMIT:g}` of an option not "
            f"quoted yet, the terminal's host against a plain client; load average {loadavg()} "
            "at the start"
        )
        print(" round  option               the terminal's line   the plain client")
        figures = []
        for k in range(rounds):
            one, other = chosen[2 * k], contracts[2 * k + 1]
            pair = [terminal(host, one), plain(peer, other)]
            if k % 2:
                pair.reverse()
            done = [await each for each in pair]
            (ours, trade), (theirs, peerTrade) = done if k % 2 == 0 else done[::-1]
            a, b = await placed(trade), await placed(peerTrade)
            if a[1:] != b[1:] or a[0] != one.conId:
                raise SystemExit(f"bench: the two orders differ: {a} against {b}")
            figures.append((ours, theirs))
            name = one.localSymbol.replace(" ", "")
            print(f"  {k + 1:4d}  {name:20s} {ours * 1e3:12.1f} ms   {theirs * 1e3:10.1f} ms")
        ours, theirs = (statistics.median(column) for column in zip(*figures))
        print(f"  medians                    {ours * 1e3:12.1f} ms   {theirs * 1e3:10.1f} ms")
        print(
            f"the line's order leaves x{ours / theirs:.2f} as long after its quote as the plain "
            "client's (each: the look at the account, then the order)"
        )
        print(f"load average {loadavg()} at the end")
        host.exiting = True
        host.ib.disconnect()
        peer.disconnect()
    finally:
        stop(gateway)


def main() -> None:
    rounds = arguments.only(__doc__, "rounds", 10, "rounds, each the two orders")
    asyncio.run(run(rounds))


if __name__ == "__main__":
    main()
