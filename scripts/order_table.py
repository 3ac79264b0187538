"""Types a table of order lines into two terminals (scripts/terminal, clients 1 and 2) on one
simulated gateway and prints, for each line, what the gateway received beside what was typed.

Every line must either reach the gateway as typed (the orders, changes or cancels in the table's
"expected" column, "; " between several) or be refused with nothing sent. A line typed at the
second terminal is shown as "2> LINE". A row marked with the mend it awaits is shown but not
counted while that mend is elsewhere.

    scripts/order-table            # the table; exit status 1 when a counted row does not hold
    scripts/order-table --wait 60  # seconds any one step may take (default 120)
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import datetime
import os
import re
import sys
import tempfile
import zoneinfo
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PROMPT = "velkor> "
MARKET_TIME = datetime.datetime(2026, 1, 6, 10, 30, tzinfo=zoneinfo.ZoneInfo("US/Eastern"))
SEED = 7
CALL = "SPY260320C00585000"
HIGHER = "SPY260320C00590000"
AAPL_CALL = "AAPL260320C00240000"
# Seconds a row that sets the account up leaves the terminals to hear of it.
SETUP_SETTLES = 0.5


@dataclasses.dataclass(frozen=True)
class Row:
    """A typed line and what the gateway must receive for it ("" nothing: refused or no change;
    several separated by "; ").

    `{order}` in the line is the id of the order the last `buy` (or "working" line) placed; a
    line "2> ..." is typed at the second terminal (client 2). Two lines are no command: "hold
    SYMBOL N [@ PRICE]" puts the account at that holding (a stock, or an option by its name), and
    "working ACTION N SYMBOL TYPE [PRICE]" puts an order of client 1 on the books as working.
    `wait` is how long the line's orders may keep arriving (a scale-in steps)."""

    typed: str
    expected: str = ""
    awaits: str = ""  # the mend elsewhere this row waits for
    wait: float = 0.0


