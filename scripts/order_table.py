"""Types a table of order lines into the terminal and prints what the simulated gateway received.

The table is in parts, each typed into two terminals (scripts/terminal, clients 1 and 2) on a
simulated gateway of its own; for each line, what the gateway received is shown beside what was
typed.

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
import json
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
PUT = "SPY260320P00585000"
# The straddle `straddle SPY 0` makes at the market's moment (its legs, as the gateway names them).
STRADDLE = "+1*SPY260106C00600000 +1*SPY260106P00600000"
# A statement past the gate, run in the terminal's program once it has connected.
PAST_THE_GATE = (
    "from ib_async import MarketOrder, Stock\n"
    "(aapl,) = await state.qualify(Stock('AAPL', 'SMART', 'USD'))\n"
    "{}.placeOrder(aapl, MarketOrder('BUY', 20000))"
)
# Seconds a row that sets the account up leaves the terminals to hear of it.
SETUP_SETTLES = 0.5


@dataclasses.dataclass(frozen=True)
class Row:
    """A typed line and what the gateway must receive for it ("" nothing: refused or no change;
    several separated by "; ").

    `{order}` in the line is the id of the order the last `buy` (or "working" line) placed, and
    `{row}` the last row of the quote table after a line marked `remember`; a line "2> ..." is
    typed at the second terminal (client 2), and "A || 2> B" types A at the first and B at the
    second as soon as the gateway has received what A sent (or A has answered, having sent
    nothing), both running at once. Two lines are no command: "hold
    SYMBOL N [@ PRICE]" puts the account at that holding (a stock, or an option by its name), and
    "working ACTION N SYMBOL TYPE [PRICE]" puts an order of client 1 on the books as working.
    `wait` is how long the line's orders may keep arriving (a scale-in steps). A row with
    `settings` ({"module.NAME": value}) is typed at a terminal of its own (client 3) started by
    a program that sets those module settings first; one with `program` runs that statement
    (`state` the host) in such a terminal's program once it has connected, and shows what it
    raised. A `slow` row is typed while the gateway does not list the account's open orders.
    `says` is a text its answer must hold as well (the reason a careful trader reads)."""

    typed: str
    expected: str = ""
    awaits: str = ""  # the mend elsewhere this row waits for
    wait: float = 0.0
    remember: bool = False
    settings: tuple = ()  # (("module.NAME", "value"), ...)
    program: str = ""
    slow: bool = False
    says: str = ""  # what the line's answer must say besides (a refusal's reason)


# The table in parts, each typed into terminals of its own on a gateway of its own (the suite
# runs them side by side): a row meets what the rows before it in its part left, and a part
# begins on a flat account with nothing working.
PARTS = {
    "limits": [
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
    ],
    "neighbours and ticks": [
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
        Row(
            "buy SNDL 1000 LMT 0.4351", "new BUY 1000 SNDL LMT 0.4351"
        ),  # its own ticks, not AAPL's
        Row("cancel {order}", "cancel BUY 1000 SNDL LMT 0.4351"),
        Row("buy SPX 1 LMT 6100"),
        # a change adds no price the order has no place for
        Row("working BUY 10 AAPL MKT"),
        Row("modify {order} @ 200"),
        Row("cancel {order}", "cancel BUY 10 AAPL MKT"),
        Row("working SELL 10 AAPL STP 240"),
        Row("modify {order} @ 230"),
        Row("cancel {order}", "cancel SELL 10 AAPL STP aux 240"),
        # a row holding a credit spread trades at a credit, priced from its own quote
        Row(f'add "sto 1 {CALL} bto 1 {HIGHER}"', remember=True),
        Row("buy :{row} 1 LMT -9.004", f"new BUY 1 -1*{CALL} +1*{HIGHER} LMT -9.01"),
        Row("cancel {order}", f"cancel BUY 1 -1*{CALL} +1*{HIGHER} LMT -9.01"),
        Row("buy :{row} -1 LMT", f"new SELL 1 -1*{CALL} +1*{HIGHER} LMT -3.39"),
        Row("cancel {order}", f"cancel SELL 1 -1*{CALL} +1*{HIGHER} LMT -3.39"),
    ],
    "evict and a second client": [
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
        # an exemption lapses with its reason: a change is judged as the order it would become
        Row("hold AAPL 9000 @ 200"),
        Row("buy AAPL -9000 LMT 300", "new SELL 9000 AAPL LMT 300"),
        Row("hold AAPL 0"),  # sold since by smaller orders
        Row("buy AAPL -9000 LMT 240"),  # a short worth 2.1M
        Row("modify {order} @ 240", says="An order worth 2,160,000.00 exceeds"),  # by a change
        Row("cancel {order}", "cancel SELL 9000 AAPL LMT 300"),
        # a row keeps its number, and a spread's own row trades as the spread
        Row("straddle SPY 0", remember=True),
        Row(f'buy "{CALL} {PUT}" 20000 LMT 1'),  # refused (40,000 across the legs); adds two rows
        Row("buy :{row} 1 LMT 1.70", f"new BUY 1 {STRADDLE} LMT 1.7"),  # the straddle, not a leg
        Row("cancel {order}", f"cancel BUY 1 {STRADDLE} LMT 1.7"),
        Row(f'add "bto 1 {CALL} sto 1 {HIGHER}"', remember=True),
        Row("buy :{row} 1 LMT 1", f"new BUY 1 +1*{CALL} -1*{HIGHER} LMT 1"),
        Row("cancel {order}", f"cancel BUY 1 +1*{CALL} -1*{HIGHER} LMT 1"),
        # valued by its legs, each at the side it trades at (5M), never at its net price (300,000)
        Row("buy :{row} 1000 LMT 3", says="An order worth 5,047,000.00 exceeds the largest"),
        # a combination whose legs cancel trades nothing
        Row('buy "AAPL -AAPL" 1 LMT 1', says="names AAPL on both sides: its legs cancel"),
        Row('buy "AAPL -AAPL" 1 LMT 100', says="names AAPL on both sides: its legs cancel"),
        # one contract named twice on a side is no combination the broker takes
        Row('buy "AAPL AAPL" 3 LMT 100', says="names AAPL twice on one side"),
        Row(f'buy "{CALL} {CALL} -{HIGHER}" 1 LMT 1', says=f"names {CALL} twice on one side"),
    ],
    "settings": [
        # the limits are read through the checked reader; none is set where nothing reads it
        *(
            Row(line, settings=((f"velkor.ordergate.{name}", value),), says=f"{name} must be")
            for line, name, value in (
                ("buy AAPL 4300 LMT 240", "BUY_MAX_VALUE", "inf"),
                ("buy AAPL 2 LMT 200", "BUY_MAX_QUANTITY", "True"),
                ("buy AAPL 1 LMT 200", "WORKING_ORDERS_WAIT", "nan"),
                ("orders", "WORKING_ORDERS_AGE", "nan"),
            )
        ),
        Row(
            "buy AAPL 100 LMT 200",
            settings=(("velkor.cmds.orders.buy.BUY_MAX_QUANTITY", "5"),),
            says="the order limits are settings of the order gate",
        ),
    ],
    "the gate": [
        # the gate is a wall: the client behind it is out of reach
        *(
            Row(f"{path}.placeOrder", program=PAST_THE_GATE.format(path), says="has no attribute")
            for path in ("state.ib.broker", "state.ib.client")
        ),
    ],
    "refusals said, a slow gateway, two terminals": [
        # scale-in over the limits, or stepping away from the market, fails its line
        Row("scale MSFT 20000 MKT", wait=1.0, says="error: scale failed: 20,000 exceeds"),
        Row("scale AAPL 10 LMT ticklow=-1 tickhigh=-1", wait=1.0, says="away from the market"),
        # a change that asks for none says so; one refused says why
        Row("buy AAPL 10 LMT 200", "new BUY 10 AAPL LMT 200"),
        Row("modify {order} @ -0", says="@ -0 is a limit price not above 0"),
        Row("modify {order} 0", says="0 is a quantity not above 0"),
        Row("modify {order} -5", says="-5 is a quantity not above 0"),
        Row("modify {order} @ 1e-9", says="not sent: 1e-09 rounds to 0.0 at the tick of AAPL"),
        Row("cancel {order}", "cancel BUY 10 AAPL LMT 200"),
        Row("buy AAPL 5 MKT", "new BUY 5 AAPL MKT"),
        Row("2> buy AAPL 5 MKT", "new BUY 5 AAPL MKT client 2"),
        # orders and evict never wait; under a gateway too slow to list the working orders, no
        # order on a contract the account holds (the list judges what may reduce it) leaves
        Row("orders", slow=True),
        Row("buy AAPL 1 LMT 200", slow=True, says="The gateway is slow"),
        # two terminals evict a moment apart: the second closes nothing the first already closes
        Row("evict * || 2> evict *", "new SELL 10 AAPL MIDPRICE"),
        Row("buy AAPL 5 MKT", "new BUY 5 AAPL MKT"),
        Row("2> buy AAPL 5 MKT", "new BUY 5 AAPL MKT client 2"),
        Row(
            "evict * -1 0 LMT || 2> evict * -1 0 LMT",  # the first's close rests: the second's is refused
            "new SELL 10 AAPL LMT 229.6",
            says="Nothing is left to close of AAPL",
        ),
        Row("cancel AAPL", "cancel SELL 10 AAPL LMT 229.6"),
        Row("hold AAPL 0"),
        # a dollar amount is sized at the dearest price its steps reach: 2 at 6.90, never 3 at 6.75
        Row(
            f"scale {AAPL_CALL} $2060 LMT ticklow=0 tickhigh=1",
            f"new BUY 2 {AAPL_CALL} LMT 6.75; change BUY 2 {AAPL_CALL} LMT 6.9",
            wait=3.0,
        ),
    ],
}


@dataclasses.dataclass
class Result:
    row: Row
    line: str  # as typed, the order id filled in
    received: list[str]
    answer: str

    @property
    def holds(self) -> bool:
        expected = self.row.expected.split("; ") if self.row.expected else []
        return self.received == expected and self.row.says in self.answer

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
    async def start(
        cls,
        port: int,
        home: Path,
        wait: float,
        client: int = 1,
        settings: tuple = (),
        program: str = "",
    ) -> Terminal:
        env = dict(os.environ, HOME=str(home), NO_COLOR="1")
        (home / f"data-{client}").mkdir(exist_ok=True)
        command = [str(ROOT / "scripts" / "terminal")]
        if settings or program:  # the terminal's program, with its module settings set first
            command = [str(ROOT / ".venv" / "bin" / "python"), "-c", LAUNCH]
            command += [json.dumps(dict(settings)), program]
        command += ["--ibkr", f"127.0.0.1:{port}"]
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

    async def type(self, line: str, whole: bool = False) -> str:
        """Types the line and waits for its answer (at most `wait` seconds); `whole`: all the
        terminal said until then, what it said as it started included. A terminal that ends
        instead answers what it said before it ended."""
        self.syncs += 1
        mark = f"{PROMPT}# settled {self.syncs}\n"
        start = 0 if whole else len(self.out)
        try:
            self.process.stdin.write(f"{line}\n# settled {self.syncs}\n".encode())
            await self.process.stdin.drain()
        except (BrokenPipeError, ConnectionResetError):
            pass  # it ended: what it said is read below

        async def answered():
            while mark not in self.out[start:]:
                chunk = await self.process.stdout.read(65536)
                if not chunk:
                    return False
                self.out += chunk.decode(errors="replace")
            return True

        if not await asyncio.wait_for(answered(), self.wait):
            return "the terminal ended: " + " ".join(self.out[start:].split()[-40:])
        block = self.out[start : self.out.index(mark, start)]
        if whole:
            return block.strip()
        _, _, answer = block.partition(f"{PROMPT}{line}\n")
        return answer.strip()

    async def lastRow(self) -> str:
        """The number of the quote table's last row, as an empty line shows the table."""
        table = await self.type("")
        rows = re.findall(r"^:(\d+) ", table, flags=re.M)
        return rows[-1] if rows else ""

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


