"""The event loop's longest stall while every command word answers the hostile inputs of
tests/support/hostile.py (a 100,000-character word, 20-digit and 1e999999 numbers, 50,000 nested
brackets or quotes, a million words, and each command's own hostile lines), on the simulated
broker's in-process face (the commands' own work on the loop, which a broker over the wire would
only add waits to; not the terminal over the wire), one loop as the terminal runs them, log lines
formatted (into the null device).

Before the sweep, the first uses that fill the host's caches run once and are shown apart (the
simulated broker answers a chain's contract details in one synchronous piece, where a gateway
answers over the network; the exchange calendar computes its holidays once; the calculator
builds its grammar once; an index's first quote works out a year of sessions for its average
volume), and what they built leaves the collector's full passes, as the terminal's start does:
the sweep then measures what the hostile lines themselves cost.

A heartbeat task asks to wake every millisecond; a stall is how much later than asked it woke,
that is how long one piece of work held the loop while quotes, the gateway's clients and
scheduled tasks waited. Commands' own waits last one loop turn each (quote's ten checks would
otherwise take 13.3 s a word), so only work is measured. Printed: the longest stall overall,
the longest lines, and the time of the whole sweep.

Then the longest stall while one large table of legitimate work is printed (a bar history of
the most bars one request returns, as `quentaro` prints it), rendered on the loop as printFrame
does and in a worker thread as the commands with large tables do, the two texts checked equal.

Then the terminal's own steps (writing log lines, drawing and printing an answer) for answers and
log records of growing size: a terminal in this process, its host over the wire to the simulated
gateway in a process of its own, runs a line whose stand-in command costs nothing and answers a
bar history of N rows (drawn as a table), or logs one as a table (the text printFrame makes) and
answers nothing. Each runs piped (a pipe read as fast as it comes, and one
read at 1 MB/s, as by a slow consumer) and at a pseudo-terminal of 80 x 40; printed: the line's
time until its last byte was written and the loop's longest stall meanwhile (target: 100 ms
whatever the size). printFrame's own time for the same tables (pandas rendering them, on the loop
as it runs) is printed apart. Last, real lines of long work through the same terminal over the
wire, piped and at the pseudo-terminal: `quentaro SPY 1000` and `quentaro SPY 9999` (27 years
of daily bars), the command's own work on the loop included.

With --unbounded the bounds of the terminal's settings (the dispatcher's words and characters
per line, the brace expansion, the calculator, fast's plan) are lifted, to show what they
prevent; the sizes are cut to a twentieth, since the full ones then run for many minutes. Even
so a few run for minutes: the sweep then runs in a process of its own, a line is cut off after
UNBOUNDED_LINE seconds, a command word still running after UNBOUNDED_WORD (held in native code,
where no time-out on the loop reaches) is killed with its process, and both are listed.
    .venv/bin/python bench/loop_stall.py [--unbounded] [--host]   (--host: the terminal's steps only)
"""

import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from datetime import datetime
from pathlib import Path

from harness import arguments, bounded
from loguru import logger

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from support import hostile  # noqa: E402

from velkor.cli import VUZADevovidEdi  # noqa: E402
from velkor.sim.broker import SimClock  # noqa: E402
from velkor.sim.market import EASTERN  # noqa: E402

MARKET_TIME = datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN)
BEAT = 0.001
SHOWN = 12
TABLE_ROWS = 20_000  # the most bars one history request returns
TABLE_ROUNDS = 3
# First uses that fill caches: (word, argument text).
# The first quote of an index works out its average volume over the sessions of the year before
# (the exchange calendar of that year, once): the simulated broker's work, which the in-process
# face does on this loop (a gateway does it in its own process). Left in the sweep, it was
# counted as the stall of `reporter`'s first line, which quotes I:VIX before anything else.
WARM_UP = [
    ("chain", "SPY"),
    ("chain", "SPX"),
    ("calendar", ""),
    ("math", "(+ 1 2)"),
    ("quote", "I:VIX"),
]