ROWS = [
    # a change is held to order entry's limits
    Row("buy AAPL 10 LMT 200", "new BUY 10 AAPL LMT 200"),
    Row("modify {order} 100000"),
    Row("modify {order} 20", "change BUY 20 AAPL LMT 200"),
    Row("modify {order} @ 201.5", "change BUY 20 AAPL LMT 201.5"),
    Row("modify {order} @ 201.5 6000"),  # 1,209,000 at its limit
    # values no order may carry
    Row("modify {order} inf"),
    Row("modify {order} 1e300"),
    Row("modify {order} 2.5"),
    Row("modify {order} @ inf"),
    Row("modify {order} @ nan"),  # asks no change
    Row("modify {order} - 150"),  # a limit order has no stop
    Row("cancel {order}", "cancel BUY 20 AAPL LMT 201.5"),
    # only reducing nets the working orders on the same side
    Row("hold AAPL 9000 @ 200"),
    Row("buy AAPL -9000 LMT 300", "new SELL 9000 AAPL LMT 300"),
    Row("buy AAPL -9000 LMT 300"),
    Row("cancel {order}", "cancel SELL 9000 AAPL LMT 300"),
    Row("hold AAPL 0"),
    # valued and sized at the price the order can trade at
    Row("buy AAPL -9999 LMT 1"),
    Row("buy AAPL -$1000 LMT 1", "new SELL 4 AAPL LMT 1"),
    Row("buy AAPL $1000 LMT 300", "new BUY 4 AAPL LMT 300"),
    Row("buy AAPL 4400 LMT 300"),  # 4,400 at the ask (229.60): 1,010,240
    # every leg by its ratio
    Row(f'buy "{CALL} -1000*{HIGHER}" 10 LMT 1'),
    Row(f'buy "{CALL} -{HIGHER}" 2 LMT 1.5', f"new BUY 2 +1*{CALL} -1*{HIGHER} LMT 1.5"),
    Row("cancel {order}", f"cancel BUY 2 +1*{CALL} -1*{HIGHER} LMT 1.5"),
    # a credit stays a credit
    Row(f'buy "-{CALL} {HIGHER}" 1 LMT -9', f"new BUY 1 -1*{CALL} +1*{HIGHER} LMT -9"),
    Row("modify {order} @ 8.4", f"change BUY 1 -1*{CALL} +1*{HIGHER} LMT -8.4"),
    Row("modify {order} @ 0"),  # asks no change
    Row("cancel {order}", f"cancel BUY 1 -1*{CALL} +1*{HIGHER} LMT -8.4"),
    # neighbours
    Row("buy AAPL 10 MKT", "new BUY 10 AAPL MKT"),
    Row("buy AAPL -10 AF", "new SELL 10 AAPL LMT 229.59"),
    Row("buy AAPL 1,5 MKT"),
    Row("buy AAPL 10 LMT 0.00004"),  # a buy rounds down: no price at the sub-dollar tick
    Row("buy AAPL 20000 LMT 1"),
    Row("buy AAPL 10 LMT 200.25", "new BUY 10 AAPL LMT 200.25"),
    Row("modify {order} @ 200.3 12", "change BUY 12 AAPL LMT 200.3"),
    Row("cancel {order}", "cancel BUY 12 AAPL LMT 200.3"),
    # prices on the trader's side of the tick, and no order on an index
    Row("buy AAPL 1 LMT 200.0050001", "new BUY 1 AAPL LMT 200"),
    Row("cancel {order}", "cancel BUY 1 AAPL LMT 200"),
    Row("buy AAPL -1 LMT 300.004", "new SELL 1 AAPL LMT 300.01"),
    Row("cancel {order}", "cancel SELL 1 AAPL LMT 300.01"),
    Row("buy SNDL 1000 LMT 0.4351", "new BUY 1000 SNDL LMT 0.4351"),  # its own ticks, not AAPL's
    Row("cancel {order}", "cancel BUY 1000 SNDL LMT 0.4351"),
    Row("buy SPX 1 LMT 6100"),
    # a change adds no price the order has no place for
    Row("working BUY 10 AAPL MKT"),
    Row("modify {order} @ 200"),
    Row("cancel {order}", "cancel BUY 10 AAPL MKT"),
    Row("working SELL 10 AAPL STP 240"),
    Row("modify {order} @ 230"),
    Row("cancel {order}", "cancel SELL 10 AAPL STP aux 240"),
    # evict is not blocked by a resting take-profit: it closes the whole holding
    Row("hold AAPL 100 @ 200"),
    Row("buy AAPL -100 LMT 300", "new SELL 100 AAPL LMT 300"),
    Row("evict AAPL", "new SELL 100 AAPL MIDPRICE"),
    Row("cancel {order}", "cancel SELL 100 AAPL LMT 300"),
    Row("hold TSLA 100 @ 300"),
    Row("buy TSLA -60 LMT 400", "new SELL 60 TSLA LMT 400"),
    Row("evict TSLA", "new SELL 100 TSLA MIDPRICE"),
    Row("cancel {order}", "cancel SELL 60 TSLA LMT 400"),
    # nor by a take-profit typed after an eviction that sent nothing
    Row("hold AAPL 100 @ 200"),
    Row("evict AAPL -1 0 FOO"),  # an algorithm `buy` does not know
    Row("buy AAPL -100 LMT 300", "new SELL 100 AAPL LMT 300"),
    Row("evict AAPL", "new SELL 100 AAPL MIDPRICE"),
    Row("cancel {order}", "cancel SELL 100 AAPL LMT 300"),
    # evict sees the working spread that holds its legs (and names it)
    Row(f"hold {CALL} 1 @ 2500"),
    Row(f"hold {HIGHER} -1 @ 2000"),
    Row(f'buy "{CALL} -{HIGHER}" -1 LMT 4.5', f"new SELL 1 +1*{CALL} -1*{HIGHER} LMT 4.5"),
    Row("evict SPY*", f"new SELL 1 {CALL} LMT 26.64; new BUY 1 {HIGHER} LMT 23.76"),
    Row("cancel {order}", f"cancel SELL 1 +1*{CALL} -1*{HIGHER} LMT 4.5"),
    # a second client cannot walk around the limits, nor change or cancel client 1's orders
    Row("hold AAPL 9000 @ 200"),
    Row("buy AAPL -9000 LMT 300", "new SELL 9000 AAPL LMT 300"),
    Row("2> buy AAPL -9000 LMT 300"),
    Row("2> evict AAPL"),  # with client 1's sell, a short of 9,000: past BUY_MAX_VALUE
    Row("2> modify {order} @ 301"),
    Row("2> cancel {order}"),
    Row("cancel {order}", "cancel SELL 9000 AAPL LMT 300"),
    Row("2> evict AAPL", "new SELL 9000 AAPL MIDPRICE client 2"),
    Row("hold AAPL 0"),
    # a dollar amount is sized at the dearest price its steps reach: 2 at 6.90, never 3 at 6.75
    Row(
        f"scale {AAPL_CALL} $2060 LMT ticklow=0 tickhigh=1",
        f"new BUY 2 {AAPL_CALL} LMT 6.75; change BUY 2 {AAPL_CALL} LMT 6.9",
        wait=3.0,
    ),
]


@dataclasses.dataclass
class Result:
    row: Row
    line: str  # as typed, the order id filled in
    received: list[str]
    answer: str

    @property
    def holds(self) -> bool:
        return self.received == (self.row.expected.split("; ") if self.row.expected else [])

    @property
    def counted(self) -> bool:
        return not self.row.awaits and not setup(self.row.typed)