async def run_parts(wait: float = 120.0) -> list[Result]:
    """Runs the table's parts one after another, each on a gateway of its own; each row's result."""
    return [result for rows in PARTS.values() for result in await run_table(rows, wait)]


async def run_table(rows: list[Row], wait: float = 120.0) -> list[Result]:
    """Runs the rows in the terminals on a fresh simulated gateway; each row's result."""
    sys.path.insert(0, str(ROOT / "build" / "release" / "pkg"))
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway.server import SimGateway

    from velkor.sim.gateway import session

    gateway = SimGateway(SEED, SimClock(MARKET_TIME, frozen=True))
    _, port = await gateway.start("127.0.0.1", 0)
    recorder = Recorder(gateway.model)
    results, order, row_number = [], "", ""
    with tempfile.TemporaryDirectory(prefix="order-table-") as home:
        terminals = {}
        try:
            for client in typed_at_clients(rows):
                terminals[client] = await Terminal.start(port, Path(home), wait, client)
            for row in rows:
                line = row.typed.replace("{order}", order).replace("{row}", row_number)
                if setup(line):
                    if line.startswith("hold "):
                        hold(gateway.model, line.split()[1:])
                    else:
                        order = working(gateway.model, line.split()[1:])
                    results.append(Result(row, line, [], ""))
                    await asyncio.sleep(SETUP_SETTLES)  # the terminals hear of it first
                    continue
                before = len(recorder.received)
                listing = session.HANDLERS[OPEN_ORDERS]
                if row.slow:
                    session.HANDLERS[OPEN_ORDERS] = unanswered
                try:
                    if row.settings or row.program:
                        answer = await own_terminal(port, Path(home), wait, row)
                    else:
                        answer = await typed_at(terminals, line, recorder, wait)
                finally:
                    session.HANDLERS[OPEN_ORDERS] = listing
                await asyncio.sleep(row.wait)
                await quiet(recorder, wait)
                if line.startswith("buy ") and (found := re.search(r"'orderId': (\d+)", answer)):
                    order = found[1]
                if row.remember:
                    row_number = await terminals[1].lastRow()
                results.append(Result(row, line, recorder.received[before:], answer))
        finally:
            for terminal in terminals.values():
                await terminal.close()
            await gateway.stop()
    return results