# With them lifted, a line is cut off after this many seconds (some would run for hours), and
# a command word's lines, held in native code where that cannot reach, after UNBOUNDED_WORD.
UNBOUNDED_LINE = 10.0
UNBOUNDED_WORD = 60.0
CUT_OFF: list[str] = []  # the lines and words that were
# The settings --unbounded lifts: (module, attribute).
BOUNDS = [
    ("velkor.cmds.dispatch", "MAX_ARGUMENT_LENGTH"),
    ("velkor.cmds.dispatch", "MAX_ARGUMENT_WORDS"),
    ("halvix.expand", "MAX_DEPTH"),
    ("velkor.cmds.utilities.expand", "MAX_COMBINATIONS"),
    ("velkor.cmds.utilities.expand", "MAX_TEXT_LENGTH"),
    ("velkor.calc", "MAX_EXPRESSION_LENGTH"),
    ("velkor.cmds.orders.fast", "FAST_MAX_PLAN_PASSES"),
]


def offline_services():
    """No outside service is reached: the market-data service refuses at once."""
    import yfinance

    class Offline:
        def __init__(self, *args, **kwargs):
            raise ConnectionError("no outside service in this bench")

    yfinance.Ticker = Offline
    os.environ.pop("VELKOR_EDGAR_EMAIL", None)
    os.environ.pop("TRADIER_KEY", None)


def lift_bounds():
    import importlib

    for module, name in BOUNDS:
        setattr(importlib.import_module(module), name, 10**12)


