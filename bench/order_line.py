"""What a `buy` line costs on an account of many positions, once and in bursts, against a plain
client doing the same requests.

The gateway runs alone in a process of its own (a still market at a fixed clock inside trading
hours), its account holding N SPY option positions (the first short 10,000, the others one each,
one in three short), and notes each request it reads by client. The terminal's own host
(`VUZADevovidEdi.gateway`, the client library's pacing on, as the terminal connects) runs lines as
the terminal runs them (what the gateway sent read first, `settle`), each timed from its start to
its answer, the broker's acceptance of the order. Two lines:

- unheld: `buy AAPL 1 LMT 100` (no holding: the terminal sends the order alone);
- reducing: `buy SPY... 1 LMT 0.05` of the option held short (a buy that may reduce a holding:
  the terminal asks for the account's working orders of every client, then sends the order).

The peer, a plain client of the library in the same process (its own defaults, pacing on), makes
the same requests: the order alone, or the working orders then the order, each timed to the same
acceptance. Before each side's single line and burst, the working orders are cancelled: each meets
the account's holdings and a book of its own orders, never the thousands that the rounds before
left working (which the answer of working orders would list, whatever the positions). Per size
and line, in alternate rounds: SINGLES single lines by each (a pause between, past the library's
window of its pace; a line of a few milliseconds moves by a millisecond from one to the next on a
shared machine, and a median of five moved the ratio by a fifth from run to run), then ROUNDS
bursts of ORDERS in a row by each, typed ahead (the next line as soon as the last is answered),
the one to go first turning. Each pair of orders is checked on what the gateway holds (the same
contract, quantity, limit, side and status), and the requests each side sent in the bursts are
counted from the gateway's record: a target is "met" only where the two sent the same requests
for each order, besides which the terminal's own reading of the gateway's clock (once a second,
whatever the lines) is counted apart. Printed: the medians of single lines and their ratio, each
burst's time and the ratio (target within LINE_TARGET of the plain client), the first burst
against the last (flat: about 1x), the requests at the wire (of one single line, of one burst,
and for each order of the bursts).

    scripts/bench order_line [--sizes 10,1000,3000] [--singles 15] [--rounds 5] [--orders 100]
"""

from __future__ import annotations

import asyncio
import collections
import os
import statistics
import sys
import tempfile
import time
from datetime import datetime

from harness import arguments, bounded
from harness.gateway import WAIT, served
from harness.quotes import spy_options

CLOCK = datetime(2026, 1, 6, 10, 30)
UNHELD = "AAPL 1 LMT 100"  # below AAPL's market: the orders never fill
REDUCING_LIMIT = 0.05  # far below the short option's market: never fills
SHORT = 10_000  # the first option's short holding: every buy of one reduces it
CASH = 1e10  # what carries the short holding's margin and every order's
LINE_TARGET = 1.5  # the terminal's line against the plain client's same requests
PAUSE = 1.1  # seconds between two single lines: past the library's window of its pace
# Request message ids of the wire protocol, as the table names them.
NAMES = {3: "order", 16: "open orders", 49: "clock", 9: "contract", 1: "quote", 94: "P&L"}
CLOCK_REQUEST = 49


def loadavg() -> str:
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


async def serve(count: int, record: str) -> None:
    """The gateway, its account holding `count` option positions, noting each request it reads
    in `record` ("client message-id" lines); prints its port, serves until killed."""
    import gc

    from loguru import logger

    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimBroker, SimClock
    from velkor.sim.gateway import SimGateway, rate, session

    logger.remove()
    logger.add(sys.stderr, level="WARNING")  # a client it drops is said, and why
    rate.MAX_MESSAGES_PER_SECOND = 0  # its client floods it: the gateway is measured
    noted, plain = open(record, "a", buffering=1), session.Session.handle

    async def handle(self, fields):
        noted.write(f"{-1 if self.clientId is None else self.clientId} {fields[0]}\n")
        return await plain(self, fields)

    session.Session.handle = handle
    clock = SimClock(CLOCK.replace(tzinfo=EASTERN), frozen=True)
    model = SimBroker(7, clock, clientId=0, cash=CASH)
    for k, option in enumerate(spy_options(model, count)):
        model.setPosition(option, -SHORT if k == 0 else (1 if k % 3 else -1), 100.0)
    gateway = SimGateway(model=model)
    gc.collect()
    gc.freeze()  # as the gateway's own process does
    _, port = await gateway.start("127.0.0.1", 0)
    print(port, flush=True)
    await asyncio.Event().wait()


