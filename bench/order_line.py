"""What a `buy` line costs on an account of many positions, once and many times in a row.

The gateway runs alone in a process of its own (a still market at a fixed clock inside trading
hours), its account holding N SPY option positions. The terminal's own host
(`VUZADevovidEdi.gateway`, the client library's pacing on, as the terminal connects) runs
`buy AAPL 1 LMT 100` as the terminal runs a line (what the gateway sent read first, `settle`),
timed from the line's start to its answer, the broker's acceptance of the order. The peer, a
plain client of the library in the same process (its own defaults, pacing on), makes the same
check by hand, the account's working orders of every client and its positions asked for once,
then the same order, timed to the same acceptance. The host's connection's own subscriptions
(each position's P&L) have all gone out before the first round.

Per size, in alternate rounds: one line at a time (a pause between, so that the library's pace
holds none back), then ORDERS orders in a row by each, in alternate blocks; a session's orders
stay working, so each answer about the account lists more of them. Printed: the medians of the
single lines and their ratio (target within LINE_TARGET of the plain client), and the cost of an
order in a row in the first and the last block of each (flat: about 1x). Each pair of orders is
checked on what the gateway holds: the same symbol, quantity and limit.

    scripts/bench order_line [--sizes 10,1000,3000] [--rounds 10] [--orders 300]
"""

from __future__ import annotations

import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime

from harness import arguments, bounded
from harness.gateway import WAIT, stop
from harness.quotes import spy_options

CLOCK = datetime(2026, 1, 6, 10, 30)
LINE = "AAPL 1 LMT 100"  # below AAPL's market: the orders never fill
LINE_TARGET = 1.5  # the terminal's line against the plain client's same check and order
PAUSE = 1.1  # seconds between two single lines: past the library's window of its pace
BLOCKS = 10  # blocks of the orders in a row, each client's in turn


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


async def serve(count: int) -> None:
    """The gateway, its account holding `count` option positions; prints its port, serves
    until killed."""
    import gc

    from loguru import logger

    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock
    from velkor.sim.gateway import SimGateway

    logger.remove()
    clock = SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=True)
    model = SimBroker(7, clock, clientId=0, cash=10_000_000.0)
    for k, option in enumerate(spy_options(model, count)):
        model.setPosition(option, 1 if k % 3 else -1, 100.0)
    gateway = SimGateway(model=model)
    gc.collect()
    gc.freeze()  # as the gateway's own process does
    _, port = await gateway.start("127.0.0.1", 0)
    print(port, flush=True)
    await asyncio.Event().wait()


async def accepted(trade) -> None:
    """Returns once the broker has answered the order (it left PendingSubmit)."""
    came = asyncio.Event()
    trade.statusEvent += lambda _trade: came.set()
    while trade.orderStatus.status in ("", "PendingSubmit", "ApiPending"):
        came.clear()
        await bounded.within(came.wait(), "the broker's answer to the order")


async def terminal_line(host) -> tuple[float, object]:
    """Seconds of one `buy` line as the terminal runs it, and its trade."""
    from velkor.cli.terminal.running import settle

    start = time.perf_counter()
    await settle(host)
    answer = await bounded.within(host.runop("buy", LINE), "the terminal's line")
    seconds = time.perf_counter() - start
    if not isinstance(answer, dict) or not answer.get("orderId") or "error" in answer:
        raise SystemExit(f"bench: the line sent no order: {answer}")
    trade = next(t for t in host.ib.trades() if t.order.orderId == answer["orderId"])
    return seconds, trade


async def plain_order(ib, contract) -> tuple[float, object]:
    """Seconds of the plain client's same check and order, to the broker's answer."""
    from ib_async import LimitOrder

    start = time.perf_counter()
    await bounded.within(
        asyncio.gather(ib.reqAllOpenOrdersAsync(), ib.reqPositionsAsync()),
        "the plain client's look at the account",
    )
    trade = ib.placeOrder(contract, LimitOrder("BUY", 1, 100.0))
    await accepted(trade)
    return time.perf_counter() - start, trade


def same(a, b) -> None:
    one = (a.contract.conId, float(a.order.totalQuantity), a.order.lmtPrice, a.order.action)
    other = (b.contract.conId, float(b.order.totalQuantity), b.order.lmtPrice, b.order.action)
    if one != other or a.orderStatus.status != b.orderStatus.status:
        raise SystemExit(f"bench: the two orders differ: {one} against {other}")


