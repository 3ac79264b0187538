"""What an account's option positions cost the simulated gateway: connecting, an order's fill,
and how long another client waits meanwhile.

The gateway runs alone in a process of its own (a still market at a fixed clock inside trading
hours), its account holding N SPY option positions. Per size, in alternate rounds:

- connect: a client connects as the terminal does (positions, orders, account updates,
  executions) and asks for each position's P&L, as the terminal's account does on each
  position it learns of; timed until every P&L has arrived;
- fill: that client buys one more option at the market, timed from placing to the fill
  (median of several orders);
- the other client: a second client, in a third process, asks for the gateway's time one request
  after the other the whole while; its worst wait is the gateway loop's stall;
- the peer: the same client connecting to the same gateway process with no P&L asked for (the
  connection's own floor, which grows with the positions it lists).

Printed per size: each figure, and the connect's growth against the size before (10x the
positions should cost about 10x, not 100x).

    scripts/bench gateway_positions [--sizes 10,100,1000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import subprocess
import sys
import time
from datetime import datetime

from support.gateway import WAIT, Probe, stop

CLOCK = datetime(2026, 1, 6, 10, 30)
WAIT_TARGET = 0.100  # the other client's worst wait
FILLS = 5


def options(model, count: int) -> list:
    """`count` distinct SPY options, nearest expirations and strikes first."""
    market = model.market
    expiries, _, _ = market.chainOf("SPY")
    found = []
    for expiry in expiries:
        strikes = sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - 590))
        for strike in strikes:
            for right in "CP":
                found.append(market.option("SPY", expiry, right, strike))
                if len(found) == count:
                    return found
    raise SystemExit(f"the chain lists fewer than {count} options")


def market():
    """The gateway's market model (seed 7, at the bench's clock)."""
    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock

    clock = SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=True)
    return SimBroker(7, clock, clientId=0, cash=10_000_000.0)


async def serve(count: int) -> None:
    """The gateway, holding `count` option positions; prints its port, serves until killed."""
    from loguru import logger

    from velkor.sim.gateway import SimGateway

    logger.remove()
    model = market()
    for k, option in enumerate(options(model, count + FILLS * 2)[:count]):
        model.setPosition(option, 1 if k % 3 else -1, 100.0)
    gateway = SimGateway(model=model)
    _, port = await gateway.start("127.0.0.1", 0)
    print(port, flush=True)
    await asyncio.Event().wait()


async def connect(port: int, clientId: int, pnl: bool) -> tuple[float, object]:
    """Seconds to connect (and, with `pnl`, to have every position's P&L); the client."""
    from ib_async import IB

    ib = IB()
    ib.client.MaxRequests = 0  # the gateway is measured, not the client's throttle
    start = time.perf_counter()
    await ib.connectAsync("127.0.0.1", port, clientId=clientId, timeout=WAIT)
    if pnl:
        account = ib.managedAccounts()[0]
        singles = [ib.reqPnLSingle(account, "", p.contract.conId) for p in ib.positions()]
        deadline = time.monotonic() + WAIT
        while any(s.dailyPnL != s.dailyPnL for s in singles):
            assert time.monotonic() < deadline, "the positions' P&L did not all arrive"
            await asyncio.sleep(0.001)
    return time.perf_counter() - start, ib


async def fills(ib, count: int) -> list[float]:
    """Seconds from placing each of `FILLS` market orders on options not held to its fill."""
    from ib_async import MarketOrder

    spare = options(market(), count + FILLS * 2)[count:]
    seconds = []
    for option in spare[:FILLS]:
        start = time.perf_counter()
        trade = ib.placeOrder(option, MarketOrder("BUY", 1))
        deadline = time.monotonic() + WAIT
        while trade.orderStatus.status != "Filled":
            assert time.monotonic() < deadline, f"no fill: {trade.log}"
            await asyncio.sleep(0.0005)
        seconds.append(time.perf_counter() - start)
    return seconds


def one_size(count: int) -> dict:
    gateway = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(count)], stdout=subprocess.PIPE, text=True
    )
    try:
        port = int(gateway.stdout.readline())

        async def measure():
            bare, ib = await connect(port, 2, pnl=False)
            ib.disconnect()
            full, ib = await connect(port, 1, pnl=True)
            placed = await fills(ib, count)
            ib.disconnect()
            return bare, full, placed

        with Probe("127.0.0.1", port) as probe:
            bare, full, placed = asyncio.run(measure())
        return {
            "bare": bare,
            "connect": full,
            "fill": statistics.median(placed),
            "wait": probe.waits[0],
        }
    finally:
        stop(gateway)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2])))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10,100,1000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    results: dict[int, list[dict]] = {n: [] for n in sizes}
    for _ in range(args.rounds):  # the sizes interleaved, round after round
        for n in sizes:
            results[n].append(one_size(n))
    print(
        f"option positions held at connect (median of {args.rounds} rounds; ms)\n"
        f"{'positions':>10} {'peer: bare':>10} {'connect':>9} {'x size before':>14} "
        f"{'a fill':>9} {'other client worst wait':>24}"
    )
    before = None
    for n in sizes:
        row = {k: statistics.median(r[k] for r in results[n]) for k in results[n][0]}
        worst = max(r["wait"] for r in results[n])
        growth = f"{row['connect'] / before[1]:8.1f} ({n / before[0]:g}x)" if before else ""
        print(
            f"{n:>10} {ms(row['bare'])} {ms(row['connect'])} {growth:>14} {ms(row['fill'])}"
            f" {ms(worst)} ({'met' if worst <= WAIT_TARGET else 'NOT MET'})",
            flush=True,
        )
        before = (n, row["connect"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
