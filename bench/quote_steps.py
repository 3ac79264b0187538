"""A market step at a trader's terminal, from 10 to 10,000 live quotes, at equal work.

The terminal on the simulated gateway over the wire, the market stepping every second (as at a
terminal), holding N option quotes (N = 10, 100, 1,000, 10,000; the gateway's limit of
market-data lines lifted to allow them). For each size, over WINDOW seconds of steps:
- the work: the gateway's steps in the window and how long one took it, how many of the quotes
  moved, the quote updates the broker client took (its batches' tickers) and how many the host
  digested (`ITicker.processTicker`: a quote updated twice before its turn is digested once, at
  its latest), a second, and what a step of every quote would make (N a step);
- the terminal process's time taken per second (CPU seconds a second, everything it does) and its
  host's digest of one quote update, in microseconds;
- the longest its loop is held: the longest one callback of the loop ran (asyncio's loop, whose
  callbacks are timed one by one);
- how long a typed line waits: `math 1` typed every LINE_EVERY seconds (`Terminal.runLine` at a
  terminal of 120 x 40), from the moment it is typed to its answer: median, mean and longest,
  and for the longest at 1,000 quotes where its wait went (the loop's callbacks, their CPU time
  beside their wall time, the loop waiting between them, the callbacks that took most of it).
Three layouts, in alternate rounds: the terminal now (the gateway in a process of its own, the
connection read a slice at a time); the peer "library reads", the same but the connection read by
the client library itself, as before; and "same loop", the gateway on the terminal's own loop,
stepping its market at once, as it ran before that. All are checked to hold the same quotes and to
have taken updates in the window. A comparison of line waits is one of equal work: each is printed
beside the ratio of the updates the two digested. Where the gateway cannot step every quote each
second at a size (its step takes longer than the tick, so fewer steps reach the window), the bench
says so: a row of that size then measures less work than N a second.

Targets: at 1,000 quotes, no typed line waits 50 ms or more (LINE_TARGET); a line waits no longer
at 10,000 quotes than at 10 (ratio near 1); no hold of the loop beyond 50 ms.
    .venv/bin/python bench/quote_steps.py [sizes...]
"""

import asyncio
import os
import statistics
import time

from harness import arguments, bounded
from harness.quotes import LAYOUTS, dropped, rounds, terminal_with_quotes
from loguru import logger

SIZES = (10, 100, 1000, 10000)
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 2))
WINDOW = 8.0  # seconds measured at each size, after the quotes took their first step
TICK = 1.0  # seconds between the gateway's market steps, as at a terminal
LINE_EVERY = 0.25
HOLD_TARGET = 0.050
LINE_TARGET = 0.050  # the longest line wait at LINE_TARGET_SIZE quotes
LINE_TARGET_SIZE = 1000
EQUAL_WORK = 0.10  # two rows digesting within 10% of each other do equal work
WARM = 0.5  # the share of the quotes a step has moved before the window opens


class Digests:
    """Times every quote update the host digests (the entry's `processTicker`), per entry, and
    counts the updates the broker client hands the host (its batches' tickers)."""

    def __init__(self, host):
        from velkor.cli.quotes import ITicker

        self.host = host
        self.plain = ITicker.processTicker
        self.reset()
        digests = self

        def timed(entry, ticker):
            start = time.perf_counter()
            digests.plain(entry, ticker)
            digests.seconds += time.perf_counter() - start
            digests.count += 1
            digests.byEntry[entry.name] = digests.byEntry.get(entry.name, 0) + 1

        ITicker.processTicker = timed
        host.ib.pendingTickersEvent += self.taken

    def taken(self, tickers) -> None:
        self.received += len(tickers)

    def reset(self):
        self.seconds, self.count, self.received, self.byEntry = 0.0, 0, 0, {}

    def stop(self):
        from velkor.cli.quotes import ITicker

        ITicker.processTicker = self.plain
        self.host.ib.pendingTickersEvent -= self.taken


PLAIN_RUN = asyncio.events.Handle._run


def timed_callbacks(longest: list | None, ran: list | None = None) -> None:
    """Keeps in `longest[0]` the longest time one callback of the loop ran (a turn of the loop
    nothing else could have), and in `ran` each callback's (start, end, CPU seconds of the
    loop's thread, callback); None puts the loop back as it was."""
    if longest is None:
        asyncio.events.Handle._run = PLAIN_RUN
        return

    def timed(handle):
        cpu, start = time.thread_time(), time.perf_counter()
        PLAIN_RUN(handle)
        end = time.perf_counter()
        longest[0] = max(longest[0], end - start)
        ran.append((start, end, time.thread_time() - cpu, handle._callback))

    asyncio.events.Handle._run = timed