def noted(record: str) -> list[tuple[int, int]]:
    with open(record) as lines:
        return [tuple(map(int, line.split())) for line in lines]


async def accepted(trade) -> None:
    """Returns once the broker has answered the order (it left PendingSubmit)."""
    came = asyncio.Event()
    trade.statusEvent += lambda _trade: came.set()
    while trade.orderStatus.status in ("", "PendingSubmit", "ApiPending"):
        came.clear()
        await bounded.within(came.wait(), "the broker's answer to the order")


async def terminal_line(host, line: str) -> tuple[float, object]:
    """Seconds of one `buy` line as the terminal runs it, and its trade with its status as answered."""
    from velkor.cli.terminal.running import settle

    start = time.perf_counter()
    await settle(host)
    answer = await bounded.within(host.runop("buy", line), "the terminal's line")
    seconds = time.perf_counter() - start
    if not isinstance(answer, dict) or not answer.get("orderId") or "error" in answer:
        raise SystemExit(f"bench: the line sent no order: {answer}")
    trade = next(t for t in host.ib.trades() if t.order.orderId == answer["orderId"])
    return seconds, (trade, trade.orderStatus.status)  # its status as answered


async def plain_order(ib, contract, limit: float, check: bool) -> tuple[float, object]:
    """Seconds of the plain client's same requests (the working orders first when `check`) and
    order, to the broker's answer, and its trade with its status then."""
    from ib_async import LimitOrder

    start = time.perf_counter()
    if check:
        await bounded.within(ib.reqAllOpenOrdersAsync(), "the plain client's working orders")
    trade = ib.placeOrder(contract, LimitOrder("BUY", 1, limit))
    await accepted(trade)
    return time.perf_counter() - start, (trade, trade.orderStatus.status)


def same(a, b) -> None:
    """Two answered orders, (trade, its status as answered), are the same order."""
    (a, aStatus), (b, bStatus) = a, b
    one = (a.contract.conId, float(a.order.totalQuantity), a.order.lmtPrice, a.order.action)
    other = (b.contract.conId, float(b.order.totalQuantity), b.order.lmtPrice, b.order.action)
    if one != other or aStatus != bStatus:
        raise SystemExit(f"bench: the two orders differ: {one} against {other}")


async def drained(host, count: int) -> None:
    """Returns once the host's connection has asked for every position's P&L and its lane holds
    nothing (bounded)."""
    deadline = time.monotonic() + max(WAIT, count / 20)
    while host.pace.waiting or len(host.pnlSingle) < len(host.ib.positions()):
        if time.monotonic() > deadline:
            raise bounded.Overran("the connection's P&L subscriptions", max(WAIT, count / 20))
        await asyncio.sleep(0.05)


async def emptied(host, peer) -> None:
    """Cancels every working order of the account and returns once neither client holds one
    working (bounded): each round's lines are judged over the account's holdings and a book of
    their own, not over the thousands of orders the rounds before left working."""
    from velkor.cli.terminal.running import settle

    peer.reqGlobalCancel()
    deadline = time.monotonic() + WAIT
    while await bounded.within(peer.reqAllOpenOrdersAsync(), "the working orders"):
        if time.monotonic() > deadline:
            raise bounded.Overran("the cancels of the working orders", WAIT)
        await asyncio.sleep(0.05)
    await settle(host)  # the terminal has heard of the cancels too


class Case:
    """One line and the plain client's same requests."""

    def __init__(self, name, line, contract, limit, check):
        self.name, self.line, self.contract, self.limit, self.check = (
            name,
            line,
            contract,
            limit,
            check,
        )
        self.singles: list[tuple[float, float]] = []
        self.bursts: list[tuple[float, float]] = []
        self.sent = {"terminal": collections.Counter(), "plain": collections.Counter()}
        self.orders = {"terminal": 0, "plain": 0}
        # the requests of the single lines, and how many lines they were
        self.singleSent = {"terminal": collections.Counter(), "plain": collections.Counter()}
        self.singleLines = {"terminal": 0, "plain": 0}


