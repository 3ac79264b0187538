"""One session of the table: a gateway process at its clock, clients of it, and what they see
(every quote of a subscription, each order's statuses, fills and errors)."""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import re
import sys
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

ROOT = Path(__file__).resolve().parents[2]
EASTERN = ZoneInfo("US/Eastern")
SEED = 7
# Where each session's clock starts (US/Eastern).
SESSIONS = {
    "open": "2026-01-06T09:29:40",
    "day": "2026-01-06T10:30:00",
    "close": "2026-01-06T15:59:30",
    "expiry": "2026-01-06T15:59:40",
    "account": "2026-01-07T11:00:00",  # rows that use the whole account, one at a time
}


def client_library():
    sys.path.insert(0, str(ROOT / "build" / "release" / "pkg"))
    import ib_async

    return ib_async


# ---------------------------------------------------------------------------- what a client sees


@dataclasses.dataclass(frozen=True)
class Quote:
    bid: float
    ask: float
    last: float
    bidSize: float
    askSize: float
    lastSize: float

    def touch(self, buy: bool) -> float:
        """What an order of this side trades at: the ask to buy, the bid to sell."""
        return self.ask if buy else self.bid


class Tape:
    """The quotes one contract's subscription showed, a quote to each market step (a step is
    known by its last trade and the day's volume; what a fill takes from the book within a step
    changes that step's quote, not the count). An event notes the step in force at it."""

    def __init__(self, ticker):
        self.ticker = ticker
        self.quotes: list[Quote] = []  # each step's quote as it first showed
        self._step: tuple | None = None
        ticker.updateEvent += lambda _: self.now()

    def current(self) -> Quote:
        t = self.ticker
        return Quote(t.bid, t.ask, t.last, t.bidSize, t.askSize, t.lastSize)

    def now(self) -> int:
        t = self.ticker
        step = tuple(None if v != v else v for v in (t.last, t.lastSize, t.volume))
        if step != self._step:
            self._step = step
            self.quotes.append(self.current())
        return len(self.quotes) - 1


class Watched:
    """One order: its statuses and fills, each with the quote in force, and its errors."""

    def __init__(self, trade, tape: Tape):
        self.trade, self.tape = trade, tape
        self.start: int | None = None  # the quote at which it began to work
        self.end: int | None = None  # the quote at which it ended
        self.fills: list[tuple[float, float, int, datetime, Quote]] = []
        self.statuses: list[tuple[str, int]] = []
        self.errors: list[tuple[int, str]] = []
        trade.statusEvent += self._status
        trade.fillEvent += self._fill

    def _status(self, trade) -> None:
        at = self.tape.now()
        self.statuses.append((trade.orderStatus.status, at))
        if trade.orderStatus.status == "Submitted" and self.start is None:
            self.start = at
        if trade.isDone() and self.end is None:
            self.end = at

    def _fill(self, trade, fill) -> None:
        e = fill.execution
        at = self.tape.now()
        self.fills.append((e.price, e.shares, at, e.time.astimezone(EASTERN), self.tape.current()))

    @property
    def status(self) -> str:
        return self.trade.orderStatus.status

    @property
    def done(self) -> bool:
        return self.trade.isDone()

    def codes(self) -> str:
        return ",".join(str(code) for code, _ in self.errors)


@dataclasses.dataclass
class Outcome:
    expected: str
    did: str

    @property
    def holds(self) -> bool:
        return self.expected == self.did


