"""The lines of a large account at the terminal: how long each holds the loop, beside plain peers.

The gateway runs alone in a process of its own (a still market at a fixed clock inside trading
hours), its account holding N SPY option positions (each quoted on both sides) and W working
orders of the terminal's client (buys of one AAPL and one MSFT in turn, far below the market); the
terminal's quote table holds Q quotes of other options (none held). The terminal's own host
(`VUZADevovidEdi.gateway`, the client library's pacing on) runs lines as the terminal runs them
(`Terminal.runLine`, the answer drawn), after what the terminal's start does before the first
line (the command set loaded, what was built frozen out of the collector's passes): the first
`positions`, a later one, `orders`, `cancel AAPL*`, `orders` again and `evict *` (a close of
every position, the other half of the orders still working). For each line: its time, and the
loop's longest hold while it runs (a task asking to wake every millisecond: how much later than
asked it woke), beside the idle loop's in the same run. Peers in the same run:

- the first `positions` against a plain client of the library (its own defaults) asking for the
  account's positions (`reqPositionsAsync`) and building, sorting and printing their table with
  pandas, timed to the printed text (target: within FIRST_TARGET);
- each table line against pandas building, sorting and printing the same table (the cells the
  terminal printed, as a frame of objects, sorted as the command sorts): its text checked equal
  to the terminal's.

Target for every line: no hold beyond HOLD_TARGET past the idle loop's. Beside each line, the
collector's passes while it ran (young and full: how many, the longest, its CPU), and after the
lines the one pass that walks the frozen objects too (`startup.Collector.review`, made at an idle
moment once the collector's full passes have found REVIEW_EVIDENCE objects in cycles and the
memory has grown by REVIEW_GROWTH): how many came during the lines, what the memory grew by and
what the full passes found in cycles, and one's hold.

    scripts/bench large_account [--sizes 10,1000,3000] [--orders 1000] [--quotes 1000]
"""

from __future__ import annotations

import asyncio
import io
import os
import sys
import tempfile
import time
from datetime import datetime

from harness import arguments, bounded
from harness.gateway import served
from harness.quotes import ADD_CHUNK, option_symbols, spy_options

CLOCK = datetime(2026, 1, 6, 10, 30)
HOLD_TARGET = 0.100  # a line's longest hold past the idle loop's
FIRST_TARGET = 3.0  # the first positions against the plain client's request and table
BEAT = 0.001


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


async def two_sided(model, count: int) -> list:
    """`count` SPY options of `model` quoted on both sides (an option bid at nothing cannot be
    evicted: the line would be refused whole), nearest expirations and strikes first."""
    market = model.market
    listed = spy_options(
        model, sum(2 * len(market.strikesOf("SPY", e)) for e in market.chainOf("SPY")[0])
    )
    found = []
    for ticker in await model.reqTickersAsync(*listed):
        if ticker.bid > 0 and ticker.ask > 0:
            found.append(ticker.contract)
            if len(found) == count:
                return found
    raise SystemExit(f"the chain lists fewer than {count} options quoted on both sides")


async def serve(count: int, orders: int, quotes: int) -> None:
    """The gateway, its account holding `count` option positions and `orders` working orders of
    client 1, with a quote line for each of `quotes` other options besides its 100; prints its
    port, serves until killed."""
    import gc

    from ib_async import LimitOrder
    from loguru import logger

    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock
    from velkor.sim.gateway import SimGateway, market_data, rate

    logger.remove()
    # The other quotes start unpaced (`quote_others`); the lines measured go at the client
    # library's pace, which never meets the gateway's bound. They take lines of their own: the
    # account's positions find the 100 lines they always found.
    rate.MAX_MESSAGES_PER_SECOND = 0
    market_data.MAX_MARKET_DATA_LINES += quotes
    clock = SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=True)
    model = SimBroker(7, clock, clientId=0, cash=1e10)
    for k, option in enumerate(await two_sided(model, count)):
        model.setPosition(option, 1 if k % 3 else -1, 100.0)
    for k in range(orders):
        stock = model.market.underlying("STK", "AAPL" if k % 2 else "MSFT").contract
        model.addTrade(stock, LimitOrder("BUY", 1, 50 + k % 40, clientId=1))
    gateway = SimGateway(model=model)
    gc.collect()
    gc.freeze()  # as the gateway's own process does
    _, port = await gateway.start("127.0.0.1", 0)
    print(port, flush=True)
    await asyncio.Event().wait()