async def one_size(
    port: int, record: str, count: int, singles: int, rounds: int, orders: int
) -> list[Case]:
    from ib_async import IB, Stock

    from velkor.cli import VUZADevovidEdi

    data = os.environ["VELKOR_DATA_DIR"] = tempfile.mkdtemp()  # as the terminal's start sets it
    # The account's close lock is the user's on this machine: another terminal on the same
    # simulated account (a test, another bench) would hold the reducing lines back.
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp()
    host = await bounded.within(
        VUZADevovidEdi.gateway("127.0.0.1", port, clientId=3, dataDir=data),
        "the terminal's connect",
    )
    peer = IB()
    try:
        await bounded.within(peer.connectAsync("127.0.0.1", port, clientId=4), "the plain connect")
        (aapl,) = await bounded.within(
            peer.qualifyContractsAsync(Stock("AAPL", "SMART", "USD")), "AAPL"
        )
        held = [p.contract for p in peer.positions() if p.position == -SHORT]
        if len(host.ib.positions()) != count or len(peer.positions()) != count or not held:
            raise SystemExit(f"bench: the account does not hold {count} positions")
        (short,) = await bounded.within(peer.qualifyContractsAsync(held[0]), "the short option")
        name = short.localSymbol.replace(" ", "")
        cases = [
            Case("unheld", UNHELD, aapl, 100.0, False),
            Case("reducing", f"{name} 1 LMT {REDUCING_LIMIT}", short, REDUCING_LIMIT, True),
        ]
        await drained(host, count)
        for case in cases:  # the first of each: its row and tick rules
            await terminal_line(host, case.line)
            await plain_order(peer, case.contract, case.limit, case.check)
        sides = {
            "terminal": lambda case: terminal_line(host, case.line),
            "plain": lambda case: plain_order(peer, case.contract, case.limit, case.check),
        }
        clients = {"terminal": 3, "plain": 4}
        for case in cases:
            for k in range(singles):
                turn = list(sides) if k % 2 == 0 else list(sides)[::-1]
                got = {}
                for who in turn:
                    await emptied(host, peer)
                    await asyncio.sleep(PAUSE)
                    before = len(noted(record))
                    got[who] = await sides[who](case)
                    await asyncio.sleep(0.2)  # the last requests read by the gateway
                    for client, kind in noted(record)[before:]:
                        if client == clients[who]:
                            case.singleSent[who][kind] += 1
                    case.singleLines[who] += 1
                same(got["terminal"][1], got["plain"][1])
                case.singles.append((got["terminal"][0], got["plain"][0]))
            for k in range(rounds):
                turn = list(sides) if k % 2 == 0 else list(sides)[::-1]
                took, trades = {}, {}
                for who in turn:
                    await emptied(host, peer)
                    await asyncio.sleep(PAUSE)
                    before = len(noted(record))
                    start = time.perf_counter()
                    trades[who] = [(await sides[who](case))[1] for _ in range(orders)]
                    took[who] = time.perf_counter() - start
                    await asyncio.sleep(0.2)  # the last requests read by the gateway
                    for client, kind in noted(record)[before:]:
                        if client == clients[who]:
                            case.sent[who][kind] += 1
                    case.orders[who] += orders
                for a, b in zip(trades["terminal"], trades["plain"], strict=True):
                    same(a, b)
                case.bursts.append((took["terminal"], took["plain"]))
        return cases
    finally:
        host.exiting = True
        host.ib.disconnect()
        peer.disconnect()


def measure(count: int, singles: int, rounds: int, orders: int) -> list[Case]:
    record = tempfile.mktemp(prefix="order_line_")
    try:
        with served(__file__, str(count), record, what=f"the gateway of {count} positions") as port:
            return asyncio.run(one_size(port, record, count, singles, rounds, orders))
    finally:
        if os.path.exists(record):
            os.remove(record)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f}"


def per_order(sent: collections.Counter, orders: int, clock: bool) -> dict[int, float]:
    """Requests of each kind for each order; the clock's apart (`clock`) or without it."""
    return {
        kind: n / orders for kind, n in sorted(sent.items()) if (kind == CLOCK_REQUEST) == clock
    }


