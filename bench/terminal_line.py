"""What the terminal itself costs: per line, from start to prompt, and for the first `chain SPY`.

Per line: a line run through the terminal (`Terminal.runLine`: the command's log read through the
session's one sink, the answer drawn) against the same command run by the host alone
(`host.runop`), on the simulated broker in this process, rounds alternating, median of each. The
terminal's own cost is the difference, shown with the part of it that draws the answer piped
(laid out directly when it fits, by rich otherwise; it grows with the answer); the target is under
1 ms for the rest (the log sink, the line's bookkeeping). Log lines are formatted and written (to
the null device), as at a terminal. The same answer drawn in colour at a terminal of 120 columns
(by rich) is shown beside.

A piped burst over the wire: the simulated gateway in a process of its own (as a terminal in
another shell reaches it with --ibkr), the terminal in this one, `BURST` quick lines (`alias`,
`math`) read one after another as from a pipe: how long each takes and how many wait on the
gateway (a round trip before the line); then a line placing an order and the line after it,
which reads the order's consequences after one round trip.

Start to prompt: `python -m velkor.cli` on a pseudo-terminal, from its start to the prompt
(target within 1 s), and to its first answer when `alias` is typed at once (the start-up goes on
behind the prompt: command set, toolbar colours, the gateway, the quotes of the last session).

First `chain SPY`: the terminal on the simulated gateway over the wire, in this process, as a
terminal of 120 x 40 draws it: the whole line, the drawing of its answer alone, and the event
loop's longest stall meanwhile (a heartbeat asks to wake every millisecond; the target is no
stall over 100 ms while the answer is drawn). Then the same answer drawn whole (piped).
    .venv/bin/python bench/terminal_line.py [rounds]
"""

import asyncio
import io
import os
import statistics
import sys
import tempfile
import time
from datetime import datetime

from loguru import logger
from support.terminal import PtyTerminal, gateway_process, in_process_terminal

PER_LINE_TARGET = 0.001
PROMPT_TARGET = 1.0
STALL_TARGET = 0.100
CLOCK = "2026-01-06T10:30"
BURST = 60
# The lines timed one by one: quick ones, a table of positions, a quote.
LINES = ("alias", "math (+ 1 2)", "positions", "quote SPY", "set")


def null_stream():
    return open(os.devnull, "w")  # noqa: SIM115  (kept open for the whole bench)


async def per_line(rounds: int) -> None:
    from velkor.cli import VUZADevovidEdi, display, terminal_log
    from velkor.cli.__main__ import Terminal
    from velkor.sim.broker import SimClock
    from velkor.sessions import EASTERN

    logger.remove()
    null = null_stream()
    terminal_log.sessionLog(lambda: null)
    clock = SimClock(datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN), frozen=True)
    host = VUZADevovidEdi.simulated(7, clock, dataDir=tempfile.mkdtemp())
    await host.addQuotes(["AAPL", "SPY"])
    await host.runop("buy", "AAPL 10 MKT")
    terminal = Terminal(host, out=io.StringIO())
    print(f"per line (in process, {rounds} alternate rounds, median)")
    for line in LINES:
        word, _, text = line.partition(" ")
        bare, through, drawing, coloured = [], [], [], []
        for _ in range(5):  # first uses fill the caches
            await host.runop(word, text)
            await terminal.runLine(line)
        for _ in range(rounds):
            start = time.perf_counter()
            result = await host.runop(word, text)
            bare.append(time.perf_counter() - start)
            labels = display.rowLabels(word, result)
            start = time.perf_counter()
            terminal.readable(result, labels)
            drawing.append(time.perf_counter() - start)
            start = time.perf_counter()
            display.readable(result, width=120, color=True, rowLabels=labels)
            coloured.append(time.perf_counter() - start)
            terminal.out.seek(0)
            terminal.out.truncate()
            start = time.perf_counter()
            await terminal.runLine(line)
            through.append(time.perf_counter() - start)
        own = statistics.median(through) - statistics.median(bare)
        drawn = statistics.median(drawing)
        verdict = "met" if own - drawn < PER_LINE_TARGET else "NOT MET"
        print(
            f"  {line:<12} command {statistics.median(bare) * 1000:7.3f} ms   "
            f"through the terminal {statistics.median(through) * 1000:7.3f} ms   "
            f"terminal's own {own * 1000:6.3f} ms, of which drawing the answer "
            f"{drawn * 1000:6.3f} ms; the rest {(own - drawn) * 1000:6.3f} ms "
            f"(target < 1 ms: {verdict}); drawn in colour at 120 columns "
            f"{statistics.median(coloured) * 1000:6.3f} ms"
        )
    host.close()