def typed_at_clients(rows: list[Row]) -> list[int]:
    """The terminals the rows' lines are typed at: 1, and 2 for a line "2> ..." (a row with
    settings or a program has a terminal of its own)."""
    lines = [r.typed for r in rows if not (setup(r.typed) or r.settings or r.program)]
    parts = [part for line in lines for part in line.split(" || ")]
    return sorted({2 if part.startswith("2> ") else 1 for part in parts})


# The open-orders request of every client: a `slow` row's gateway leaves it unanswered.
OPEN_ORDERS = 16


async def unanswered(session, fields) -> None:
    """A gateway too slow to list the account's open orders."""


async def typed_at(terminals: dict, line: str, recorder: Recorder, wait: float) -> str:
    """Types `line` ("A || 2> B": A, then B once the gateway has received what A sent or A has
    answered, both running at once); the answers, " || " between them. B waits for the gateway
    rather than for a time: under load a terminal may take any time to send, and a second line
    typed a fixed time after the first can reach the gateway first."""

    async def one(part: str) -> str:
        client, typed = (2, part[3:]) if part.startswith("2> ") else (1, part)
        return await terminals[client].type(typed)

    started, seen = [], 0
    for part in line.split(" || "):
        if started:
            await sent_or_answered(recorder, seen, started[-1], wait)
        seen = len(recorder.received)
        started.append(asyncio.ensure_future(one(part)))
    return " || ".join(await asyncio.gather(*started))


