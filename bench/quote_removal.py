"""`rm` at a trader's terminal, over the wire, with 100, 1,000 and 10,000 live quotes.

The terminal (120 x 40) on the simulated gateway, holding N option quotes (the gateway's limit of
market-data lines lifted to allow them). Removed, a line each (`rm SYMBOL`, as a trader takes
quotes off one by one): REMOVED quotes on a still market, the line's own cost, then, the market
stepping every second, REMOVED more typed TYPED_EVERY seconds apart across several steps (a line
timed from the moment it is typed: what a trader meets, a step's work included); then REMOVED
more in one line. `rm` makes its calls as it always does: one `cancelMktData` per entry, then,
once per line, the host's reconciliation of its links (`complyITickersSharedState`) and the
client snapshot of the whole table (`tolvenix`, whose write to the cache is timed apart).

Printed: milliseconds per line on the still market (mean, longest; target under LINE_TARGET at
every size), then per symbol while the market steps (a line each: mean and longest; in one
line), the part of a line that is the snapshot's write, and each figure's growth from the
smallest size. Two layouts in alternate rounds, the gateway in a process of its own (as the
terminal starts it now) and, the peer, on the terminal's own loop (as it ran before); both are
checked to leave the same quotes in the table and the same snapshot (a round whose connection
the gateway dropped, its bound on what a client leaves unread, is said and left out of that
check).

Then the snapshot record alone, per size: the host's store writing and reading one record of N
option contracts (packed natively) beside the same record written and read with the standard
library's pickle, each through a file of its own, in alternate rounds, best of each; the records
read back are checked equal to the one written.
    .venv/bin/python bench/quote_removal.py [sizes...]
"""

import asyncio
import os
import pickle
import statistics
import tempfile
import time
from datetime import datetime
from pathlib import Path

from loguru import logger
from harness import arguments
from harness.quotes import dropped, rounds, terminal_with_quotes

SIZES = (100, 1000, 10000)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 2))
REMOVED = 20
LAYOUTS = ("own process", "same loop")
TYPED_EVERY = 0.25  # seconds between the lines typed one by one, across several market steps
LINE_TARGET = 0.030  # seconds a line of rm may cost, whatever the size of the table


async def one_size(symbols: list[str], layout: str) -> dict:
    async with terminal_with_quotes(symbols, layout, still=True) as (host, terminal):
        await asyncio.sleep(1.0)  # the quotes' first answers read
        await terminal.runLine("math 1")  # the line after adding them reads what that sent
        cache = host.cache
        plain, writing = cache.set, [0.0]

        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return plain(*args, **kwargs)
            finally:
                writing[0] += time.perf_counter() - start

        cache.set = timed
        try:
            still = []
            for symbol in symbols[:REMOVED]:
                start = time.perf_counter()
                await terminal.runLine(f"rm {symbol}")
                still.append(time.perf_counter() - start)
                await asyncio.sleep(0.05)
            host.startSteps()
            await asyncio.sleep(2.0)  # the market steps the quotes before the next line
            lines = []
            typed = time.perf_counter()
            for symbol in symbols[REMOVED : 2 * REMOVED]:
                # From the moment it is typed: a loop held by a market step keeps it waiting too.
                await asyncio.sleep(max(typed - time.perf_counter(), 0.0))
                await terminal.runLine(f"rm {symbol}")
                lines.append(time.perf_counter() - typed)
                typed = time.perf_counter() + TYPED_EVERY
            await asyncio.sleep(TYPED_EVERY)
            start = time.perf_counter()
            await terminal.runLine("rm " + " ".join(symbols[2 * REMOVED : 3 * REMOVED]))
            together = (time.perf_counter() - start) / REMOVED
        finally:
            cache.set = plain
        snapshot = cache.get(("quotes", f"client-{host.clientId}"))
        return {
            "dropped": host.dropped,
            "still": statistics.mean(still),
            "still worst": max(still),
            "each": statistics.mean(lines),
            "worst": max(lines),
            "together": together,
            "write": writing[0] / (2 * REMOVED + 1),
            "left": sorted(host.quoteState),
            "snapshot": [c.conId for c in snapshot["contracts"]],
        }


RECORD_ROUNDS = 7


