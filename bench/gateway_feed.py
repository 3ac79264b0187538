"""The gateway feed's cost per broker batch: microseconds a batch of quote updates costs the host
with the feed attached, less what the host's own digest of it costs, for a table of 520 quotes
and batches of 1, 10 and all 520 entries. The feed alone is measured, in this process, on the
simulated broker's in-process face: not the terminal over the wire.

"before" is the feed as it was (kept here as the peer): it heard the broker's batch, walked the
whole table to find the entries in it and started a task per entry to call the streamer.
"after" is `velkor.cli.streaming`: it hears each entry the host announces and calls the
streamer at once. Both run the same streamer (held-back sends kept pending, so a batch only
moves their due times) and are checked to leave the same keys pending. Each batch is followed by
two turns of the loop, so the peer's tasks run inside the timing.
    .venv/bin/python bench/gateway_feed.py
"""

import asyncio
import tempfile
import time
import weakref
from datetime import datetime

from harness import arguments

from velkor.cli import VUZADevovidEdi
from velkor.cli.streaming import CLOSE_PERIOD, feedStreamer
from velkor.gateway.streamer import DataStreamer
from velkor.sim.broker import SimClock
from velkor.sim.market import EASTERN

MARKET_TIME = datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN)
OPTIONS = [f"SPY260116{right}00{strike:03d}000" for strike in range(500, 760) for right in "CP"]
BATCHES = (1, 10, len(OPTIONS))


class BrokerFeed:
    """The feed as it was, for its quote path: the broker's batch, the table walked, a task each."""

    def __init__(self, host, streamer):
        self.host, self.streamer = host, streamer
        self.tasks: set = set()
        self._barsSeen = weakref.WeakKeyDictionary()
        host.ib.pendingTickersEvent += self.onTickers

    def stop(self):
        self.host.ib.pendingTickersEvent -= self.onTickers

    def _spawn(self, coro):
        task = asyncio.get_running_loop().create_task(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def onTickers(self, tickers):
        for entry in list(self.host.quoteState.values()):
            if entry.ticker in tickers:
                self._spawn(self.streamer.broadcast_quote(entry))
                self._reportBars(entry)

    def _reportBars(self, entry):
        for period, aggregator in entry.bars.items():
            history, current = aggregator.history, aggregator.current
            last = history[-1] if history else None
            close = current.close if current is not None else None
            seenLast, seenClose = self._barsSeen.get(aggregator, (None, None))
            self._barsSeen[aggregator] = (last, close)
            if last is not None and last is not seenLast:
                self._spawn(self.streamer.on_bar_complete_handler(entry, period))
            elif period == CLOSE_PERIOD and close is not None and close != seenClose:
                self._spawn(self.streamer.on_tick_close_change_handler(entry, close))


class Manager:
    def __init__(self):
        self._connections = {object()}

    async def broadcast_json(self, msg):
        msg["ts"] = int(time.time() * 1000)


def heldStreamer():
    streamer = DataStreamer(Manager())
    streamer.QUOTE_THROTTLE_SEC = streamer.QUOTE_MAX_HOLD_SEC = 3600.0
    return streamer


async def perBatch(host, batch, repeats):
    """Microseconds per batch: the host's digest, the feed's calls and two turns of the loop."""
    emit = host.ib.pendingTickersEvent.emit
    start = time.perf_counter()
    for _ in range(repeats):
        emit(batch)
        await asyncio.sleep(0)
        await asyncio.sleep(0)
    return (time.perf_counter() - start) / repeats * 1e6


async def measure(host, make, batch, repeats):
    """(microseconds per batch, keys left pending) with the feed `make` gives (None: none)."""
    streamer = heldStreamer()
    feed = make(host, streamer) if make else None
    try:
        cost = await perBatch(host, batch, repeats)
    finally:
        if feed is not None:
            feed.stop()
    pending = sorted(streamer._quote_timers)
    for task in streamer._quote_timers.values():
        task.cancel()
    await asyncio.sleep(0)
    return cost, pending


async def run(rounds=7):
    host = VUZADevovidEdi.simulated(
        7, SimClock(MARKET_TIME, frozen=True), dataDir=tempfile.mkdtemp()
    )
    await host.addQuotes(OPTIONS)
    tickers = [entry.ticker for entry in host.quoteState.values()]
    rows = []
    for size in BATCHES:
        batch = set(tickers[:size])
        repeats = max(20, 20_000 // size)
        costs = {"host": [], "before": [], "after": []}
        for _ in range(rounds):
            costs["host"].append((await measure(host, None, batch, repeats))[0])
            before, mine = await measure(host, BrokerFeed, batch, repeats)
            after, theirs = await measure(host, feedStreamer, batch, repeats)
            assert mine == theirs and len(mine) == size, "the two feeds leave different sends"
            costs["before"].append(before)
            costs["after"].append(after)
        host_cost = min(costs["host"])
        rows.append(
            (size, host_cost, min(costs["before"]) - host_cost, min(costs["after"]) - host_cost)
        )
    return len(host.quoteState), rows


def main():
    rounds = arguments.only(__doc__, "rounds", 7, "rounds of each batch, the best kept")
    table, rows = asyncio.run(run(rounds))
    print(
        f"feed cost per broker batch, table of {table} quotes (microseconds, best of {rounds}"
        " rounds)"
    )
    print(f"{'batch':>6} {'host alone':>11} {'before':>10} {'after':>10} {'before/after':>13}")
    for size, host_cost, before, after in rows:
        ratio = before / after if after > 0 else float("inf")
        print(f"{size:>6} {host_cost:>11.1f} {before:>10.1f} {after:>10.1f} {ratio:>13.1f}")
    print("(before and after: the batch's cost with the feed less the host's own digest of it)")


if __name__ == "__main__":
    main()