def setup(typed: str) -> bool:
    """Whether a row sets the account up rather than typing a line."""
    return typed.startswith(("hold ", "working "))


class Recorder:
    """What the gateway's broker model receives from its sessions, one text per order, change or
    cancel: "new BUY 10 AAPL LMT 200", "change ...", "cancel ..."."""

    def __init__(self, model):
        self.model = model
        self.received: list[str] = []
        place, cancel = model.placeOrder, model.cancelOrder

        def placeOrder(contract, order):
            known = any(
                t.order.orderId == order.orderId and t.order.clientId == order.clientId
                for t in model.trades()
            )
            self.received.append(f"{'change' if known else 'new'} {self.text(contract, order)}")
            return place(contract, order)

        def cancelOrder(order, *args, **kwargs):
            trade = next((t for t in model.trades() if t.order is order), None)
            contract = trade.contract if trade else None
            self.received.append(f"cancel {self.text(contract, order)}")
            return cancel(order, *args, **kwargs)

        model.placeOrder, model.cancelOrder = placeOrder, cancelOrder

    def name(self, contract) -> str:
        if contract is None:
            return "?"
        if contract.secType == "BAG":
            legs = []
            for leg in contract.comboLegs:
                found = self.model.market.byConId(leg.conId)
                named = (found.localSymbol or found.symbol).replace(" ", "") if found else leg.conId
                legs.append(f"{'+' if leg.action.upper() == 'BUY' else '-'}{leg.ratio}*{named}")
            return " ".join(legs)
        return (contract.localSymbol or contract.symbol).replace(" ", "")

    def text(self, contract, order) -> str:
        words = [order.action, f"{order.totalQuantity:g}", self.name(contract), order.orderType]
        if abs(order.lmtPrice) < 1e300:
            words.append(f"{order.lmtPrice:g}")
        if abs(order.auxPrice) < 1e300 and order.auxPrice:
            words.append(f"aux {order.auxPrice:g}")
        if order.clientId not in (0, 1):
            words.append(f"client {order.clientId}")
        return " ".join(words)


class Terminal:
    """scripts/terminal on the gateway, fed one line at a time; each line's answer read back."""

    def __init__(self, process, wait: float):
        self.process, self.wait, self.out, self.syncs = process, wait, "", 0

    @classmethod
    async def start(cls, port: int, home: Path, wait: float, client: int = 1) -> Terminal:
        env = dict(os.environ, HOME=str(home), NO_COLOR="1")
        command = [str(ROOT / "scripts" / "terminal"), "--ibkr", f"127.0.0.1:{port}"]
        command += ["--raw", "--echo", "--data-dir", str(home / f"data-{client}")]
        command += ["--client-id", str(client)]
        process = await asyncio.create_subprocess_exec(
            *command,
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.STDOUT,  # a command that answers nothing says it in its log
            env=env,
            cwd=home,
        )
        return cls(process, wait)

    async def type(self, line: str) -> str:
        """Types the line and waits for its answer (at most `wait` seconds)."""
        self.syncs += 1
        mark = f"{PROMPT}# settled {self.syncs}\n"
        start = len(self.out)
        self.process.stdin.write(f"{line}\n# settled {self.syncs}\n".encode())
        await self.process.stdin.drain()

        async def answered():
            while mark not in self.out[start:]:
                chunk = await self.process.stdout.read(65536)
                if not chunk:
                    raise RuntimeError("the terminal ended:\n" + self.out[-2000:])
                self.out += chunk.decode(errors="replace")

        await asyncio.wait_for(answered(), self.wait)
        block = self.out[start : self.out.index(mark, start)]
        _, _, answer = block.partition(f"{PROMPT}{line}\n")
        return answer.strip()

    async def close(self) -> None:
        self.process.stdin.close()
        try:
            await asyncio.wait_for(self.process.wait(), self.wait)
        except TimeoutError:
            self.process.kill()
            await self.process.wait()