def record_costs(sizes) -> None:
    """One snapshot record of N contracts, stored and read by the host's store and by pickle."""
    from velkor.cli.host.session import openCache
    from velkor.helpers import packRecord
    from velkor.sim.broker import SimClock
    from velkor.sim.market import EASTERN, SimMarket

    from harness.quotes import CLOCK

    market = SimMarket(7, SimClock(datetime.fromisoformat(CLOCK).replace(tzinfo=EASTERN)))
    listed = [  # the options the terminal rounds quote, as the gateway details them
        market.option(root, expiry, right, strike)
        for root, ladder in market.ladders.items()
        for expiry, strikes in ladder.items()
        for strike in strikes
        for right in "CP"
    ]

    print(
        f"\nthe snapshot record alone (best of {RECORD_ROUNDS} alternate rounds; ms)\n"
        f"{'contracts':>10} {'store':>8} {'read':>8} {'pickle: dump':>13} {'load':>8}"
        f" {'store x':>8} {'read x':>7} {'bytes':>10} {'pickled':>10}"
    )
    for n in sizes:
        contracts = listed[:n]
        record = {"contracts": contracts}
        folder = Path(tempfile.mkdtemp())
        store = openCache(folder / "cache")
        pickled = folder / "pickled"
        best = dict.fromkeys(("store", "read", "dump", "load"), float("inf"))
        for _ in range(RECORD_ROUNDS):
            start = time.perf_counter()
            store.set(("quotes", "client-1"), record)
            best["store"] = min(best["store"], time.perf_counter() - start)
            start = time.perf_counter()
            ours = store.get(("quotes", "client-1"))
            best["read"] = min(best["read"], time.perf_counter() - start)
            start = time.perf_counter()
            with open(pickled, "wb") as out:
                pickle.dump(record, out, pickle.HIGHEST_PROTOCOL)
            best["dump"] = min(best["dump"], time.perf_counter() - start)
            start = time.perf_counter()
            with open(pickled, "rb") as stored:
                theirs = pickle.load(stored)
            best["load"] = min(best["load"], time.perf_counter() - start)
            assert ours == theirs == record, "the records read back differ"
        size = len(packRecord(record))  # in the database itself below its file size
        print(
            f"{n:>10} {best['store'] * 1e3:>8.2f} {best['read'] * 1e3:>8.2f}"
            f" {best['dump'] * 1e3:>13.2f} {best['load'] * 1e3:>8.2f}"
            f" {best['dump'] / best['store']:>7.1f}x {best['load'] / best['read']:>6.1f}x"
            f" {size:>10,} {pickled.stat().st_size:>10,}"
        )
        store.close()


def main():
    sizes = arguments.sizes(
        __doc__, SIZES, "quotes the terminal holds, a case each", arguments.at_least(3 * REMOVED)
    )
    logger.remove()  # the terminal's own log (to the null device) is what runs
    if os.environ.get("BENCH_RECORD_ONLY"):
        record_costs(sizes)
        return
    seen = rounds(one_size, sizes, ROUNDS, LAYOUTS)
    for n in sizes:
        runs = [r for r in seen["own process", n] + seen["same loop", n] if not r["dropped"]]
        assert all(r["left"] == runs[0]["left"] for r in runs), "the layouts left other quotes"
        assert all(r["snapshot"] == runs[0]["snapshot"] for r in runs), "other snapshots"
        assert len(runs[0]["left"]) == n - 3 * REMOVED == len(runs[0]["snapshot"])

    def figure(name, n, key):
        return statistics.median(r[key] for r in seen[name, n])

    first = sizes[0]
    print(
        f"rm, a line at a time (median of {ROUNDS} rounds)\n"
        f"{'quotes':>7} {'layout':<12} {'still: a line':>14} {'longest':>9} {'growth':>7}"
        f" {'stepping: a line':>17} {'longest':>9} {'growth':>7} {'one line':>13} {'growth':>7}"
        f" {'snapshot write':>15}"
    )
    for n in sizes:
        for name in LAYOUTS:
            still, each = figure(name, n, "still"), figure(name, n, "each")
            together = figure(name, n, "together")
            print(
                f"{n:>7} {name:<12} {still * 1e3:>11.2f} ms {figure(name, n, 'still worst') * 1e3:>6.1f} ms"
                f" {still / figure(name, first, 'still'):>6.1f}x"
                f" {each * 1e3:>14.2f} ms {figure(name, n, 'worst') * 1e3:>6.1f} ms"
                f" {each / figure(name, first, 'each'):>6.1f}x"
                f" {together * 1e3:>7.2f} ms/sym {together / figure(name, first, 'together'):>6.1f}x"
                f" {figure(name, n, 'write') * 1e3:>9.2f} ms/line" + dropped(seen[name, n])
            )
    for n in sizes:
        still = figure(LAYOUTS[0], n, "still")
        verdict = "met" if still < LINE_TARGET else "NOT MET"
        print(
            f"at {n:>6} quotes: a line of rm costs {still * 1e3:.1f} ms on a still market"
            f" (target < {LINE_TARGET * 1e3:.0f} ms: {verdict}); own process / same loop while the"
            f" market steps: a line each x{figure('own process', n, 'each') / figure('same loop', n, 'each'):.2f},"
            f" one line x{figure('own process', n, 'together') / figure('same loop', n, 'together'):.2f}"
        )
    record_costs(sizes)


if __name__ == "__main__":
    main()
