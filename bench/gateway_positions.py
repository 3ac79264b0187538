"""What an account's option positions cost: the terminal's own host connecting to it, and the
simulated gateway connecting, filling and stepping it while another client waits.

The gateway runs alone in a process of its own (a market at a fixed clock inside trading hours,
moved only by the bench's steps), its account holding N SPY option positions. Per size, in
alternate rounds:

- the terminal: the terminal's own host (`VUZADevovidEdi.gateway`, the client library's pacing
  on, as the terminal connects) connecting to the account, timed until it is connected (the
  account loaded, the gateway's clock read, its summary in), and until every position's P&L it
  asks for has arrived; beside it, the peer, a plain client of the library connecting (its own
  defaults: positions, orders, account updates, executions), in the same round;
- the gateway's side, measured with bare clients of the library (no terminal): a client that asks
  for every position's P&L at once (unpaced), timed until each has arrived; that client buying
  one more option at the market, from placing to the fill (median of several orders); with that
  client still following every P&L, the market stepped a step at a time as a gateway ticking
  every second does (`python -m velkor.sim.gateway --tick 1`), each step's work the gateway's
  CPU time from its start to the end of its last slice; and a second client, in a third
  process, asking for the gateway's time one request after the other, once while connecting and
  filling, once while stepping: its worst wait is the gateway loop's longest hold. Peers: that
  client connecting with no P&L asked for (the connection's own floor), and, in the gateway's
  process between its steps, the same market step of a model holding nothing.

Printed per size: each figure, the growth against the size before (10x the positions should cost
about 10x, not 100x), the fill against the smallest size (flat: about 1x), the terminal's
connect against the plain client's (target within TERMINAL_TARGET, 10x) and the step against
its peer.

    scripts/bench gateway_positions [--sizes 10,100,1000,3000] [--rounds 3]
"""

from __future__ import annotations

import asyncio
import gc
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

from harness import arguments, bounded
from harness.gateway import WAIT, Probe, stop
from harness.quotes import spy_options as options

CLOCK = datetime(2026, 1, 6, 10, 30)
WAIT_TARGET = 0.100  # the other client's worst wait
TERMINAL_TARGET = 10.0  # the terminal's connect against a plain client's
STEP_TARGET = 0.050  # the loop's longest hold while the market steps
FILLS = 5
STEPS = 5
STEP_PAUSE = 0.2  # seconds between two steps, for the clients to read what a step sent


def market():
    """The gateway's market model (seed 7, at the bench's clock)."""
    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock

    clock = SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=True)
    return SimBroker(7, clock, clientId=0, cash=10_000_000.0)


def timing(stepping, spent: list[float]):
    """`stepping` (a model's step, in pieces) with each step's pieces timed: the seconds they
    took together are appended to `spent` when the step ends."""

    def timed(seconds: float):
        work, total = stepping(seconds), 0.0
        try:
            while True:
                start = time.perf_counter()
                try:
                    next(work)
                except StopIteration:
                    return
                finally:
                    total += time.perf_counter() - start
                yield
        finally:
            spent.append(total)

    return timed


async def longestTurn(held: list[float]) -> None:
    """Notes in `held` the longest turn of the loop (the longest another task waited)."""
    while True:
        start = time.perf_counter()
        await asyncio.sleep(0)
        held[0] = max(held[0], time.perf_counter() - start)


async def steps(gateway, peer, count: int) -> tuple[float, float, float]:
    """`count` market steps of the gateway as a ticking gateway makes them, after `count` of the
    `peer` model holding nothing: (the median seconds of a step's work, of the peer's, the loop's
    longest turn meanwhile)."""
    bare = []
    for _ in range(count):
        start = time.perf_counter()
        peer.step(1.0)
        bare.append(time.perf_counter() - start)
        await asyncio.sleep(STEP_PAUSE)
    own, held = [], [0.0]
    gateway.model.stepping = timing(type(gateway.model).stepping.__get__(gateway.model), own)
    watch = asyncio.ensure_future(longestTurn(held))
    try:
        for _ in range(count):
            await gateway.tick(1.0)
            await asyncio.sleep(STEP_PAUSE)
    finally:
        watch.cancel()
    return statistics.median(own), statistics.median(bare), held[0]


