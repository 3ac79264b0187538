"""Types a table of order lines into the terminal (scripts/terminal) on the simulated gateway and
prints, for each line, what the gateway received beside what was typed.

Every line must either reach the gateway as typed (the order, change or cancel in the table's
"expected" column) or be refused with nothing sent. A row marked with the mend it awaits is shown
but not counted while that mend is elsewhere.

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


@dataclasses.dataclass(frozen=True)
class Row:
    """A typed line and what the gateway must receive for it ("" nothing: refused or no change).

    `{order}` in the line is the id of the order the last `buy` placed. A line "hold SYMBOL N
    [@ PRICE]" is no command: the table puts the account at that holding."""

    typed: str
    expected: str = ""
    awaits: str = ""  # the mend elsewhere this row waits for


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
]


@dataclasses.dataclass
class Result:
    row: Row
    line: str  # as typed, the order id filled in
    received: list[str]
    answer: str

    @property
    def holds(self) -> bool:
        return self.received == ([self.row.expected] if self.row.expected else [])

    @property
    def counted(self) -> bool:
        return not self.row.awaits and not self.row.typed.startswith("hold ")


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
        return " ".join(words)


class Terminal:
    """scripts/terminal on the gateway, fed one line at a time; each line's answer read back."""

    def __init__(self, process, wait: float):
        self.process, self.wait, self.out, self.syncs = process, wait, "", 0

    @classmethod
    async def start(cls, port: int, home: Path, wait: float) -> Terminal:
        env = dict(os.environ, HOME=str(home), NO_COLOR="1")
        command = [str(ROOT / "scripts" / "terminal"), "--ibkr", f"127.0.0.1:{port}"]
        command += ["--raw", "--echo", "--data-dir", str(home / "data")]
        process = await asyncio.create_subprocess_exec(
            *command,
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.DEVNULL,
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


def hold(model, words: list[str]) -> None:
    """ "hold SYMBOL N [@ PRICE]": the account holds N of the stock."""
    symbol, amount = words[0], float(words[1])
    price = float(words[3]) if len(words) > 3 else None
    contract = model.market.underlying("STK", symbol).contract
    model.setPosition(contract, amount, price)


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
        (Path(home) / "data").mkdir()
        terminal = await Terminal.start(port, Path(home), wait)
        try:
            for row in rows:
                line = row.typed.replace("{order}", order)
                if line.startswith("hold "):
                    hold(gateway.model, line.split()[1:])
                    results.append(Result(row, line, [], ""))
                    continue
                before = len(recorder.received)
                answer = await terminal.type(line)
                await quiet(recorder, wait)
                if line.startswith("buy ") and (found := re.search(r"'orderId': (\d+)", answer)):
                    order = found[1]
                results.append(Result(row, line, recorder.received[before:], answer))
        finally:
            await terminal.close()
            await gateway.stop()
    return results


def first_line(answer: str) -> str:
    text = " ".join(answer.split())
    return text if len(text) <= 90 else text[:87] + "..."


def show(results: list[Result]) -> str:
    lines = []
    width = max(len(r.line) for r in results)
    for r in results:
        if r.row.typed.startswith("hold "):
            lines.append(f"  {r.line:<{width}}  (the account's holding, set by the table)")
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
