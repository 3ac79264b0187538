"""A market step at a trader's terminal, from 10 to 10,000 live quotes.

The terminal on the simulated gateway over the wire, the market stepping every second (as at a
terminal), holding N option quotes (N = 10, 100, 1,000, 10,000; the gateway's limit of
market-data lines lifted to allow them). For each size, over WINDOW seconds of steps:
- the terminal process's time taken per second (CPU seconds a second, everything it does),
- its host's digest of one quote update (`ITicker.processTicker`), in microseconds, and how many
  it digests a second,
- the longest its loop is held: the longest one callback of the loop ran (asyncio's loop, whose
  callbacks are timed one by one),
- how long a typed line waits: `math 1` typed every LINE_EVERY seconds (`Terminal.runLine` at a
  terminal of 120 x 40), from the moment it is typed to its answer: median, mean and longest.
Two layouts, in alternate rounds: the gateway in a process of its own, as the terminal starts it
now, and, the peer, the same gateway on the terminal's own loop, as it ran before. Both are checked
to hold the same quotes, and to have taken updates in the window (the share of the quotes that
moved is shown). Printed per size, with each figure's growth from the smallest size to this one;
the target is a typed line that waits no longer at 10,000 quotes than at 10 (ratio near 1) and no
hold of the loop beyond 50 ms.
    .venv/bin/python bench/quote_steps.py [sizes...]
"""

import asyncio
import os
import statistics
import sys
import time

from loguru import logger
from harness.quotes import LAYOUTS, dropped, rounds, terminal_with_quotes

SIZES = (10, 100, 1000, 10000)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 2))
WINDOW = 8.0  # seconds measured at each size, after the quotes took their first step
LINE_EVERY = 0.25
HOLD_TARGET = 0.050
WARM = 0.5  # the share of the quotes a step has moved before the window opens


class Digests:
    """Times every quote update the host digests (the entry's `processTicker`), per entry."""

    def __init__(self):
        from velkor.cli.quotes import ITicker

        self.plain = ITicker.processTicker
        self.seconds = 0.0
        self.count = 0
        self.byEntry: dict[str, int] = {}
        digests = self

        def timed(entry, ticker):
            start = time.perf_counter()
            digests.plain(entry, ticker)
            digests.seconds += time.perf_counter() - start
            digests.count += 1
            digests.byEntry[entry.name] = digests.byEntry.get(entry.name, 0) + 1

        ITicker.processTicker = timed

    def reset(self):
        self.seconds, self.count, self.byEntry = 0.0, 0, {}

    def stop(self):
        from velkor.cli.quotes import ITicker

        ITicker.processTicker = self.plain


PLAIN_RUN = asyncio.events.Handle._run


def timed_callbacks(longest: list | None) -> None:
    """Keeps in `longest[0]` the longest time one callback of the loop ran (a turn of the loop
    nothing else could have); None puts the loop back as it was."""
    if longest is None:
        asyncio.events.Handle._run = PLAIN_RUN
        return

    def timed(handle):
        start = time.perf_counter()
        PLAIN_RUN(handle)
        longest[0] = max(longest[0], time.perf_counter() - start)

    asyncio.events.Handle._run = timed


async def measured(terminal, host, symbols) -> dict:
    """The figures of one size over WINDOW seconds, once every quote took a step."""
    digests = Digests()
    try:
        deadline = time.monotonic() + 300
        while len(digests.byEntry) < len(symbols) * WARM:  # the market has stepped them
            assert time.monotonic() < deadline, f"{len(digests.byEntry)} quotes updated"
            await asyncio.sleep(0.1)
        await terminal.runLine("math 1")
        digests.reset()
        holds, waits = [0.0], []
        timed_callbacks(holds)

        typing_since = []  # when the line under way was typed

        async def typing():
            while True:
                # Timed from the moment it is typed: a loop held keeps it waiting too.
                typed = time.perf_counter() + LINE_EVERY
                await asyncio.sleep(LINE_EVERY)
                typing_since[:] = [typed]
                await terminal.runLine("math 1")
                waits.append(time.perf_counter() - typed)
                typing_since.clear()

        tasks = [asyncio.create_task(typing())]
        cpu, wall = time.process_time(), time.perf_counter()
        await asyncio.sleep(WINDOW)
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        timed_callbacks(None)
        if typing_since:  # a line still waiting when the window closes has waited this long
            waits.append(time.perf_counter() - typing_since[0])
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        updated = set(digests.byEntry)
        return {
            "dropped": host.dropped,
            "keys": sorted(host.quoteState),
            "updated": len(updated) / len(symbols),
            "cpu": cpu / wall,
            "digest": digests.seconds / max(digests.count, 1),
            "digests": digests.count / wall,
            "hold": holds[0],
            "wait": statistics.median(waits),
            "mean": statistics.mean(waits),
            "longest": max(waits),
        }
    finally:
        digests.stop()


async def one_size(symbols, layout) -> dict:
    async with terminal_with_quotes(symbols, layout) as (host, terminal):
        return await measured(terminal, host, symbols)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or list(SIZES)
    logger.remove()  # the terminal's own log (to the null device) is what runs
    seen = rounds(one_size, sizes, ROUNDS)
    for n in sizes:
        ours, peer = seen["own process", n], seen["same loop", n]
        assert all(r["keys"] == peer[0]["keys"] for r in ours + peer), (
            "the layouts hold other quotes"
        )
        # A round whose connection the gateway dropped takes no updates after it: said in its row.
        assert all(r["updated"] > 0 for r in ours + peer if not r["dropped"]), (
            "no quote took an update in the window"
        )

    def figure(name, n, key):
        return statistics.median(r[key] for r in seen[name, n])

    print(
        f"{'quotes':>7} {'layout':<17} {'cpu s/s':>8} {'digest us':>10} {'digests/s':>10} "
        f"{'moved':>6} {'longest hold':>13} {'line wait':>10} {'mean':>9} {'longest line':>13} "
        f"{'wait / at ' + str(sizes[0]):>12}"
    )
    for n in sizes:
        for name in LAYOUTS:
            wait = figure(name, n, "wait")
            print(
                f"{n:>7} {name:<17} {figure(name, n, 'cpu'):>8.2f} "
                f"{figure(name, n, 'digest') * 1e6:>10.1f} {figure(name, n, 'digests'):>10.0f} "
                f"{figure(name, n, 'updated'):>6.0%} "
                f"{figure(name, n, 'hold') * 1e3:>10.1f} ms {wait * 1e3:>7.2f} ms "
                f"{figure(name, n, 'mean') * 1e3:>6.2f} ms "
                f"{figure(name, n, 'longest') * 1e3:>10.1f} ms "
                f"{wait / figure(name, sizes[0], 'wait'):>11.2f}x" + dropped(seen[name, n])
            )
    largest = sizes[-1]
    for name in LAYOUTS:
        hold = figure(name, largest, "hold")
        verdict = "met" if hold <= HOLD_TARGET else "NOT MET"
        print(
            f"{name}: at {largest} quotes a line waits "
            f"x{figure(name, largest, 'wait') / figure(name, sizes[0], 'wait'):.2f} of its wait at "
            f"{sizes[0]}; the loop is held at most {hold * 1e3:.1f} ms (target <= 50 ms: {verdict})"
        )
    for n in sizes:
        print(
            f"at {n:>6} quotes, own process / same loop: line wait "
            f"x{figure('own process', n, 'wait') / figure('same loop', n, 'wait'):.2f}, "
            f"longest hold x{figure('own process', n, 'hold') / figure('same loop', n, 'hold'):.2f}"
        )


if __name__ == "__main__":
    main()