async def drained(host, count: int) -> None:
    """Returns once the host's connection has asked for every position's P&L and its lane holds
    nothing (bounded)."""
    deadline = time.monotonic() + max(WAIT, count / 20)
    while host.pace.waiting or len(host.pnlSingle) < len(host.ib.positions()):
        if time.monotonic() > deadline:
            raise bounded.Overran("the connection's P&L subscriptions", max(WAIT, count / 20))
        await asyncio.sleep(0.05)


async def one_size(port: int, count: int, rounds: int, orders: int) -> dict:
    from ib_async import IB, Stock

    from velkor.cli import VUZADevovidEdi

    data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()  # as the terminal's start sets it
    host = await bounded.within(
        VUZADevovidEdi.gateway("127.0.0.1", port, clientId=3, dataDir=data),
        "the terminal's connect",
    )
    peer = IB()
    try:
        await bounded.within(peer.connectAsync("127.0.0.1", port, clientId=4), "the plain connect")
        (aapl,) = await bounded.within(
            peer.qualifyContractsAsync(Stock("AAPL", "SMART", "USD")), "AAPL"
        )
        if len(host.ib.positions()) != count or len(peer.positions()) != count:
            raise SystemExit(f"bench: the account does not hold {count} positions")
        await drained(host, count)
        await terminal_line(host)  # the first: AAPL's row and tick rules
        await plain_order(peer, aapl)
        singles = []
        for k in range(rounds):
            await asyncio.sleep(PAUSE)
            if k % 2 == 0:
                (ours, a), (theirs, b) = await terminal_line(host), await plain_order(peer, aapl)
            else:
                (theirs, b), (ours, a) = await plain_order(peer, aapl), await terminal_line(host)
            same(a, b)
            singles.append((ours, theirs))
        await asyncio.sleep(PAUSE)
        block = max(orders // BLOCKS, 1)
        blocks = {"terminal": [], "plain": []}
        for _ in range(BLOCKS):
            for who in ("terminal", "plain"):
                start = time.perf_counter()
                for _ in range(block):
                    if who == "terminal":
                        _, a = await terminal_line(host)
                    else:
                        _, b = await plain_order(peer, aapl)
                blocks[who].append((time.perf_counter() - start) / block)
            same(a, b)
        return {
            "line": statistics.median(s[0] for s in singles),
            "plain": statistics.median(s[1] for s in singles),
            "blocks": blocks,
            "working": len(host.ib.openTrades()),
        }
    finally:
        host.exiting = True
        host.ib.disconnect()
        peer.disconnect()


def measure(count: int, rounds: int, orders: int) -> dict:
    gateway = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(count)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        port = int(bounded.readline(gateway, f"the gateway holding {count} positions"))
        return asyncio.run(one_size(port, count, rounds, orders))
    finally:
        stop(gateway)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2])))
        return 0
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--sizes",
        type=arguments.counts,
        default=[10, 1000, 3000],
        help="option positions the account holds, a case each",
    )
    parser.add_argument("--rounds", type=arguments.count, default=10, help="single lines of each")
    parser.add_argument(
        "--orders", type=arguments.count, default=300, help="orders in a row of each"
    )
    args = parser.parse_args()
    from loguru import logger

    logger.remove()
    print(f"load average {loadavg()} at the start")
    results = {n: measure(n, args.rounds, args.orders) for n in args.sizes}
    print(
        f"\none `buy {LINE}` line, the terminal's host against a plain client's same check and"
        f" order (median of {args.rounds} alternate rounds; ms)\n"
        f"{'positions':>10} {'plain':>8} {'terminal':>8} {'x plain':>8}"
    )
    for n, r in results.items():
        ratio = r["line"] / r["plain"]
        met = "met" if ratio <= LINE_TARGET else "NOT MET"
        print(
            f"{n:>10} {ms(r['plain'])} {ms(r['line'])} {ratio:7.2f}x   target <= {LINE_TARGET:g}x: {met}"
        )
    print(
        f"\n{args.orders} orders in a row by each, in {BLOCKS} alternate blocks: ms an order in the"
        " first and the last block, and their ratio (flat: about 1x)\n"
        f"{'positions':>10} {'plain first':>11} {'last':>8} {'x':>6}"
        f" {'terminal first':>14} {'last':>8} {'x':>6} {'x plain (last)':>15} {'working':>8}"
    )
    for n, r in results.items():
        t, p = r["blocks"]["terminal"], r["blocks"]["plain"]
        print(
            f"{n:>10} {ms(p[0]):>11} {ms(p[-1])} {p[-1] / p[0]:5.2f}x"
            f" {ms(t[0]):>14} {ms(t[-1])} {t[-1] / t[0]:5.2f}x {t[-1] / p[-1]:14.2f}x"
            f" {r['working']:>8}"
        )
    print(f"\nload average {loadavg()} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
