"""How long a trader's order waits while the same client's long history is being answered.

The gateway runs alone (`python -m velkor.sim.gateway`, a still market at a fixed clock inside
trading hours). The terminal's own host (`VUZADevovidEdi.gateway`, the client library's pacing
on, as the terminal connects) asks for a long history (daily bars as far back as `quentaro SPY
9999` reaches: 28 years, about 7,000 bars, made in the gateway's worker; a symbol of its own each
round, so that each is made anew) and, while it is being made, runs the line `buy AAPL 1 LMT
100`, as a scheduled `buy` during that line does; a plain client of the library (its own
defaults, pacing on), in the same process, places the same order at the same moment. Each order
is timed to the gateway's answer (its status): the line's from its start (its look at the
account's working orders and positions, then the order), the plain client's from its placing.
Rounds alternate which of the two starts first; the same line with no history on its way, at each
round's start, is the healthy figure.

Printed per round: the history's bars and time, each order's wait; then the medians, and the
line's order beside its history against the same line without one (target within HELD_TARGET)
and against the plain client's order beside it.

    scripts/bench order_beside_history [rounds]
"""

from __future__ import annotations

import asyncio
import os
import statistics
import tempfile
import time

from harness import arguments, bounded
from harness.gateway import start_gateway, stop

CLOCK = "2026-01-06T10:30"
HISTORY = ("28 Y", "1 day")  # what `quentaro SPY 9999` asks for
# A symbol of its own a round, so that each round's history is made anew (a gateway keeps what it
# made for the next request)
SYMBOLS = ("SPY", "QQQ", "IWM", "MSFT", "NVDA", "TSLA", "AMD", "AMZN", "META")
SETTLE = 0.05  # seconds between asking for the history and placing the orders
HELD_TARGET = 3.0  # the line's order beside its own history, against the same order without one


async def answered(trade, what: str) -> float:
    """The moment the gateway's answer to an order just placed came (a status past its own
    PendingSubmit)."""
    came = asyncio.Event()
    trade.statusEvent += lambda _trade: came.set()
    while trade.orderStatus.status in ("", "PendingSubmit"):
        came.clear()
        await bounded.within(came.wait(), what)
    return time.perf_counter()


async def order(ib, contract, what: str) -> float:
    """Seconds from placing a buy limit far below the market to the gateway's answer."""
    from ib_async import LimitOrder

    start = time.perf_counter()
    trade = ib.placeOrder(contract, LimitOrder("BUY", 1, 100.0))
    return await answered(trade, what) - start


async def line(host, what: str) -> float:
    """Seconds from the start of the terminal's line `buy AAPL 1 LMT 100` to the gateway's
    answer to its order."""
    came = asyncio.Event()
    before = {t.order.orderId for t in host.ib.trades()}

    def status(trade) -> None:
        if trade.order.orderId not in before and trade.orderStatus.status not in (
            "",
            "PendingSubmit",
        ):
            came.set()

    host.ib.orderStatusEvent += status
    try:
        start = time.perf_counter()
        await bounded.within(host.runop("buy", "AAPL 1 LMT 100"), what)
        await bounded.within(came.wait(), what)
        return time.perf_counter() - start
    finally:
        host.ib.orderStatusEvent -= status


async def one_round(host, plain, theirs, symbol, k: int) -> tuple[float, float, float, float, int]:
    """(the history's seconds, the host's order during it, the plain client's order during
    it, the host's order without a history, the history's bars)."""
    alone = await line(host, "the host's order")
    start = time.perf_counter()
    history = asyncio.ensure_future(
        host.ib.reqHistoricalDataAsync(symbol, "", *HISTORY, "TRADES", True, timeout=0)
    )
    await asyncio.sleep(SETTLE)
    pair = [
        line(host, "the host's order beside its history"),
        order(plain, theirs, "the plain client's order"),
    ]
    if k % 2:
        pair.reverse()
    waits = await asyncio.gather(*pair)
    held, peer = waits if k % 2 == 0 else waits[::-1]
    bars = await bounded.within(history, "the history")
    if len(bars) < 1000:
        raise SystemExit(f"bench: the history held {len(bars)} bars, not the years asked for")
    return time.perf_counter() - start, held, peer, alone, len(bars)


async def run(rounds: int) -> None:
    from ib_async import IB, Stock
    from loguru import logger

    from velkor.cli import VUZADevovidEdi

    logger.remove()
    gateway, address, port = start_gateway(CLOCK)
    try:
        data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()  # as the terminal's start sets it
        host = await bounded.within(
            VUZADevovidEdi.gateway(address, port, clientId=3, dataDir=data),
            "the terminal's connect",
        )
        plain = IB()
        await bounded.within(plain.connectAsync(address, port, clientId=4), "the plain connect")
        await bounded.within(host.runop("add", "AAPL"), "the terminal's add")
        symbols = [Stock(s, "SMART", "USD") for s in SYMBOLS]
        symbols = await bounded.within(host.ib.qualifyContractsAsync(*symbols), "the symbols")
        (theirs,) = await plain.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
        print(
            f"an order beside the same client's history ({HISTORY[0]} of {HISTORY[1]} bars); "
            f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} at the start"
        )
        print(
            " round  symbol   bars  history   the line's order, beside it   the plain client's"
            "   the line's order alone"
        )
        figures = []
        for k in range(rounds):
            symbol = symbols[k % len(symbols)]
            history, held, peer, alone, bars = await one_round(host, plain, theirs, symbol, k)
            figures.append((history, held, peer, alone))
            print(
                f"  {k + 1:4d}  {symbol.symbol:6s} {bars:5d}  {history:5.2f} s"
                f"   {held * 1e3:12.1f} ms               {peer * 1e3:8.1f} ms"
                f"   {alone * 1e3:12.1f} ms"
            )
        history, held, peer, alone = (statistics.median(column) for column in zip(*figures))
        print(
            f"  medians             {history:5.2f} s   {held * 1e3:12.1f} ms"
            f"               {peer * 1e3:8.1f} ms   {alone * 1e3:12.1f} ms"
        )
        verdict = "met" if held <= HELD_TARGET * alone else "NOT MET"
        print(
            f"the line's order beside its own history: x{held / alone:.2f} the same order without "
            f"one (target <= {HELD_TARGET:g}x: {verdict}), x{held / peer:.2f} the plain client's "
            f"order beside it (a bare order: no line, no look at the account first)"
        )
        print(f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())} at the end")
        host.exiting = True
        host.ib.disconnect()
        plain.disconnect()
    finally:
        stop(gateway)


def main() -> None:
    rounds = arguments.only(__doc__, "rounds", 7, "rounds, each the three orders")
    asyncio.run(run(rounds))


if __name__ == "__main__":
    main()