class Desk:
    """One session: a gateway process at its clock, a client of it (and a second one that only
    asks), and the quotes of the contracts its rows trade."""

    def __init__(self, name: str, process, ib, other, wait: float):
        self.name, self.process, self.ib, self.other, self.wait = name, process, ib, other, wait
        self.tapes: dict[int, Tape] = {}
        self.watched: dict[int, Watched] = {}
        self.log: list[str] = []
        self.errors: list[tuple[int, int, str]] = []  # every error the client was sent
        self.books: dict[str, asyncio.Lock] = {}
        # the client library keeps one answer a kind for the clock and the open orders: one
        # such request at a time
        self.asking = asyncio.Lock()
        ib.errorEvent += self._error

    def exclusive(self, symbol: str) -> asyncio.Lock:
        """Rows that take a whole level of a book, or size an order by it, use it one at a
        time (what one takes, the other's quote shows)."""
        return self.books.setdefault(symbol, asyncio.Lock())

    @classmethod
    async def open(cls, name: str, wait: float) -> Desk:
        command = [sys.executable, "-m", "velkor.sim.gateway", "--port", "0", "--seed", str(SEED)]
        command += ["--clock", SESSIONS[name], "--tick", "1"]
        process = await asyncio.create_subprocess_exec(
            *command, stdin=asyncio.subprocess.DEVNULL, stderr=asyncio.subprocess.PIPE
        )
        lines: list[str] = []

        async def address() -> str:
            while True:
                line = (await process.stderr.readline()).decode(errors="replace")
                if not line:
                    raise RuntimeError(f"the {name} gateway ended:\n" + "".join(lines[-20:]))
                lines.append(line)
                if found := re.search(r"Simulated gateway on (\S+):(\d+)", line):
                    return found

        try:
            found = await asyncio.wait_for(address(), wait)
        except BaseException:
            process.kill()
            await process.wait()
            raise
        ib_async = client_library()
        ib = ib_async.IB()
        other = ib_async.IB()
        host, port = found[1], int(found[2])
        await ib.connectAsync(host, port, clientId=1, timeout=wait)
        await other.connectAsync(host, port, clientId=2, timeout=wait)
        desk = cls(name, process, ib, other, wait)
        desk.log = lines
        desk.drain = asyncio.create_task(desk._drain())  # the gateway's log, kept for a failure
        return desk

    async def _drain(self) -> None:
        while line := await self.process.stderr.readline():
            self.log.append(line.decode(errors="replace"))

    async def close(self) -> None:
        self.ib.disconnect()
        self.other.disconnect()
        self.process.terminate()
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(self.process.wait(), self.wait)
        if self.process.returncode is None:
            self.process.kill()
            await self.process.wait()
        self.drain.cancel()

    def _error(self, reqId: int, code: int, text: str, contract) -> None:
        self.errors.append((reqId, code, text))
        watched = self.watched.get(reqId)
        if watched is not None:
            watched.errors.append((code, text))

    # -- contracts and their quotes

    async def contract(self, contract):
        (found,) = await self.ib.qualifyContractsAsync(contract)
        return found

    async def stock(self, symbol: str):
        return await self.contract(client_library().Stock(symbol, "SMART", "USD"))

    async def tape(self, contract) -> Tape:
        """The contract's quote, subscribed once, with its first full quote arrived."""
        tape = self.tapes.get(contract.conId)
        if tape is None:
            tape = self.tapes[contract.conId] = Tape(self.ib.reqMktData(contract))
        await self.until(lambda: quoted(tape.ticker), f"a quote of {contract.localSymbol}")
        return tape

    async def fresh(self, tape: Tape) -> Quote:
        """The next quote the market's step brings (an order placed now meets it)."""
        seen = tape.now()
        await self.until(lambda: tape.now() > seen, "the market's next step")
        return tape.quotes[-1]

    # -- orders

    def place(self, contract, order, tape: Tape) -> Watched:
        trade = self.ib.placeOrder(contract, order)
        watched = self.watched[trade.order.orderId] = Watched(trade, tape)
        return watched

    def cancel(self, watched: Watched) -> None:
        if not watched.done:
            self.ib.cancelOrder(watched.trade.order)

    async def until(self, condition, what: str, seconds: float | None = None) -> bool:
        """Waits until `condition` holds (True), at most `seconds` (default: the desk's wait);
        False when it did not, unless no bound was given, which fails the row."""
        bound = self.wait if seconds is None else seconds
        loop = asyncio.get_running_loop()
        deadline = loop.time() + bound
        while not condition():
            if loop.time() > deadline:
                if seconds is None:
                    raise TimeoutError(f"{self.name}: waited {bound:g} s for {what}")
                return False
            await asyncio.sleep(0.02)
        return True

    async def now(self) -> datetime:
        """The gateway's clock."""
        async with self.asking:
            answer = await asyncio.wait_for(self.ib.reqCurrentTimeAsync(), self.wait)
        return answer.astimezone(EASTERN)

    async def settled(self, watched: Watched) -> None:
        """Its pending answers have come (a round trip after them)."""
        await asyncio.sleep(0.05)
        await self.now()

    async def open_elsewhere(self) -> list:
        """The open orders another client of the gateway is shown."""
        async with self.asking:
            return await asyncio.wait_for(self.other.reqAllOpenOrdersAsync(), self.wait)


async def spy_option(desk: Desk, right="C", expiry=5, away=0.0):
    """The SPY option of the `expiry`-th expiration at the strike nearest the last price plus
    `away`, qualified."""
    return await option_near(desk, "SPY", right, expiry, away)


async def option_near(desk: Desk, symbol: str, right="C", expiry=5, away=0.0):
    """`spy_option` of another underlying."""
    ib_async = client_library()
    (under,) = await desk.ib.qualifyContractsAsync(ib_async.Stock(symbol, "SMART", "USD"))
    chains = await desk.ib.reqSecDefOptParamsAsync(symbol, "", "STK", under.conId)
    chain = chains[0]
    spot = (await desk.tape(under)).quotes[-1].last
    strike = min(chain.strikes, key=lambda k: abs(k - (spot + away)))
    return await desk.contract(
        ib_async.Option(symbol, sorted(chain.expirations)[expiry], strike, right, "SMART")
    )


def quoted(ticker) -> bool:
    return all(v == v and v is not None for v in (ticker.bid, ticker.ask, ticker.last))


def cents(price: float) -> float:
    return round(price, 2)


def price_text(price: float) -> str:
    return f"{price:.4f}".rstrip("0").rstrip(".")


def what_it_did(w: Watched, since: int | None = None) -> str:
    """What the order did, as the table writes it (quotes counted from `since`)."""
    base = w.start if since is None else since
    if w.fills:
        shares = sum(s for _, s, *_ in w.fills)
        prices = sorted({p for p, *_ in w.fills})
        at = w.fills[0][2] - (base or 0)
        return f"fills {shares:g} @ {'/'.join(map(price_text, prices))} at quote +{at}"
    if w.errors:
        return f"{w.status}, error {w.codes()}"
    return f"{w.status}, no fill"
