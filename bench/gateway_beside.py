"""How long one client of the simulated gateway waits on another client's work: its orders'
acceptance and its clock requests, beside a peer doing the same with the other client idle.

The gateway runs in a process of its own, its market moving every second as `python -m
velkor.sim.gateway --tick 1` moves it (a running clock from inside trading hours), its account
holding option positions. A measured client, a plain client of the library in a process of its
own (no pacing), places a limit order far from the market (BUY 1 AAPL at 1.00), times it from its
placing to the gateway's acceptance (its first status), cancels it, and asks the gateway's time,
one after the other for the round's seconds. Beside it, in a third process, a busy client does
one case's work, and the same case's peer runs the same measured client with the busy client
connected and doing nothing, in alternate rounds of one run (a gateway of its own each):

- steps: the account holds --positions SPY options, against the same account holding 10;
- histories: the busy client keeps --histories histories up to date (five-minute bars of a day,
  of SPY options, within the gateway's history pace), against none (an account of 10);
- chain: the busy client pulls a month of the SPY chain (its contract details) every 0.2 s,
  against none (an account of 10).

Printed per case: the orders' median and worst acceptance and the clock's worst wait, the case's
and its peer's, and the case's against the peer's; then a line for each goal missed (no wait above
WAIT_TARGET, 100 ms), and a verdict.

    scripts/bench gateway_beside [--cases steps,histories,chain] [--rounds 2] [--seconds 10]
"""

from __future__ import annotations

import asyncio
import json
import statistics
import subprocess
import sys
import time
from datetime import datetime

from harness import arguments, bounded
from harness.gateway import WAIT, stop

CLOCK = datetime(2026, 1, 6, 10, 30)
WAIT_TARGET = 0.100  # a measured client's worst wait, orders and clock alike
CASES = ("steps", "histories", "chain")
PEER_POSITIONS = 10
CHAIN_PAUSE = 0.2  # seconds between two pulls of the chain
HISTORY = ("1 D", "5 mins")  # what each history of the busy client asks for


# ---- the gateway's process -----------------------------------------------------------------


async def serve(count: int) -> None:
    """A gateway whose account holds `count` SPY options, its market moving a step a second;
    prints its port, serves until killed."""
    import gc

    from loguru import logger

    from harness.quotes import spy_options
    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock
    from velkor.sim.gateway import SimGateway, offloop

    logger.remove()
    model = SimBroker(7, SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=False))
    for k, option in enumerate(spy_options(model, count)):
        model.setPosition(option, 1 if k % 3 else -1, 100.0)
    gateway = SimGateway(model=model)
    _, port = await gateway.start("127.0.0.1", 0)
    gc.collect()  # as the gateway's own process does
    gc.freeze()
    sys.setswitchinterval(offloop.SWITCH_INTERVAL)
    print(port, flush=True)
    while True:
        await asyncio.sleep(1.0)
        await gateway.tick(1.0)


# ---- the clients ------------------------------------------------------------------------------


async def connected(port: int, clientId: int, paced: bool = False):
    from ib_async import IB, StartupFetchNONE

    ib = IB()
    if not paced:
        ib.client.MaxRequests = 0
    await ib.connectAsync(
        "127.0.0.1", port, clientId=clientId, timeout=WAIT, fetchFields=StartupFetchNONE
    )
    return ib


async def busy(kind: str, port: int, histories: int) -> None:
    """The busy client: its case's work from "ready" on its output until its input ends."""
    from ib_async import Option

    ib = await connected(port, 2, paced=True)  # within the library's pace, as a client asks
    kept = []
    if kind == "histories":
        details = await ib.reqContractDetailsAsync(Option("SPY", "202601", exchange="SMART"))
        contracts = [d.contract for d in details][:histories]
        duration, size = HISTORY
        kept = await asyncio.gather(
            *(
                ib.reqHistoricalDataAsync(
                    c, "", duration, size, "MIDPOINT", True, keepUpToDate=True
                )
                for c in contracts
            )
        )
        if len(contracts) < histories or not all(kept):
            raise SystemExit(f"bench: {sum(map(bool, kept))} of {histories} histories came")
    ended = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.readline() or ended.set())
    print("ready", flush=True)
    while not ended.is_set():
        if kind == "chain":
            await asyncio.wait_for(
                ib.reqContractDetailsAsync(Option("SPY", "202601", exchange="SMART")), WAIT
            )
        await asyncio.sleep(CHAIN_PAUSE)
    ib.disconnect()