def callback_name(callback) -> str:
    owner = getattr(callback, "__self__", None)
    if isinstance(owner, asyncio.Task):
        return owner.get_coro().__qualname__
    return getattr(callback, "__qualname__", type(callback).__name__)


def spent(ran: list, typed: float, answered: float) -> dict:
    """Where a line's wait from `typed` to `answered` went: the loop's callbacks (their wall
    time, and their CPU time: the rest of it the process waited for a core), the time between
    them (the loop's wait on its timers and sockets, or for a core), and the callbacks that took
    most of it."""
    inside, cpu, names = 0.0, 0.0, {}
    for start, end, used, callback in ran:
        overlap = min(end, answered) - max(start, typed)
        if overlap > 0:
            inside += overlap
            cpu += used * overlap / max(end - start, 1e-9)
            name = callback_name(callback)
            names[name] = names.get(name, 0.0) + overlap
    top = sorted(names.items(), key=lambda item: -item[1])[:3]
    return {"callbacks": inside, "cpu": cpu, "idle": answered - typed - inside, "top": top}


async def measured(terminal, host, symbols) -> dict:
    """The figures of one size over WINDOW seconds, once every quote took a step."""
    digests = Digests(host)
    try:
        deadline = time.monotonic() + bounded.WAIT
        while len(digests.byEntry) < len(symbols) * WARM:  # the market has stepped them
            if time.monotonic() > deadline:
                what = f"a step of every quote ({len(digests.byEntry)} of {len(symbols)} updated)"
                raise bounded.Overran(what, bounded.WAIT)
            await asyncio.sleep(0.1)
        await terminal.runLine("math 1")
        digests.reset()
        steps = len(host.steps)
        holds, waits, ran, lines = [0.0], [], [], []
        timed_callbacks(holds, ran)

        typing_since = []  # when the line under way was typed

        async def typing():
            while True:
                # Timed from the moment it is typed: a loop held keeps it waiting too.
                typed = time.perf_counter() + LINE_EVERY
                await asyncio.sleep(LINE_EVERY)
                typing_since[:] = [typed]
                await terminal.runLine("math 1")
                waits.append(time.perf_counter() - typed)
                lines.append((typed, time.perf_counter()))
                typing_since.clear()

        tasks = [asyncio.create_task(typing())]
        cpu, wall = time.process_time(), time.perf_counter()
        await asyncio.sleep(WINDOW)
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        timed_callbacks(None)
        stepped = host.steps[steps:]
        if typing_since:  # a line still waiting when the window closes has waited this long
            waits.append(time.perf_counter() - typing_since[0])
            lines.append((typing_since[0], time.perf_counter()))
        worstLine = max(lines, key=lambda line: line[1] - line[0])
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return {
            "dropped": host.dropped,
            "keys": sorted(host.quoteState),
            "steps": len(stepped) / wall,
            "step": statistics.median(stepped) if stepped else float("nan"),
            "updated": len(digests.byEntry) / len(symbols),
            "received": digests.received / wall,
            "digests": digests.count / wall,
            "cpu": cpu / wall,
            "digest": digests.seconds / max(digests.count, 1),
            "hold": holds[0],
            "wait": statistics.median(waits),
            "mean": statistics.mean(waits),
            "longest": max(waits),
            "longest spent": spent(ran, *worstLine),
        }
    finally:
        digests.stop()


async def one_size(symbols, layout) -> dict:
    async with terminal_with_quotes(symbols, layout, TICK) as (host, terminal):
        return await measured(terminal, host, symbols)