class Passes:
    """The collector's passes while a line runs: [count, longest seconds, longest CPU seconds]
    of the young ones (generations 0 and 1) and of the full ones (generation 2)."""

    def __init__(self):
        self.young, self.full, self._began = [0, 0.0, 0.0], [0, 0.0, 0.0], (0.0, 0.0)

    def __call__(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._began = (time.perf_counter(), time.thread_time())
            return
        seen = self.full if info["generation"] == 2 else self.young
        seen[0] += 1
        seen[1] = max(seen[1], time.perf_counter() - self._began[0])
        seen[2] = max(seen[2], time.thread_time() - self._began[1])


class Heartbeat:
    def __init__(self):
        self.longest, self.running = 0.0, True

    async def beat(self):
        loop = asyncio.get_running_loop()
        while self.running:
            asked = loop.time() + BEAT
            await asyncio.sleep(BEAT)
            self.longest = max(self.longest, loop.time() - asked)


async def held(work, passes: Passes | None = None) -> tuple[float, float]:
    """(seconds `work` took, the loop's longest hold meanwhile); the collector's passes
    meanwhile are counted in `passes`."""
    import gc

    heart = Heartbeat()
    beating = asyncio.ensure_future(heart.beat())
    await asyncio.sleep(0)
    if passes is not None:
        gc.callbacks.insert(0, passes)
    start = time.perf_counter()
    try:
        await bounded.within(work, "the line")
    finally:
        if passes is not None:
            gc.callbacks.remove(passes)
    took = time.perf_counter() - start
    heart.running = False
    await beating
    return took, heart.longest


def pandas_table(labels, columns, cells, keys) -> tuple[float, str]:
    """pandas building, sorting (by `keys`, missing last, stably) and printing the table of
    `cells`: (seconds, its text)."""
    import pandas as pd

    start = time.perf_counter()
    rows, total = cells[:-1], cells[-1]
    frame = pd.DataFrame(rows, columns=columns, index=labels[:-1], dtype=object)
    present = [k for k in keys if k in frame.columns]
    order = frame.replace("", float("nan")).sort_values(present, na_position="last", kind="stable")
    frame = frame.loc[order.index]
    frame.loc[labels[-1]] = total
    frame = frame.astype(object)
    frame = frame.where(frame.notna(), "")  # a cell without a value prints as nothing
    with pd.option_context(
        "display.max_rows", None, "display.max_columns", None, "display.width", 120,
        "display.max_colwidth", None,
    ):  # fmt: skip
        text = str(frame)
    return time.perf_counter() - start, text


async def plain_positions(port: int) -> float:
    """A plain client's positions request and their table, built, sorted and printed by pandas."""
    import pandas as pd
    from ib_async import IB

    ib = IB()
    await bounded.within(ib.connectAsync("127.0.0.1", port, clientId=7), "the plain connect")
    try:
        start = time.perf_counter()
        positions = await bounded.within(ib.reqPositionsAsync(), "the plain client's positions")
        rows = [
            {
                "type": p.contract.secType,
                "sym": p.contract.symbol,
                "conId": p.contract.conId,
                "PC": p.contract.right,
                "date": p.contract.lastTradeDateOrContractMonth,
                "strike": p.contract.strike,
                "position": p.position,
                "averageCost": p.avgCost,
            }
            for p in positions
        ]
        frame = pd.DataFrame(rows).sort_values(["date", "sym", "PC", "strike"], kind="stable")
        with pd.option_context("display.max_rows", None, "display.width", 120):
            str(frame)
        return time.perf_counter() - start
    finally:
        ib.disconnect()


async def until(condition, what: str) -> None:
    deadline = time.monotonic() + bounded.WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise bounded.Overran(what, bounded.WAIT)
        await asyncio.sleep(0.05)


def frames(sink: list) -> list[str]:
    return [text.removeprefix("\n") for text in sink]


async def quote_others(host, count: int) -> None:
    """`count` quotes of options no position holds (none of SPY's) in the host's table, started
    unpaced (thousands at the library's pace would take minutes)."""
    from velkor.cli.host import lines

    symbols = [s for s in option_symbols(count + 20_000) if not s.startswith("SPY")][:count]
    lines.MARKET_DATA_LINES += count  # as the gateway's (`serve`)
    pacing, host._broker.client.MaxRequests = host._broker.client.MaxRequests, 0
    try:
        for start in range(0, len(symbols), ADD_CHUNK):
            chunk = symbols[start : start + ADD_CHUNK]
            await bounded.within(host.addQuotes(chunk), f"the start of {len(chunk)} quotes")
    finally:
        host._broker.client.MaxRequests = pacing
    assert len(host.quoteState) == count, f"{len(host.quoteState)} quoted of {count}"


async def one_size(port: int, count: int, orders: int, quotes: int = 0) -> dict:
    from loguru import logger

    import gc

    from velkor.cli import VUZADevovidEdi, startup
    from velkor.cli.__main__ import Terminal, loadWhatCommandsNeed
    from velkor.cmds.portfolio.positions import IOpPositions  # noqa: F401  (loaded before timing)
    from velkor.ordergate import CLOSE_REF

    data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()
    host = await bounded.within(
        VUZADevovidEdi.gateway("127.0.0.1", port, clientId=1, dataDir=data), "the connect"
    )
    printed: list[str] = []
    logger.add(
        lambda m: printed.append(m.record["message"]),
        level="FRAME",
        filter=lambda r: r["level"].name == "FRAME",
    )
    try:
        # What the terminal's start loads before the first line (the command set, the cache, the
        # printer).
        loadWhatCommandsNeed(host)
        terminal = Terminal(host, out=io.StringIO())
        await until(lambda: len(host.ib.openTrades()) >= orders, "the working orders")
        await quote_others(host, quotes)
        # As the terminal's start ends: what it built and loaded leaves the collector's passes.
        gc.freeze()
        collector = startup.freezeSurvivors(startup.paceIdle(host))
        reviewed = collector.reviews  # the policy lasts the process: one size's reviews apart
        _, idle = await held(asyncio.sleep(1.0))
        plain = await plain_positions(port)
        got = {"idle": idle, "plain positions": plain, "lines": {}, "peers": {}, "passes": {}}
        keys = {
            "positions": ["date", "sym", "PC", "strike"],
            "orders": ["date", "sym", "strike", "qty", "action"],
        }
        for name, line in [
            ("positions (the first)", "positions"),
            ("positions", "positions"),
            ("orders", "orders"),
            ("cancel AAPL*", "cancel AAPL*"),
            ("orders after the cancel", "orders"),
            ("evict *", "evict *"),
        ]:
            if line.startswith("evict"):
                # the cancels answered first: behind them in the client library's pace, the
                # eviction's list of the working orders would wait their 11 s
                await until(
                    lambda: len(host.ib.openTrades()) <= orders - orders // 2, "the cancels"
                )
            printed.clear()
            answers = []
            plain_runop = host.runop

            async def runop(word, text="", plain_runop=plain_runop):
                answers.append(answer := await plain_runop(word, text))
                return answer

            host.runop = runop
            got["passes"][name] = passes = Passes()
            got["lines"][name] = await held(terminal.runLine(line), passes)
            host.runop = plain_runop
            answer = answers[-1] if answers else None
            if line.startswith("evict"):  # its closes, as the host placed them
                got["closes"] = sum(1 for t in host.ib.trades() if t.order.orderRef == CLOSE_REF)
                got["evict answer"] = answer
            if line in keys and isinstance(answer, list) and answer:
                first = "id" if line == "orders" else None
                columns = [c for c in answer[0] if c != first]
                labels = [r["id"] for r in answer] if first else [*range(len(answer) - 1), "Total"]
                cells = [[r[c] for c in columns] for r in answer]
                peer, text = pandas_table(labels, columns, cells, keys[line])
                ours = frames(printed)[0] if printed else ""
                got["peers"][name] = (peer, ours == text)
                if ours != text and os.environ.get("BENCH_SHOW"):
                    print(ours[:400], "\n----\n", text[:400])
            await asyncio.sleep(0.3)
        # the pass that frees what died frozen, which the terminal makes at an idle moment once
        # its passes have found cycles and its memory has grown: its hold now
        got["reviews"] = collector.reviews - reviewed, collector.held, collector.found
        got["growth"] = startup.memory() / collector.reviewed
        start = time.perf_counter()
        collector.review()
        got["review"] = (time.perf_counter() - start, gc.get_freeze_count())
        return got
    finally:
        host.close()
        host.exiting = True
        host.ib.disconnect()


def measure(count: int, orders: int, quotes: int) -> dict:
    with served(
        __file__, str(count), str(orders), str(quotes), what=f"the gateway of {count} positions"
    ) as port:
        return asyncio.run(one_size(port, count, orders, quotes))


def ms(seconds: float) -> str:
    return f"{seconds * 1000:9.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
        return 0
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--sizes", type=arguments.counts, default=[10, 1000, 3000], help="option positions held"
    )
    parser.add_argument("--orders", type=arguments.count, default=1000, help="working orders")
    parser.add_argument(
        "--quotes", type=arguments.count, default=1000, help="quotes of options not held"
    )
    args = parser.parse_args()
    from loguru import logger

    from halvix import frame

    logger.remove()
    frame.setupLogger()
    os.environ["COLUMNS"] = "120"
    # The account's close lock is every terminal's of this user on the machine: the bench's own.
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="velkor-runtime-")
    print(f"load average {loadavg()} at the start")
    results = {n: measure(n, args.orders, args.quotes) for n in args.sizes}
    print(
        f"\n{args.orders} working orders, {args.quotes} other quotes; ms: the line's time, the loop's longest hold while it ran,"
        " past the idle loop's; pandas: the same table built, sorted and printed by pandas"
        f" (text checked equal); collector: passes while the line ran, young (generations 0"
        f" and 1) and full, each count/longest ms/its CPU ms\n{'positions':>10} {'line':<24} {'time':>9}"
        f" {'hold':>9} {'past idle':>9} {'pandas':>9}"
    )
    for n, r in results.items():
        print(f"{n:>10} {'(idle loop)':<24} {'':>9} {ms(r['idle'])}")
        for name, (took, hold) in r["lines"].items():
            peer = r["peers"].get(name)
            shown = f"{ms(peer[0])}{'' if peer[1] is True else ' (text differs)'}" if peer else ""
            met = "met" if hold - r["idle"] <= HOLD_TARGET else "NOT MET"
            young, full = r["passes"][name].young, r["passes"][name].full
            print(
                f"{n:>10} {name:<24} {ms(took)} {ms(hold)} {ms(hold - r['idle'])} {shown:>9}"
                f"   hold target <= {HOLD_TARGET * 1000:g} ms: {met}   collector: young"
                f" {young[0]}/{young[1] * 1000:.1f}/{young[2] * 1000:.1f}, full"
                f" {full[0]}/{full[1] * 1000:.1f}/{full[2] * 1000:.1f}"
            )
        if "closes" in r:
            print(
                f"{n:>10} evict * placed {r['closes']} closes of {n} positions"
                + ("" if r["evict answer"] is None else f" ({r['evict answer']})")
            )
        review, frozen = r["review"]
        reviews, held, found = r["reviews"]
        print(
            f"{n:>10} reviews of the frozen objects while the lines ran: {reviews}"
            + (f" (the last held {held * 1000:.1f} ms)" if reviews else "")
            + f"; since the last, the memory grew {r['growth']:.2f}x and the collector's full"
            f" passes found {found:,} objects in cycles; one now (over {frozen:,} objects)"
            f" {ms(review)}"
        )
        first = r["lines"]["positions (the first)"][0]
        ratio = first / r["plain positions"]
        print(
            f"{n:>10} the first positions {ms(first)} against a plain client's positions request"
            f" and table {ms(r['plain positions'])}: {ratio:.2f}x   target <= {FIRST_TARGET:g}x:"
            f" {'met' if ratio <= FIRST_TARGET else 'NOT MET'}"
        )
    print(f"\nload average {loadavg()} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