async def measure(port: int, seconds: float) -> None:
    """The measured client: orders and clock requests one after the other for `seconds` from
    "go" on its input; prints {"orders": [...], "clock": [...]} (seconds each)."""
    from ib_async import LimitOrder, Stock

    ib = await connected(port, 3)
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    orders, clock = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        accepted = asyncio.get_running_loop().create_future()

        def status(trade, accepted=accepted) -> None:
            if not accepted.done() and trade.orderStatus.status:
                accepted.set_result(trade.orderStatus.status)

        start = time.perf_counter()
        trade = ib.placeOrder(aapl, LimitOrder("BUY", 1, 1.00))
        trade.statusEvent += status
        said = await asyncio.wait_for(accepted, WAIT)
        orders.append(time.perf_counter() - start)
        if said not in ("PreSubmitted", "Submitted"):
            raise SystemExit(f"bench: the order was not accepted: {said} {trade.log}")
        ib.cancelOrder(trade.order)
        start = time.perf_counter()
        await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)
        clock.append(time.perf_counter() - start)
        await asyncio.sleep(0.05)
    ib.disconnect()
    print(json.dumps({"orders": orders, "clock": clock}), flush=True)


# ---- a round ----------------------------------------------------------------------------------


def started(*args: str) -> subprocess.Popen:
    """This bench's script in a process of its own, in one of its roles."""
    return subprocess.Popen(
        [sys.executable, __file__, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )


def one_round(case: str, peer: bool, options: dict) -> dict:
    """The measured client's figures for one round of `case` (its peer with `peer`)."""
    # the steps' case alone holds the large account: the others measure their own work
    positions = options["positions"] if (case == "steps" and not peer) else PEER_POSITIONS
    kind = "idle" if peer or case == "steps" else case
    gateway = started("--serve", str(positions))
    busy_client = measured = None
    try:
        port = bounded.readline(gateway, f"the gateway holding {positions} positions").strip()
        busy_client = started("--busy", kind, port, str(options["histories"]))
        if bounded.readline(busy_client, f"the busy client's {kind}").strip() != "ready":
            raise SystemExit("bench: the busy client did not start")
        measured = started("--measure", port, str(options["seconds"]))
        if bounded.readline(measured, "the measured client's connect").strip() != "ready":
            raise SystemExit("bench: the measured client did not start")
        out, _ = bounded.communicate(measured, "the measured client's figures", "go\n")
        busy_client.stdin.close()
        bounded.wait(busy_client, "the busy client's end")
        return json.loads(out)
    finally:
        stop(*[p for p in (measured, busy_client, gateway) if p is not None])


def figures(rounds: list[dict]) -> tuple[float, float, float]:
    orders = [s for r in rounds for s in r["orders"]]
    clock = [s for r in rounds for s in r["clock"]]
    return statistics.median(orders), max(orders), max(clock)


def main() -> int:
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--cases",
        type=lambda text: [c for c in text.split(",") if c in CASES] or parser.error(text),
        default=list(CASES),
        help="the cases, a peer each: steps, histories, chain",
    )
    parser.add_argument("--rounds", type=arguments.count, default=2, help="rounds of each case")
    parser.add_argument("--seconds", type=arguments.scale, default=10.0, help="seconds a round")
    parser.add_argument(
        "--positions", type=arguments.count, default=3000, help="the account's positions"
    )
    parser.add_argument(
        "--histories", type=arguments.count, default=590, help="histories the busy client keeps"
    )
    options = vars(parser.parse_args())
    seen = {(case, peer): [] for case in options["cases"] for peer in (False, True)}
    for _ in range(options["rounds"]):
        for case in options["cases"]:
            for peer in (False, True):
                seen[case, peer].append(one_round(case, peer, options))
    ms = lambda s: f"{s * 1e3:8.1f}"  # noqa: E731
    print(
        f"A measured client's waits beside another's work, at {options['positions']:,} positions"
        f" (the steps' peer: {PEER_POSITIONS}); {options['rounds']} rounds of"
        f" {options['seconds']:g} s; ms"
    )
    print(
        f"{'case':<10}{'orders: median':>15}{'worst':>9}{'clock worst':>12}"
        f"{'peer: median':>14}{'worst':>9}{'clock worst':>12}{'x peer (median)':>17}"
    )
    missed = []
    for case in options["cases"]:
        median, worst, clock = figures(seen[case, False])
        peerMedian, peerWorst, peerClock = figures(seen[case, True])
        print(
            f"{case:<10}{ms(median):>15}{ms(worst):>9}{ms(clock):>12}{ms(peerMedian):>14}"
            f"{ms(peerWorst):>9}{ms(peerClock):>12}{median / peerMedian:>16.1f}x"
        )
        for what, seconds in (("order's acceptance", worst), ("clock request", clock)):
            if seconds > WAIT_TARGET:
                missed.append(
                    f"{case}: a {what} waited {seconds * 1e3:.0f} ms (goal: at most"
                    f" {WAIT_TARGET * 1e3:.0f} ms; the peer's worst {max(peerWorst, peerClock) * 1e3:.0f} ms)"
                )
    for line in missed:
        print(f"missed: {line}")
    print(f"verdict: {len(missed)} goal(s) missed" if missed else "verdict: every goal met")
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        asyncio.run(serve(int(sys.argv[2])))
    elif len(sys.argv) > 2 and sys.argv[1] == "--busy":
        asyncio.run(busy(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif len(sys.argv) > 2 and sys.argv[1] == "--measure":
        asyncio.run(measure(int(sys.argv[2]), float(sys.argv[3])))
    else:
        sys.exit(main())