def main():
    sizes = arguments.sizes(__doc__, SIZES, "quotes the terminal holds, a case each")
    logger.remove()  # the terminal's own log (to the null device) is what runs
    seen = rounds(one_size, sizes, ROUNDS)
    for n in sizes:
        runs = [r for name in LAYOUTS for r in seen[name, n]]
        assert all(r["keys"] == runs[0]["keys"] for r in runs), "the layouts hold other quotes"
        # A round whose connection the gateway dropped takes no updates after it: said in its row.
        assert all(r["updated"] > 0 for r in runs if not r["dropped"]), (
            "no quote took an update in the window"
        )

    def figure(name, n, key):
        return statistics.median(r[key] for r in seen[name, n])

    def worst(name, n, key):
        return max(r[key] for r in seen[name, n])

    print(
        f"work and waits over {WINDOW:g} s of market steps every {TICK:g} s (median of {ROUNDS}"
        f" rounds; the longest line: the worst round)\n"
        f"{'quotes':>7} {'layout':<14} {'steps/s':>7} {'a step':>8} {'moved':>6}"
        f" {'updates/s':>10} {'digested/s':>10} {'of N/s':>7} {'cpu s/s':>8} {'digest us':>9}"
        f" {'longest hold':>13} {'line wait':>10} {'mean':>9} {'longest line':>13}"
        f" {'wait / at ' + str(sizes[0]):>12}"
    )
    for n in sizes:
        for name in LAYOUTS:
            print(
                f"{n:>7} {name:<14} {figure(name, n, 'steps'):>7.2f}"
                f" {figure(name, n, 'step') * 1e3:>5.0f} ms {figure(name, n, 'updated'):>6.0%}"
                f" {figure(name, n, 'received'):>10.0f} {figure(name, n, 'digests'):>10.0f}"
                f" {figure(name, n, 'digests') / (n / TICK):>7.0%}"
                f" {figure(name, n, 'cpu'):>8.2f} {figure(name, n, 'digest') * 1e6:>9.1f}"
                f" {figure(name, n, 'hold') * 1e3:>10.1f} ms"
                f" {figure(name, n, 'wait') * 1e3:>7.2f} ms {figure(name, n, 'mean') * 1e3:>6.2f} ms"
                f" {worst(name, n, 'longest') * 1e3:>10.1f} ms"
                f" {figure(name, n, 'wait') / figure(name, sizes[0], 'wait'):>11.2f}x"
                + dropped(seen[name, n])
            )
    print()
    for n in sizes:
        # Where the gateway's steps take longer than its tick, fewer steps reach the window: the
        # row measures less work than every quote moving each second.
        short = [
            name for name in LAYOUTS if figure(name, n, "steps") < 0.9 / TICK
        ]  # steps a second, a step every TICK
        for name in short:
            print(
                f"at {n} quotes ({name}) the simulated gateway cannot move every quote each"
                f" second: a step of {n} quotes takes it {figure(name, n, 'step'):.2f} s, so"
                f" {figure(name, n, 'steps'):.2f} steps a second reach the window and the row"
                f" digests {figure(name, n, 'digests') / (n / TICK):.0%} of {n} updates a second"
            )
    ours = LAYOUTS[0]
    for n in sizes:
        for peer in LAYOUTS[1:]:
            work = figure(ours, n, "digests") / figure(peer, n, "digests")
            equal = "equal work" if abs(work - 1) <= EQUAL_WORK else f"NOT equal work: x{work:.2f}"
            print(
                f"at {n:>6} quotes, {ours} / {peer}: line wait"
                f" x{figure(ours, n, 'wait') / figure(peer, n, 'wait'):.2f}, longest line"
                f" x{worst(ours, n, 'longest') / worst(peer, n, 'longest'):.2f}, longest hold"
                f" x{figure(ours, n, 'hold') / figure(peer, n, 'hold'):.2f}"
                f"   (digested x{work:.2f}: {equal})"
            )
    if LINE_TARGET_SIZE in sizes:
        for name in LAYOUTS:
            longest = worst(name, LINE_TARGET_SIZE, "longest")
            verdict = "met" if longest < LINE_TARGET else "NOT MET"
            print(
                f"{name}: the longest line wait at {LINE_TARGET_SIZE} quotes is"
                f" {longest * 1e3:.1f} ms (target < {LINE_TARGET * 1e3:.0f} ms: {verdict})"
            )
        print(f"where the longest line's wait at {LINE_TARGET_SIZE} quotes went (its worst round):")
        for name in LAYOUTS:
            run = max(seen[name, LINE_TARGET_SIZE], key=lambda r: r["longest"])
            went = run["longest spent"]
            top = ", ".join(f"{what} {seconds * 1e3:.1f} ms" for what, seconds in went["top"])
            print(
                f"  {name}: {run['longest'] * 1e3:.1f} ms = the loop's callbacks"
                f" {went['callbacks'] * 1e3:.1f} ms (on a CPU {went['cpu'] * 1e3:.1f} ms, the rest"
                f" waiting for one) + between callbacks {went['idle'] * 1e3:.1f} ms (the loop's wait"
                f" on its timers and sockets, and the process not yet back on a core);"
                f" most: {top}"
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


if __name__ == "__main__":
    main()