def shrunk(text: str) -> str:
    return text[: max(len(text) // 20, 1)]


class Heartbeat:
    """The longest time the loop held a wake-up asked for every BEAT seconds."""

    def __init__(self, sleep):
        self.sleep = sleep
        self.longest = 0.0
        self.running = True

    async def beat(self):
        loop = asyncio.get_running_loop()
        while self.running:
            asked = loop.time() + BEAT
            await self.sleep(BEAT)
            self.longest = max(self.longest, loop.time() - asked)


async def stall_of(work, sleep, what: str = "the work measured") -> float:
    """The longest stall of the loop while the awaitable `work` runs (within the bound)."""
    heart = Heartbeat(sleep)
    beating = asyncio.ensure_future(heart.beat())
    await sleep(0)
    bound = asyncio.timeout(bounded.WAIT)
    try:
        async with bound:
            await work
    except Exception:  # a command's own refusal; the stall is what is measured
        pass
    heart.running = False
    await beating
    if bound.expired():
        raise bounded.Overran(what, bounded.WAIT)
    return heart.longest


async def cut_off(work, label: str) -> None:
    """`work`, cancelled after UNBOUNDED_LINE seconds and noted in CUT_OFF."""
    bound = asyncio.timeout(UNBOUNDED_LINE)
    try:
        async with bound:
            await work
    except TimeoutError:
        if not bound.expired():
            raise
        CUT_OFF.append(label)


async def measured(host, word: str, text: str, sleep, unbounded: bool = False) -> float:
    """The longest stall of the loop while `word text` runs; with the bounds lifted, a line is
    cut off after UNBOUNDED_LINE seconds (where a bound would have refused it at once)."""
    label = f"{word} {text[:30]!r}" + ("..." if len(text) > 30 else "")
    work = host.runop(word, text)
    if unbounded:
        work = cut_off(work, label)
    return await stall_of(work, sleep, f"the line {label}")


def bar_table(rows: int):
    """A bar history with quentaro's derived columns: 29 columns of prices and figures."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    close = 600 * np.exp(np.cumsum(rng.normal(0, 0.001, rows)))
    table = {"date": pd.date_range("2026-01-06 09:30", periods=rows, freq="min")}
    for i in range(28):
        table[f"column_{i}"] = (close * (1 + rng.normal(0, 0.01, rows))).round(2)
    return pd.DataFrame(table)


async def table_stalls() -> dict[str, float]:
    """The longest stall while the bar table prints, each way (alternate rounds)."""
    from halvix import frame

    table = bar_table(TABLE_ROWS)

    async def on_the_loop():
        frame.printFrame(table)

    async def in_a_worker():
        await frame._printFrameInWorker(logger, table)

    ways = {"on the loop (printFrame)": on_the_loop, "in a worker thread": in_a_worker}
    stalls = dict.fromkeys(ways, 0.0)
    texts = {}
    for _ in range(TABLE_ROUNDS):
        for way, printing in ways.items():
            kept = texts[way] = []
            sink = logger.add(
                lambda message, kept=kept: kept.append(message.record["message"]), level="TRACE"
            )
            stalls[way] = max(stalls[way], await stall_of(printing(), asyncio.sleep))
            logger.remove(sink)
    first, second = texts.values()
    assert first == second and len(first) == 2, "the two ways printed different tables"
    return stalls


HOST_SIZES = (200, 2_000, 20_000)
HOST_TARGET = 0.100
SLOW_READER = 1_000_000  # bytes a second


class StandIns:
    """Command words standing where the host's `Dispatch` goes: `answer` answers the bar history
    of the size asked, `logs` logs its table as printFrame does and answers nothing."""

    def __init__(self):
        from types import SimpleNamespace

        self.d = SimpleNamespace(
            fullOps={"answer", "logs"}, totalOps=set(), help=lambda w=None: None
        )
        self.records, self.tables = {}, {}

    def knows(self, word) -> bool:
        """Whether `word` names one of these (the dispatcher's question)."""
        return word in self.d.fullOps or word in self.d.totalOps

    def prepare(self, rows: int) -> None:
        from halvix import frame

        bars = bar_table(rows).iloc[:, :8]
        self.records[rows] = bars.assign(date=bars["date"].astype(str)).to_dict("records")
        made = []  # the table's text as printFrame logs it, at 80 columns
        sink = logger.add(lambda m: made.append(m.record["message"]), level="FRAME")
        columns = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "80"
        try:
            frame.printFrame(bars)
        finally:
            logger.remove(sink)
            if columns is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = columns
        self.tables[rows] = made[-1]

    async def runop(self, word, text="", state=None):
        rows = int(text)
        if word == "answer":
            return self.records[rows]
        logger.info("History :: Row count: {}", rows)
        logger.log("FRAME", self.tables[rows])
        return None


async def host_line(host, stream, interactive: bool, line: str) -> tuple[float, float]:
    """(seconds until the line's last byte is written, the loop's longest stall meanwhile) of
    `line` run by a terminal writing its answers and its log to `stream`."""
    from velkor.cli import terminal_log
    from velkor.cli.display import streams
    from velkor.cli.__main__ import Terminal

    sink = terminal_log.sessionLog(lambda: stream)
    # as the terminal's start sets its sink at a terminal
    sink.width = (lambda: streams.terminalWidth(stream)) if interactive else None
    sink.height = (lambda: streams.terminalHeight(stream)) if interactive else None
    sink.color = streams.colorWanted(stream)
    terminal = Terminal(host, out=stream, interactive=interactive)
    output = getattr(terminal_log, "OUTPUT", None)  # what the terminal wrote, written
    drained = output.drained if output is not None else None

    async def run():
        await terminal.runLine(line)
        if drained is not None:
            await drained()

    start = time.perf_counter()
    failure = []

    async def checked():
        try:
            await run()
        except Exception as error:  # the terminal's own steps must not fail: say so
            failure.append(error)

    stall = await stall_of(checked(), asyncio.sleep)
    assert not failure, f"{line} failed: {failure[0]!r}"
    return time.perf_counter() - start, stall


async def host_side() -> tuple[list, dict, list]:
    from harness.terminal import gateway_process

    with gateway_process("--clock", "2026-01-06T10:30") as gateway:
        table, printed = await host_steps(gateway.address)
        return table, printed, await wire_lines(gateway.address)


# Real lines of long work, run by the terminal over the wire (the history's answer read from the
# gateway in slices, the command's own work on the loop): a bar history of about four years and
# of the 27 the simulated market holds.
WIRE_LINES = ("quentaro SPY 1000", "quentaro SPY 9999")


async def wire_lines(address) -> list:
    """(line, way, seconds, longest stall, bytes) of each of WIRE_LINES run by a terminal whose
    host reaches the gateway at `address` over the wire, piped and at a pseudo-terminal."""
    from harness.terminal import Drained

    from velkor.cli import __main__ as terminal_main

    table = []
    with tempfile.TemporaryDirectory() as data:
        host = await VUZADevovidEdi.gateway(*address, clientId=2, dataDir=data)
        # What the terminal's start loads before the first line (the command set, the host's
        # cache, the printer): without it the first line timed the cache's opening (about 60 ms).
        terminal_main.loadWhatCommandsNeed(host)
        ways = {
            "piped": lambda: (Drained.pipe(), False),
            "pseudo-terminal 80x40": lambda: (Drained.pty(80, 40), True),
        }
        for line in WIRE_LINES:
            for way, make in ways.items():
                drain, interactive = make()
                took, stall = await host_line(host, drain.stream, interactive, line)
                drain.close()
                table.append((line, way, took, stall, drain.received))
        host.close()
        host.exiting = True
        host.ib.disconnect()
    return table


async def host_steps(address) -> tuple[list, dict]:
    from harness.terminal import Drained

    from halvix import frame

    frame.setupLogger()
    logger.remove()
    commands = StandIns()
    for rows in HOST_SIZES:
        commands.prepare(rows)
    # As the terminal does once it has started: what is built so far leaves the collector's
    # full passes (the tables made up front would otherwise be walked by each).
    gc.freeze()
    with tempfile.TemporaryDirectory() as data:
        host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=data)
        host._dispatch = commands
        ways = {
            "piped": lambda: (Drained.pipe(), False),
            "piped, slow reader": lambda: (Drained.pipe(SLOW_READER), False),
            "pseudo-terminal 80x40": lambda: (Drained.pty(80, 40), True),
        }
        table = []
        for rows in HOST_SIZES:
            for word in ("answer", "logs"):
                for way, make in ways.items():
                    drain, interactive = make()
                    took, stall = await host_line(host, drain.stream, interactive, f"{word} {rows}")
                    drain.close()
                    table.append((rows, word, way, took, stall, drain.received))
        printed = {}
        logger.remove()
        logger.add(open(os.devnull, "w"), level="DEBUG")
        for rows in HOST_SIZES:
            bars = bar_table(rows).iloc[:, :8]
            start = time.perf_counter()
            frame.printFrame(bars)
            printed[rows] = time.perf_counter() - start
        host.close()
        host.exiting = True
        host.ib.disconnect()
    return table, printed


def show_host_side() -> None:
    table, printed, wire = asyncio.run(host_side())
    print("\nthe terminal's own steps (stand-in commands that cost nothing):")
    print(
        f"{'rows':>7}  {'line':<7} {'way':<22} {'line ms':>9} {'stall ms':>9} {'bytes':>10}  target"
    )
    for rows, word, way, took, stall, received in table:
        verdict = "met" if stall <= HOST_TARGET else "NOT MET"
        print(
            f"{rows:>7,}  {word:<7} {way:<22} {took * 1e3:>9.1f} {stall * 1e3:>9.1f} "
            f"{received:>10,}  {verdict}"
        )
    print("\nprintFrame's own time (pandas rendering the table on the loop, as it runs):")
    for rows, seconds in printed.items():
        print(f"{rows:>7,} rows  {seconds * 1e3:>9.1f} ms")
    print("\nreal lines over the wire (the command's own work included):")
    print(f"{'line':<18} {'way':<22} {'line ms':>9} {'stall ms':>9} {'bytes':>10}  target")
    for line, way, took, stall, received in wire:
        verdict = "met" if stall <= HOST_TARGET else "NOT MET"
        print(
            f"{line:<18} {way:<22} {took * 1e3:>9.1f} {stall * 1e3:>9.1f} {received:>10,}  {verdict}"
        )


async def sweep(unbounded: bool, start: int = 0, each=None) -> tuple[list, list]:
    """(first uses, stalls) of the command words from the `start`-th on; `each` is told of the
    first uses and of each word as it begins and ends."""
    real_sleep = asyncio.sleep

    async def one_turn(seconds, result=None):
        return await real_sleep(0, result)

    stalls = []
    with tempfile.TemporaryDirectory() as data:
        os.environ["VELKOR_DATA_DIR"] = data
        home = Path(data) / "home"
        home.mkdir()
        os.environ["HOME"] = str(home)
        host = VUZADevovidEdi.simulated(
            7, SimClock(MARKET_TIME, frozen=True), dataDir=Path(data) / "data"
        )
        previous_cwd = os.getcwd()
        os.chdir(
            data
        )  # files a command writes beside it (strike lists) stay in the temporary folder
        try:
            await host.runop("alias", "")  # the command set is loaded before anything is measured
            first_uses = [(await measured(host, w, t, real_sleep), w, t) for w, t in WARM_UP]
            tell = each or (lambda **report: None)
            tell(step="first", uses=first_uses)
            # As the terminal does once it has started: what the start built leaves the
            # collector's full passes, which otherwise walked all of it inside whichever line
            # had piled up enough new objects (chain's nested parentheses, 165 ms of it).
            gc.collect()
            gc.freeze()
            if unbounded:
                lift_bounds()
            import velkor.cmds

            words = sorted({word for table in velkor.cmds.OP_MAP.values() for word in table})
            asyncio.sleep = one_turn
            for index in range(start, len(words)):
                word, mine = words[index], []
                tell(step="begin", index=index, word=word, words=len(words))
                for what, text in hostile.lines_for(word):
                    line = shrunk(text) if unbounded else text
                    mine.append(
                        (await measured(host, word, line, real_sleep, unbounded), word, what)
                    )
                stalls += mine
                tell(step="done", stalls=mine, cut=CUT_OFF[:])
                CUT_OFF.clear()
        finally:
            asyncio.sleep = real_sleep
            gc.unfreeze()
            os.chdir(previous_cwd)
            host.close()
    return first_uses, stalls


def unbounded_sweep() -> tuple[list, list]:
    """The sweep with the bounds lifted, in a process of its own that reports each word as it
    ends. A word still running after UNBOUNDED_WORD seconds (a line held in native code, which
    no time-out on the loop reaches) has its process killed and is noted; a new process goes on
    from the next word."""
    first_uses, stalls, start = None, [], 0
    word, index, count, began = None, 0, 0, 0.0
    while True:
        command = [sys.executable, __file__, "--unbounded", "--from-word", str(start)]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        with bounded.kept(process, "the sweep's process") as child:
            word = None
            while True:
                what = f"the lines of {word}" if word else "the sweep's start"
                try:
                    line = bounded.readline(child, what, limit=UNBOUNDED_WORD if word else None)
                except bounded.Overran:
                    if word is None:
                        raise
                    CUT_OFF.append(f"{word}: its process killed after {UNBOUNDED_WORD:g} s")
                    print(f"  {index + 1}/{count} {word}: killed", file=sys.stderr, flush=True)
                    start = index + 1
                    break
                if not line:
                    raise bounded.Failed("the sweep's process", bounded.wait(child, what))
                report = json.loads(line)
                if report["step"] == "first":
                    first_uses = first_uses or report["uses"]
                elif report["step"] == "begin":
                    word, index, count = report["word"], report["index"], report["words"]
                    began = time.perf_counter()
                elif report["step"] == "done":
                    stalls += report["stalls"]
                    CUT_OFF.extend(report["cut"])
                    took = time.perf_counter() - began
                    print(
                        f"  {index + 1}/{count} {word}: {took:.1f} s", file=sys.stderr, flush=True
                    )
                    word = None
                else:
                    return first_uses, stalls


def main():
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--unbounded",
        action="store_true",
        help="lift the bounds of the terminal's settings, the sizes cut to a twentieth",
    )
    parser.add_argument("--host", action="store_true", help="the terminal's steps only")
    parser.add_argument("--from-word", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    unbounded = args.unbounded
    if args.host:
        show_host_side()
        return
    logger.remove()
    logger.add(open(os.devnull, "w"), level="DEBUG")  # formatted as at the terminal, shown nowhere
    offline_services()
    if args.from_word is not None:  # one process of the sweep with the bounds lifted

        def tell(**report):
            print(json.dumps(report), flush=True)

        asyncio.run(sweep(True, args.from_word, tell))
        tell(step="end")
        return
    start = time.perf_counter()
    if unbounded:
        first_uses, stalls = unbounded_sweep()
    else:
        first_uses, stalls = asyncio.run(sweep(False))
    took = time.perf_counter() - start
    print("first uses, before the sweep:")
    for stall, word, text in first_uses:
        print(f"{stall * 1e3:>9.1f} ms  {word} {text}")
    stalls.sort(reverse=True)
    words = len({word for _, word, _ in stalls})
    print(
        f"{len(stalls)} hostile lines over {words} command words"
        f"{' (bounds lifted, sizes / 20)' if unbounded else ''} in {took:.1f} s"
    )
    print(
        f"longest stall of the loop: {stalls[0][0] * 1e3:.1f} ms ({stalls[0][1]}: {stalls[0][2]})"
    )
    if CUT_OFF:
        print(f"cut off (a line after {UNBOUNDED_LINE:g} s, a word after {UNBOUNDED_WORD:g} s):")
        for label in CUT_OFF:
            print(f"  {label}")
    print(f"\n{'stall ms':>9}  line")
    for stall, word, what in stalls[:SHOWN]:
        print(f"{stall * 1e3:>9.1f}  {word}: {what}")

    print(
        f"\nprinting a bar history of {TABLE_ROWS:,} rows, longest stall of {TABLE_ROUNDS} rounds:"
    )
    table = asyncio.run(table_stalls())
    for way, stall in table.items():
        print(f"{stall * 1e3:>9.1f} ms  {way}")
    loop, worker = table.values()
    print(f"ratio: the worker's stall is {worker / loop:.3f} of the loop's")
    show_host_side()


if __name__ == "__main__":
    main()
