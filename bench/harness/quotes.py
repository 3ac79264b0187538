"""A trader's terminal holding many live quotes on a stepping simulated market, in one of three
layouts: its gateway in a process of its own and the connection read a slice at a time (the
terminal now); the same gateway, the connection read by the client library itself ("library
reads", as before the host read it in slices); the gateway on the terminal's own loop ("same
loop", as it ran before that), for benchmarks that set them side by side.

    async with terminal_with_quotes(option_symbols(1000), "own process") as (host, terminal):
        await terminal.runLine("math 1")
        host.steps                   # the seconds each market step took the gateway so far
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import time
from datetime import datetime

from . import bounded
from .terminal import gateway_process, in_process_terminal

CLOCK = "2026-01-06T10:30"
LAYOUTS = ("own process", "library reads", "same loop")
ADD_CHUNK = 500  # symbols of one `addQuotes`


def rounds(one_size, sizes, count: int, layouts=LAYOUTS) -> dict:
    """{(layout, size): [figures of each round]}: `one_size(symbols, layout)` run for every size
    and layout, in `count` alternate rounds, each on a loop of its own."""
    seen: dict = {(layout, n): [] for layout in layouts for n in sizes}
    for _ in range(count):
        for n in sizes:
            symbols = option_symbols(n)
            for layout in layouts:
                seen[layout, n].append(asyncio.run(one_size(symbols, layout)))
    return seen


def dropped(runs: list[dict]) -> str:
    """What a row of figures adds when the gateway dropped the connection in some of its rounds."""
    count = sum(1 for run in runs if run["dropped"])
    return f"   (dropped by the gateway in {count} of {len(runs)} rounds)" if count else ""


def spy_options(model, count: int) -> list:
    """`count` distinct SPY options of `model` (a SimBroker), nearest expirations and strikes
    first."""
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


def option_symbols(count: int) -> list[str]:
    """The first `count` listed options of the simulated market at CLOCK, across its underlyings."""
    from velkor.sim.broker import SimClock
    from velkor.sim.market import EASTERN, SimMarket

    market = SimMarket(7, SimClock(datetime.fromisoformat(CLOCK).replace(tzinfo=EASTERN)))
    symbols = [
        f"{root}{expiry[2:]}{right}{round(strike * 1000):08d}"
        for root, ladder in market.ladders.items()
        for expiry, strikes in ladder.items()
        for strike in strikes
        for right in "CP"
    ]
    assert len(symbols) >= count, f"the simulated market lists {len(symbols)} options"
    return symbols[:count]


@contextlib.asynccontextmanager
async def terminal_with_quotes(
    symbols: list[str], layout: str, tick: float = 1.0, still: bool = False
):
    """(host, terminal) of an interactive terminal at 120 x 40 whose simulated gateway steps its
    market every `tick` seconds once `symbols` are all quoted (its limit of market-data lines lifted
    for them), or, when `still`, once `host.startSteps()` is called; what the start built is
    frozen out of the collector's full passes, as the terminal's start leaves it. `host.dropped`
    tells whether the gateway dropped the connection since."""
    lines = len(symbols) + 10
    from velkor.cli.host import lines as market_lines

    market_lines.MARKET_DATA_LINES = lines  # the terminal's own count of the gateway's lines
    if layout in ("own process", "library reads"):
        with gateway_process(
            "--clock", CLOCK, "--tick", str(tick), lines=lines, held=True
        ) as gateway:
            async with _quoted(symbols, gateway.address, gateway.step, still=still) as (
                host,
                terminal,
            ):
                if layout == "library reads":
                    host.wireReader.detach()
                host.steps = gateway.steps
                yield host, terminal
        return
    import velkor.sim.gateway.session

    velkor.sim.gateway.session.MAX_MARKET_DATA_LINES = lines
    velkor.sim.gateway.session.MAX_MESSAGES_PER_SECOND = 0  # its pacing off: what is measured
    async with _quoted(symbols, None, None, tick, still) as (host, terminal):
        host.wireReader.detach()  # as the terminal then read its connection
        yield host, terminal


@contextlib.asynccontextmanager
async def _quoted(symbols, address, step, tick=None, still=False):
    """The terminal on the gateway at `address` (whose market `step()` starts), or on a new one on
    this loop stepped here every `tick` seconds, as the terminal stepped it before; its quotes are
    added on a still market, which then steps."""
    host, terminal, gateway = await in_process_terminal(address)
    stepping = None
    try:
        # The client library paces requests as a gateway asks (45 a second): thousands of quotes
        # would take minutes to start. Unpaced while they start, paced again after.
        pacing, host._broker.client.MaxRequests = host._broker.client.MaxRequests, 0
        for start in range(0, len(symbols), ADD_CHUNK):
            chunk = symbols[start : start + ADD_CHUNK]
            await bounded.within(host.addQuotes(chunk), f"the start of {len(chunk)} quotes")
        host._broker.client.MaxRequests = pacing
        assert len(host.quoteState) == len(symbols), f"{len(host.quoteState)} quoted"

        async def ticking():
            while True:
                await asyncio.sleep(tick)
                began = time.perf_counter()
                gateway.step(tick)
                host.steps.append(time.perf_counter() - began)

        def startSteps():
            nonlocal stepping
            if gateway is None:
                step()
            else:
                stepping = asyncio.create_task(ticking())

        host.startSteps = startSteps
        if not still:
            startSteps()
        host.steps = []
        gc.collect()
        gc.freeze()
        # A gateway drops a client that leaves too much of what it sent unread for too long.
        host.dropped = False

        def dropped():
            host.dropped = not host.exiting

        host.ib.disconnectedEvent += dropped
        yield host, terminal
    finally:
        gc.unfreeze()
        host.close()
        host.exiting = True
        host.ib.disconnect()
        if gateway is not None:  # the gateway on this loop
            if stepping is not None:
                stepping.cancel()
            await gateway.stop()