async def serve(count: int) -> None:
    """The gateway, holding `count` option positions; prints its port, serves until killed. A
    line "steps" on its input moves the market STEPS steps and prints their figures."""
    from loguru import logger

    from velkor.sim.gateway import SimGateway, rate

    logger.remove()
    rate.MAX_MESSAGES_PER_SECOND = 0  # its client floods it: the gateway is measured
    model = market()
    for k, option in enumerate(options(model, count + FILLS * 2)[:count]):
        model.setPosition(option, 1 if k % 3 else -1, 100.0)
    gateway = SimGateway(model=model)
    peer = market()
    peer.connect()
    # as the gateway's own process does (`python -m velkor.sim.gateway`): what is built once
    # leaves the collector's full passes
    gc.collect()
    gc.freeze()
    _, port = await gateway.start("127.0.0.1", 0)
    loop = asyncio.get_running_loop()
    asked: asyncio.Queue[str] = asyncio.Queue()
    threading.Thread(
        target=lambda: [loop.call_soon_threadsafe(asked.put_nowait, line) for line in sys.stdin],
        daemon=True,
    ).start()
    print(port, flush=True)
    while True:
        await asked.get()
        print(*await steps(gateway, peer, STEPS), flush=True)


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
            if time.monotonic() > deadline:
                raise bounded.Overran("the P&L of every position", WAIT)
            await asyncio.sleep(0.001)
    return time.perf_counter() - start, ib


async def plain_connect(port: int) -> float:
    """Seconds a plain client of the library takes to connect, with its own defaults."""
    from ib_async import IB

    ib = IB()
    start = time.perf_counter()
    await ib.connectAsync("127.0.0.1", port, clientId=4, timeout=WAIT)
    seconds = time.perf_counter() - start
    ib.disconnect()
    return seconds


async def terminal_connect(port: int) -> tuple[float, float]:
    """Seconds the terminal's own host takes to connect (pacing on), and to have every
    position's P&L it asks for."""
    from loguru import logger

    from velkor.cli import VUZADevovidEdi

    logger.remove()
    start = time.perf_counter()
    host = await bounded.within(
        VUZADevovidEdi.gateway("127.0.0.1", port, clientId=3, dataDir=tempfile.mkdtemp()),
        "the terminal's connect",
    )
    connected = time.perf_counter() - start
    try:
        deadline = time.monotonic() + WAIT
        while len(host.pnlSingle) < len(host.ib.positions()) or any(
            p.dailyPnL != p.dailyPnL for p in host.pnlSingle.values()
        ):
            if time.monotonic() > deadline:
                raise bounded.Overran("the terminal's P&L of every position", WAIT)
            await asyncio.sleep(0.005)
        return connected, time.perf_counter() - start
    finally:
        host.exiting = True
        host.ib.disconnect()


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
            if time.monotonic() > deadline:
                raise bounded.Overran(f"the fill of {option.localSymbol or option.symbol}", WAIT)
            await asyncio.sleep(0.0005)
        seconds.append(time.perf_counter() - start)
    return seconds