async def quiet(recorder: Recorder, wait: float, still: float = 0.3) -> None:
    """Waits until the gateway has received nothing new for `still` seconds (at most `wait`):
    a cancel is answered before the gateway has it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + wait
    seen, since = len(recorder.received), loop.time()
    while loop.time() - since < still and loop.time() < deadline:
        await asyncio.sleep(0.05)
        if len(recorder.received) != seen:
            seen, since = len(recorder.received), loop.time()


def instrument(model, symbol: str):
    """A stock by its symbol, or an option by its name (SPY260320C00585000)."""
    found = re.fullmatch(r"([A-Z]+)(\d{6})([CP])(\d{8})", symbol)
    if found is None:
        return model.market.underlying("STK", symbol).contract
    root, day, right, strike = found.groups()
    return model.market.option(root, "20" + day, right, int(strike) / 1000)


def hold(model, words: list[str]) -> None:
    """ "hold SYMBOL N [@ PRICE]": the account holds N of the stock or option."""
    symbol, amount = words[0], float(words[1])
    price = float(words[3]) if len(words) > 3 else None
    model.setPosition(instrument(model, symbol), amount, price)


def working(model, words: list[str]) -> str:
    """ "working ACTION N SYMBOL TYPE [PRICE]": client 1's order on the books, working as set
    (a stop's price is its trigger); its id."""
    from ib_async import Order

    action, amount, symbol, kind, *price = words
    order = Order(action=action, totalQuantity=float(amount), orderType=kind, clientId=1)
    if price:
        setattr(order, "auxPrice" if kind == "STP" else "lmtPrice", float(price[0]))
    return str(model.addTrade(instrument(model, symbol), order).order.orderId)


async def run_table(rows: list[Row] = ROWS, wait: float = 120.0) -> list[Result]:
    """Runs the rows in one terminal on a fresh simulated gateway; each row's result."""
    sys.path.insert(0, str(ROOT / "build" / "release" / "pkg"))
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway.server import SimGateway

    gateway = SimGateway(SEED, SimClock(MARKET_TIME, frozen=True))
    _, port = await gateway.start("127.0.0.1", 0)
    recorder = Recorder(gateway.model)
    results, order = [], ""
    with tempfile.TemporaryDirectory(prefix="order-table-") as home:
        terminals = {}
        try:
            for client in (1, 2):
                (Path(home) / f"data-{client}").mkdir()
                terminals[client] = await Terminal.start(port, Path(home), wait, client)
            for row in rows:
                line = row.typed.replace("{order}", order)
                if setup(line):
                    if line.startswith("hold "):
                        hold(gateway.model, line.split()[1:])
                    else:
                        order = working(gateway.model, line.split()[1:])
                    results.append(Result(row, line, [], ""))
                    await asyncio.sleep(SETUP_SETTLES)  # the terminals hear of it first
                    continue
                client, typed = (2, line[3:]) if line.startswith("2> ") else (1, line)
                before = len(recorder.received)
                answer = await terminals[client].type(typed)
                await asyncio.sleep(row.wait)
                await quiet(recorder, wait)
                if typed.startswith("buy ") and (found := re.search(r"'orderId': (\d+)", answer)):
                    order = found[1]
                results.append(Result(row, line, recorder.received[before:], answer))
        finally:
            for terminal in terminals.values():
                await terminal.close()
            await gateway.stop()
    return results


def first_line(answer: str) -> str:
    """What a line answered, as the table shows it: its error with the reason it logged (a refused
    change's; a command that answers nothing says it in its log only), else its answer; on one
    line, cut to 130 characters."""
    lines = answer.splitlines()
    errors = [line for line in lines if line.startswith("error:")]
    logged = [m[1] for line in lines if (m := re.search(r"\| ERROR +\| (.*)", line))]
    reasons = [line for line in logged if "not sent:" in line.lower()] or logged
    if errors or reasons:
        chosen = " / ".join(errors[:1] + reasons[-1:])
    else:
        chosen = " ".join(line for line in lines if not re.match(r"\d\d:\d\d:\d\d \| ", line))
    text = " ".join(chosen.split())
    return text if len(text) <= 130 else text[:127] + "..."


def show(results: list[Result]) -> str:
    lines = []
    width = max(len(r.line) for r in results)
    for r in results:
        if setup(r.row.typed):
            what = "holding" if r.row.typed.startswith("hold ") else "working order"
            lines.append(f"  {r.line:<{width}}  (the account's {what}, set by the table)")
            continue
        got = "; ".join(r.received) or "nothing sent"
        mark = "ok " if r.holds else (".. " if r.row.awaits else "NO ")
        lines.append(f"{mark}{r.line:<{width}}  -> {got}")
        if not r.holds:
            expected = r.row.expected or "nothing sent"
            why = f" (awaits {r.row.awaits})" if r.row.awaits else ""
            lines.append(f"   {'':<{width}}     expected: {expected}{why}")
        if not r.received:
            lines.append(f"   {'':<{width}}     answer: {first_line(r.answer)}")
    counted = [r for r in results if r.counted]
    held = sum(r.holds for r in counted)
    waiting = sum(1 for r in results if r.row.awaits)
    lines.append(
        f"{held} of {len(counted)} lines as typed or refused with nothing sent"
        + (f"; {waiting} rows await mends elsewhere" if waiting else "")
    )
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="order-table", description=__doc__.splitlines()[0])
    parser.add_argument("--wait", type=float, default=120.0, help="seconds a step may take")
    args = parser.parse_args(argv)
    from loguru import logger

    logger.remove()  # the gateway's own log: the table says what it received
    results = asyncio.run(run_table(wait=args.wait))
    print(show(results))
    return 0 if all(r.holds for r in results if r.counted) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