async def sent_or_answered(recorder: Recorder, seen: int, typed: asyncio.Future, wait: float):
    """Waits (at most `wait` seconds) until the gateway has received more than `seen` orders,
    changes or cancels, or the typed line has answered."""
    async with asyncio.timeout(wait):
        while len(recorder.received) == seen and not typed.done():
            await asyncio.sleep(0.01)


async def own_terminal(port: int, home: Path, wait: float, row: Row) -> str:
    """Types the row's line at a terminal of its own (client 3), started with its settings or
    running its program; what it said."""
    terminal = await Terminal.start(port, home, wait, 3, row.settings, row.program)
    try:
        if not row.program:
            return await terminal.type(row.typed)
        said = ""
        async with asyncio.timeout(wait):
            while "program: " not in said:  # it runs once the terminal has connected
                said = await terminal.type("#", whole=True)
        return next(line for line in said.splitlines() if line.startswith("program: "))
    finally:
        await terminal.close()


# The terminal's program with module settings set first and, when given, a statement run once
# it has connected (`state` the host): argv is the settings (JSON), the statement, then the
# terminal's own arguments. What the statement raised is said on a line of its own.
LAUNCH = r"""
import asyncio, importlib, json, math, sys
settings, program, *args = sys.argv[1:]
VALUES = {"True": True, "False": False, "inf": math.inf, "nan": math.nan}
for name, text in json.loads(settings).items():
    module, _, attr = name.rpartition(".")
    value = VALUES.get(text) if text in VALUES else float(text)
    setattr(importlib.import_module(module), attr, value)
if program:
    from velkor.cli import VUZADevovidEdi
    connected = VUZADevovidEdi.onConnected
    source = "async def past_the_gate(state):\n" + "".join(f"    {l}\n" for l in program.splitlines())
    scope = {}
    exec(source, scope)

    async def run(state):
        try:
            await scope["past_the_gate"](state)
            print("program: sent, nothing raised", flush=True)
        except Exception as error:
            print(f"program: {type(error).__name__}: {error}", flush=True)

    def onConnected(self):
        connected(self)
        asyncio.get_running_loop().create_task(run(self))

    VUZADevovidEdi.onConnected = onConnected
from velkor.cli.__main__ import runTerminal
sys.exit(runTerminal(args))
"""


def first_line(answer: str) -> str:
    """What a line answered, as the table shows it: its error with the reason it logged (a refused
    change's; a command that answers nothing says it in its log only), else what it warned of,
    else its answer; on one line, cut to 130 characters."""
    lines = answer.splitlines()
    errors = [line for line in lines if line.startswith("error:")]
    logged = [m[1] for line in lines if (m := re.search(r"\| ERROR +\| (.*)", line))]
    # without an error, what it warned of (a change that asks for none says so)
    logged = logged or [m[1] for line in lines if (m := re.search(r"\| WARNING +\| (.*)", line))]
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
            if r.row.says not in r.answer:
                lines.append(f"   {'':<{width}}     and said: {r.row.says}")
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
    results = asyncio.run(run_parts(wait=args.wait))
    print(show(results))
    return 0 if all(r.holds for r in results if r.counted) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