def said(kinds: dict[int, float]) -> str:
    return ", ".join(f"{n:g} {NAMES.get(kind, kind)}" for kind, n in kinds.items()) or "none"


def verdict(ratio: float, equal: bool) -> str:
    if not equal:
        return "NOT COMPARED (the two sent different requests)"
    return "met" if ratio <= LINE_TARGET else "NOT MET"


def main() -> int:
    if sys.argv[1:2] == ["--serve"]:
        asyncio.run(serve(int(sys.argv[2]), sys.argv[3]))
        return 0
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--sizes",
        type=arguments.counts,
        default=[10, 1000, 3000],
        help="option positions the account holds, a case each",
    )
    parser.add_argument(
        "--singles", type=arguments.count, default=15, help="single lines of each, alternate"
    )
    parser.add_argument(
        "--rounds", type=arguments.count, default=5, help="bursts of each, alternate"
    )
    parser.add_argument("--orders", type=arguments.count, default=100, help="orders in a burst")
    args = parser.parse_args()
    from loguru import logger

    logger.remove()
    print(f"load average {loadavg()} at the start")
    results = {n: measure(n, args.singles, args.rounds, args.orders) for n in args.sizes}
    print(
        f"\nthe terminal's `buy` line against a plain client's same requests (ms; single: median of"
        f" {args.singles} alternate rounds; burst: {args.orders} lines typed ahead, median of"
        f" {args.rounds} rounds; first/last: the first burst against the last)\n"
        f"{'positions':>10} {'line':>9} {'plain':>8} {'terminal':>8} {'x plain':>8}"
        f" {'burst plain':>12} {'terminal':>9} {'x plain':>8} {'first/last':>10}"
    )
    for n, cases in results.items():
        for case in cases:
            single = [statistics.median(s) for s in zip(*case.singles)]
            burst = [statistics.median(s) for s in zip(*case.bursts)]
            work = {
                who: per_order(case.sent[who], case.orders[who], clock=False) for who in case.sent
            }
            equal = work["terminal"] == work["plain"]
            flat = case.bursts[-1][0] / case.bursts[0][0]
            print(
                f"{n:>10} {case.name:>9} {ms(single[1])} {ms(single[0])}"
                f" {single[0] / single[1]:7.2f}x {ms(burst[1]):>12} {ms(burst[0]):>9}"
                f" {burst[0] / burst[1]:7.2f}x {flat:9.2f}x   target <= {LINE_TARGET:g}x:"
                f" single {verdict(single[0] / single[1], equal)},"
                f" burst {verdict(burst[0] / burst[1], equal)}"
            )
    print("\nrequests at the wire of one single line (each line's mean), as the gateway read them:")
    for n, cases in results.items():
        for case in cases:
            terminal, lines = case.singleSent["terminal"], case.singleLines["terminal"]
            print(
                f"{n:>10} {case.name:>9}  terminal: {said(per_order(terminal, lines, False))}"
                f"  plain: {said(per_order(case.singleSent['plain'], case.singleLines['plain'], False))}"
                f"  (the terminal's clock readings: {terminal[CLOCK_REQUEST]} in {lines} lines)"
            )
    print(f"\nrequests at the wire of a burst of {args.orders} (each burst's mean):")
    for n, cases in results.items():
        for case in cases:
            bursts = len(case.bursts)
            print(
                f"{n:>10} {case.name:>9}  terminal: {said(per_order(case.sent['terminal'], bursts, False))}"
                f"  plain: {said(per_order(case.sent['plain'], bursts, False))}"
                f"  (the terminal's clock readings: {said(per_order(case.sent['terminal'], bursts, True))})"
            )
    print("\nrequests at the wire for each order of the bursts, as the gateway read them:")
    for n, cases in results.items():
        for case in cases:
            terminal = case.sent["terminal"]
            clock = per_order(terminal, case.orders["terminal"], clock=True)
            print(
                f"{n:>10} {case.name:>9}  terminal: {said(per_order(terminal, case.orders['terminal'], False))}"
                f"  plain: {said(per_order(case.sent['plain'], case.orders['plain'], False))}"
                f"  (the terminal's clock readings: {terminal[CLOCK_REQUEST]} in"
                f" {case.orders['terminal']} lines, {said(clock) if clock else 'none'} a line)"
            )
    print(f"\nload average {loadavg()} at the end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
