"""What the terminal itself costs: per line, from start to prompt, and for the first `chain SPY`.

Per line: a line run through the terminal (`Terminal.runLine`: the command's log read through the
session's one sink, the answer drawn and written, until its last byte is out), its host over the
wire to the simulated gateway in a process of its own (the client library's pacing on, as at the
terminal), median of the rounds; piped (into a buffer, the log into the null device), and at a
pseudo-terminal of 120 x 40 (answers and log lines written to it, in colour, read by a thread as
a terminal reads them). The terminal's own cost is each line's time less its command's own
(timed inside the same line) and less its wait on the gateway before the line (the settling
round trip after a line that sent requests, shown apart); target: under 1 ms; it includes
handing the output to the writer thread and waiting for it to be written. Beside it: the
processor time of it spent on the loop's thread, and the part that draws the answer (laid out
directly) beside the peer, rich laying out the same blocks, whose text is checked to be the
same. All in ms.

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
    .venv/bin/python bench/terminal_line.py [rounds] [--per-line]   (--per-line: that part only)
"""

import asyncio
import io
import os
import statistics
import tempfile
import time

from loguru import logger
from harness import arguments
from harness.terminal import Drained, PtyTerminal, gateway_process, in_process_terminal

PER_LINE_TARGET = 0.001
PROMPT_TARGET = 1.0
STALL_TARGET = 0.100
CLOCK = "2026-01-06T10:30"
BURST = 60
# The lines timed one by one: quick ones, a table of positions, a quote, a bar history.
LINES = ("alias", "math (+ 1 2)", "positions", "quote SPY", "kline SPY", "set")
# A bar history is paced by the gateway (600 requests in 10 minutes: its HISTORY_REQUESTS): its
# line runs at most this many rounds, so that every round times the bars, not a pacing refusal
# (both ways together ask 2 x (5 warming + 2 x 100) = 410 times; 200 rounds asked 810).
HISTORY_LINES = ("kline SPY",)
HISTORY_ROUNDS = 100
# How the lines' answers go out: piped, and at a pseudo-terminal of SCREEN (columns, lines).
WAYS = ("piped", "at a pseudo-terminal")
SCREEN = (120, 40)


def null_stream():
    return open(os.devnull, "w")  # noqa: SIM115  (kept open for the whole bench)


def failedAnswer(result) -> bool:
    """Whether a command's answer is a refusal or an error (its figures would time that)."""
    return isinstance(result, dict) and bool(result.get("error"))


async def per_line(rounds: int) -> None:
    with gateway_process("--clock", CLOCK) as gateway:
        await lines_over_the_wire(rounds, gateway.address)