def one_size(count: int) -> dict:
    gateway = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(count)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        port = int(bounded.readline(gateway, f"the gateway holding {count} positions"))

        async def stepped() -> tuple[float, float, float]:
            gateway.stdin.write("steps\n")
            gateway.stdin.flush()
            line = await asyncio.get_running_loop().run_in_executor(
                None, bounded.readline, gateway, "the gateway's market steps"
            )
            own, bare, held = map(float, line.split())
            return own, bare, held

        async def measure():
            plain = await plain_connect(port)
            terminal, terminalPnL = await terminal_connect(port)
            bare, ib = await connect(port, 2, pnl=False)
            ib.disconnect()
            with Probe("127.0.0.1", port) as probe:
                full, ib = await connect(port, 1, pnl=True)
                placed = await fills(ib, count)
            with Probe("127.0.0.1", port) as stepProbe:
                step, peerStep, held = await stepped()
            ib.disconnect()
            return {
                "plain": plain,
                "terminal": terminal,
                "terminal P&L": terminalPnL,
                "bare": bare,
                "connect": full,
                "fill": statistics.median(placed),
                "wait": probe.waits[0],
                "step": step,
                "peer step": peerStep,
                "step wait": stepProbe.waits[0],
                "held": held,
            }

        return asyncio.run(measure())
    finally:
        stop(gateway)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2])))
        return 0
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--sizes",
        type=arguments.counts,
        default=[10, 100, 1000, 3000],
        help="option positions the account holds, a case each",
    )
    parser.add_argument("--rounds", type=arguments.count, default=3, help="rounds of every size")
    args = parser.parse_args()
    sizes = args.sizes
    results: dict[int, list[dict]] = {n: [] for n in sizes}
    for _ in range(args.rounds):  # the sizes interleaved, round after round
        for n in sizes:
            results[n].append(one_size(n))
    rows = {
        n: {k: statistics.median(r[k] for r in results[n]) for k in results[n][0]} for n in sizes
    }
    worst = {
        n: {k: max(r[k] for r in results[n]) for k in ("wait", "step wait", "held")} for n in sizes
    }

    def grown(n: int, before: int | None, key: str) -> str:
        return f"{rows[n][key] / rows[before][key]:6.1f} ({n / before:g}x)" if before else ""

    def met(seconds: float, target: float) -> str:
        return f"{ms(seconds)} {'(met)' if seconds <= target else '(NOT MET)':>9}"

    print(
        f"the terminal's host connecting, pacing on, beside a plain client (median of"
        f" {args.rounds} rounds; ms)\n"
        f"{'positions':>10} {'peer: plain':>11} {'terminal':>9} {'x plain':>8}"
        f" {'x size before':>14} {'every P&L in':>13}"
    )
    before = None
    for n in sizes:
        row = rows[n]
        ratio = row["terminal"] / row["plain"]
        print(
            f"{n:>10} {ms(row['plain']):>11} {ms(row['terminal'])} {ratio:>7.1f}x"
            f" {grown(n, before, 'terminal'):>14} {ms(row['terminal P&L']):>13}"
            f"   target <= {TERMINAL_TARGET:g}x: {'met' if ratio <= TERMINAL_TARGET else 'NOT MET'}"
        )
        before = n
    print(
        f"\nthe gateway's side, bare clients of the library: connecting and filling with option"
        f" positions held (median of {args.rounds} rounds;"
        f" ms; the other client's wait: the worst round)\n"
        f"{'positions':>10} {'peer: bare':>10} {'every P&L':>9} {'x size before':>14}"
        f" {'a fill':>9} {'x smallest':>10} {'other client waits':>19}"
    )
    before = None
    for n in sizes:
        row = rows[n]
        print(
            f"{n:>10} {ms(row['bare'])} {ms(row['connect'])} {grown(n, before, 'connect'):>14}"
            f" {ms(row['fill'])} {row['fill'] / rows[sizes[0]]['fill']:10.2f}"
            f" {met(worst[n]['wait'], WAIT_TARGET)}"
        )
        before = n
    print(
        f"\na market step with them held, the client following every P&L (median of {STEPS}"
        f" steps a round, of {args.rounds} rounds; ms; the longest turn and wait: the worst"
        f" round)\n"
        f"{'positions':>10} {'peer: empty':>11} {'a step':>9} {'x peer':>7} {'x size before':>14}"
        f" {'longest loop turn':>19} {'other client waits':>19}"
    )
    before = None
    for n in sizes:
        row = rows[n]
        print(
            f"{n:>10} {ms(row['peer step']):>11} {ms(row['step'])}"
            f" {row['step'] / row['peer step']:7.1f} {grown(n, before, 'step'):>14}"
            f" {met(worst[n]['held'], STEP_TARGET)} {met(worst[n]['step wait'], WAIT_TARGET)}",
            flush=True,
        )
        before = n
    return 0


if __name__ == "__main__":
    sys.exit(main())