async def piped_burst(address) -> None:
    from velkor.cli import VUZADevovidEdi, display
    from velkor.cli.__main__ import Terminal
    from velkor.cli.host import gateway_clock

    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=tempfile.mkdtemp())
    host.dispatch  # noqa: B018  (the command set loaded, as the start-up loads it)
    display.warmUp()
    trips = []
    plain = gateway_clock.GatewayClock.sync

    async def counted(self, bound=None):
        trips.append(bound)
        await plain(self, bound)

    gateway_clock.GatewayClock.sync = counted
    terminal = Terminal(host, out=io.StringIO())
    await terminal.runLine("alias")  # first uses fill the caches
    trips.clear()
    print(f"piped burst over the wire (gateway in another process), {BURST} quick lines")
    for word in ("alias", "math (+ 1 2)"):
        seconds = []
        for _ in range(BURST):
            start = time.perf_counter()
            await terminal.runLine(word)
            seconds.append(time.perf_counter() - start)
        print(
            f"  {word:<14} median {statistics.median(seconds) * 1000:7.3f} ms   "
            f"longest {max(seconds) * 1000:7.3f} ms   lines that waited on the gateway "
            f"{len(trips)} of {BURST}"
        )
        trips.clear()
    await terminal.runLine("buy AAPL 1 MKT")
    trips.clear()
    start = time.perf_counter()
    await terminal.runLine("positions")
    print(
        f"  the line after an order: {(time.perf_counter() - start) * 1000:7.3f} ms, "
        f"{len(trips)} round trip(s)"
    )
    gateway_clock.GatewayClock.sync = plain
    host.exiting = True
    host.ib.disconnect()
    host.close()


def to_prompt() -> tuple[float, float]:
    """Seconds from spawning the terminal on a pseudo-terminal to its prompt, and to the answer
    of `alias` typed as soon as the prompt shows."""
    with PtyTerminal("--tick", "0", "--clock", CLOCK, "--data-dir", tempfile.mkdtemp()) as terminal:
        prompt = terminal.until(b"velkor>")
        terminal.type("alias")
        answered = terminal.until(rb"action +list")
        terminal.quit()
        return prompt, answered


async def first_chain() -> None:
    from velkor.cli import display
    from velkor.cli.__main__ import Terminal

    host, terminal, gateway = await in_process_terminal()
    out = terminal.out
    stalls = []

    async def heartbeat():
        while True:
            asked = time.perf_counter()
            await asyncio.sleep(0.001)
            stalls.append(time.perf_counter() - asked - 0.001)

    beating = asyncio.create_task(heartbeat())
    await asyncio.sleep(0.01)
    drawing = {}
    plain = Terminal.readable

    def timed(self, result, labels=None):
        start = time.perf_counter()
        text = plain(self, result, labels)
        drawing["seconds"] = time.perf_counter() - start
        drawing["result"] = result
        return text

    Terminal.readable = timed
    start = time.perf_counter()
    stalls.clear()
    await terminal.runLine("chain SPY")
    whole = time.perf_counter() - start
    worst = max(stalls)
    Terminal.readable = plain
    beating.cancel()
    shown = out.getvalue().splitlines()
    print("first chain SPY, over the wire, at a terminal of 120 x 40")
    print(f"  the whole line            {whole * 1000:8.1f} ms")
    print(f"  drawing its answer        {drawing['seconds'] * 1000:8.1f} ms (in a worker thread)")
    print(f"  lines shown               {len(shown):8d}   ({shown[-1][:60]}...)")
    verdict = "met" if worst <= STALL_TARGET else "NOT MET (the command's own work)"
    print(f"  longest loop stall        {worst * 1000:8.1f} ms   target <= 100 ms: {verdict}")
    start = time.perf_counter()
    whole_text = display.readable(drawing["result"])
    print(
        f"  piped: the whole answer   {(time.perf_counter() - start) * 1000:8.1f} ms, "
        f"{whole_text.count(chr(10)) + 1} lines"
    )
    host.exiting = True
    host.ib.disconnect()
    await gateway.stop()


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    asyncio.run(per_line(rounds))
    with gateway_process("--clock", CLOCK) as gateway:
        asyncio.run(piped_burst(gateway.address))
    best = min((to_prompt() for _ in range(3)), key=lambda pair: pair[0])
    verdict = "met" if best[0] <= PROMPT_TARGET else "NOT MET"
    print("start (pseudo-terminal, best of 3)")
    print(f"  to the prompt             {best[0] * 1000:8.1f} ms   target <= 1 s: {verdict}")
    print(f"  to the first answer       {best[1] * 1000:8.1f} ms   (alias typed at the prompt)")
    asyncio.run(first_chain())


if __name__ == "__main__":
    main()