async def lines_over_the_wire(rounds: int, address) -> None:
    from velkor.cli import VUZADevovidEdi, display, drawing, terminal_log
    from velkor.cli.display import layout, streams, words
    from velkor.cli.display.drawn import finished
    from velkor.cli.__main__ import Terminal
    from velkor.cli.terminal import running

    logger.remove()
    data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()  # as the terminal's start sets it
    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=data)
    await host.addQuotes(["AAPL", "SPY"])
    await host.runop("buy", "AAPL 10 MKT")
    plain, inner = host.runop, []
    settling, settled = running.settle, []

    async def timedSettle(host):  # the line's wait on the gateway before it runs
        start = time.perf_counter()
        try:
            return await settling(host)
        finally:
            settled.append(time.perf_counter() - start)

    running.settle = timedSettle

    async def timed(word, text=""):  # the command's own part of a line run by the terminal
        start, cpu = time.perf_counter(), time.thread_time()
        try:
            return await plain(word, text)
        finally:
            inner.append((time.perf_counter() - start, time.thread_time() - cpu))

    host.runop = timed
    for way in WAYS:
        screen = Drained.pty(*SCREEN) if way != "piped" else None
        out = screen.stream if screen else io.StringIO()
        log = screen.stream if screen else null_stream()
        sink = terminal_log.sessionLog(lambda log=log: log)
        sink.color = streams.colorWanted(log)
        if screen:  # as the terminal's start sets its sink at a terminal
            sink.width = lambda: streams.terminalWidth(log)
            sink.height = lambda: streams.terminalHeight(log)
        terminal = Terminal(host, out=out, interactive=screen is not None)
        width, color = streams.terminalWidth(out), streams.colorWanted(out)
        print(
            f"per line, {way} (over the wire, {rounds} alternate rounds, median; the peer: rich "
            f"laying out the same blocks{' in colour' if color else ''})"
        )
        print(
            f"  {'line':<13}{'command':>9}{'settle':>8}{'own':>8}{'on loop':>9}{'drawing':>9}"
            f"{'rich':>9}{'rich/drawing':>14}  own < 1 ms"
        )
        missed, refused = [], []
        for line in LINES:
            word, _, text = line.partition(" ")
            commands, waits, own, onLoop, direct, peer = [], [], [], [], [], []
            for _ in range(5):  # first uses fill the caches
                await terminal.runLine(line)
            await terminal_log.OUTPUT.drained()
            failed, timed = 0, min(rounds, HISTORY_ROUNDS) if line in HISTORY_LINES else rounds
            if timed < rounds:
                refused.append(f"{line}: {timed} rounds, the gateway pacing bar histories")
            for _ in range(timed):
                result = await plain(word, text)
                if failedAnswer(result):  # a refusal is a failed round, never a figure
                    failed += 1
                    continue
                labels = words.rowLabels(word, result)
                start = time.perf_counter()
                shown = terminal.readable(result, labels)
                direct.append(time.perf_counter() - start)
                start = time.perf_counter()
                block = layout.Layout(rowLabels=labels, wrapNumbers=width is not None).block(result)
                laid = finished(drawing.richLines(block, width or display.UNBOUNDED, color))
                peer.append(time.perf_counter() - start)
                if not (isinstance(result, dict) and "error" in result):
                    assert shown == laid, f"{line}: the direct layout differs from rich's"
                if screen is None:
                    out.seek(0)
                    out.truncate()
                start, cpu = time.perf_counter(), time.thread_time()
                await terminal.runLine(line)
                await terminal_log.OUTPUT.drained()
                through, cpu = time.perf_counter() - start, time.thread_time() - cpu
                commands.append(inner[-1][0])
                waits.append(settled[-1])
                own.append(through - inner[-1][0] - settled[-1])
                onLoop.append(cpu - inner[-1][1])
            if failed:
                refused.append(f"{line}: FAILED {failed} round(s), an error answered (not timed)")
            if not own:
                print(f"  {line:<13}{'every round failed':>30}")
                continue
            mine, loop, drawn, rich = (statistics.median(t) for t in (own, onLoop, direct, peer))
            met = mine < PER_LINE_TARGET
            print(
                f"  {line:<13}{statistics.median(commands) * 1e3:>9.3f}"
                f"{statistics.median(waits) * 1e3:>8.3f}{mine * 1e3:>8.3f}"
                f"{loop * 1e3:>9.3f}{drawn * 1e3:>9.3f}{rich * 1e3:>9.3f}{rich / drawn:>14.1f}  "
                f"{'met' if met else 'NOT MET'}"
            )
            if not met:
                missed.append(f"{line}: the terminal's own {mine * 1e3:.3f} ms")
        for text in missed:
            print(f"  {way}: target own < 1 ms NOT MET by {text}")
        for text in refused:
            print(f"  {way}: {text}")
        if screen:
            screen.close()
    running.settle = settling
    host.close()
    host.exiting = True
    host.ib.disconnect()


async def piped_burst(address) -> None:
    from velkor.cli import VUZADevovidEdi
    from velkor.cli.display import exact
    from velkor.cli.__main__ import Terminal
    from velkor.cli.host import gateway_clock

    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=tempfile.mkdtemp())
    host.dispatch  # noqa: B018  (the command set loaded, as the start-up loads it)
    exact.warmUp()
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
    from velkor.cli.display import drawn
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
    drawing = {"seconds": 0.0}
    plain = Terminal.draw

    def timed(self, result, *args, **options):
        start = time.perf_counter()
        shown = plain(self, result, *args, **options)
        drawing["seconds"] += time.perf_counter() - start
        drawing["result"] = result
        return shown

    Terminal.draw = timed
    start = time.perf_counter()
    stalls.clear()
    await terminal.runLine("chain SPY")
    whole = time.perf_counter() - start
    worst = max(stalls)
    Terminal.draw = plain
    beating.cancel()
    shown = out.getvalue().splitlines()
    print("first chain SPY, over the wire, at a terminal of 120 x 40")
    print(f"  the whole line            {whole * 1000:8.1f} ms")
    print(f"  drawing its answer        {drawing['seconds'] * 1000:8.1f} ms (off the loop)")
    print(f"  lines shown               {len(shown):8d}   ({shown[-1][:60]}...)")
    verdict = "met" if worst <= STALL_TARGET else "NOT MET (the command's own work)"
    print(f"  longest loop stall        {worst * 1000:8.1f} ms   target <= 100 ms: {verdict}")
    start = time.perf_counter()
    whole_text = drawn.readable(drawing["result"])
    print(
        f"  piped: the whole answer   {(time.perf_counter() - start) * 1000:8.1f} ms, "
        f"{whole_text.count(chr(10)) + 1} lines"
    )
    host.exiting = True
    host.ib.disconnect()
    await gateway.stop()


def main() -> None:
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "rounds", nargs="?", type=arguments.count, default=200, help="rounds of the lines timed"
    )
    parser.add_argument("--per-line", action="store_true", help="the per-line figures only")
    args = parser.parse_args()
    asyncio.run(per_line(args.rounds))
    if args.per_line:
        return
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
