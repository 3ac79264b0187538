"""Places random orders through the real client library (pacing on) on simulated gateways and
counts, over every run, the orders that break what a broker keeps whatever orders come:

- exits accepted whenever the entry is: a bracket's take-profit and stop-loss are taken whenever
  its entry is (they close what it opens), and so are the other orders of a one-cancels-all
  group whenever its first is (one of them fills, each of the first's contract and size);
- every order answered: each order gets a status or an error (one sent untransmitted: itself
  back) before the market's next step has been read, and none is left waiting at the end;
- cash independent of fill order: the account's cash is its starting cash less commissions and
  what the fills paid, a future's contracts counting from their average price (or their daily
  settlement) until they are closed, so that adds at one price or another move it by their
  commissions alone.

A run is a gateway of its own (a seed and a starting clock; the market steps between batches of
orders, by the run's own hand, so that "answered" means before the next step) with one to three
clients on one account. Its orders: brackets long and short (some entries larger than half the
funds, some a type the gateway refuses), one-cancels-all exits of a held position and pairs of
entries (types 1 to 3), stops and stop-limits by each trigger method, trailing stops and
stop-limits, futures bought or sold on (adds, now and then a close), limit and market orders,
cancels, and closes of what is held when the funds run low. The Friday runs go on on Monday.

    scripts/order-invariants                      # the default runs; status 1 on a violation
    scripts/order-invariants --orders 300 --runs 3
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import itertools
import logging
import math
import random
import sys
from datetime import datetime
from pathlib import Path
from zoneinfo import ZoneInfo

ROOT = Path(__file__).resolve().parents[1]
EASTERN = ZoneInfo("US/Eastern")
WAIT = 60.0  # seconds any one round trip may take
STOCKS = ("AAPL", "MSFT", "QQQ", "SPY", "TSLA", "AMZN")
FUTURES = ("ES", "MES")
TRIGGER_METHODS = (0, 1, 2, 3, 4, 7, 8)
TAKEN = frozenset({"PreSubmitted", "Submitted", "Filled"})
CANCEL_ERRORS = frozenset({161, 10147})  # a cancel of an order that has ended, or is unknown
INVARIANTS = (
    "exits accepted whenever the entry is",
    "every order answered",
    "cash independent of fill order",
)


def _at(text: str) -> datetime:
    return datetime.fromisoformat(text).replace(tzinfo=EASTERN)


@dataclasses.dataclass(frozen=True)
class Run:
    seed: int
    name: str
    start: datetime
    clients: int = 1
    monday: datetime | None = None  # where the clock goes halfway through a Friday run


RUNS = (
    Run(61, "mid-day", _at("2026-01-07T11:00:00")),
    Run(7, "pre-open", _at("2026-01-06T09:27:00")),
    Run(13, "mid-day, two clients", _at("2026-01-06T13:00:00"), clients=2),
    Run(29, "before the close", _at("2026-01-07T15:56:00")),
    Run(42, "Friday to Monday", _at("2026-01-09T15:50:00"), monday=_at("2026-01-12T09:35:00")),
    Run(5, "option expiry day", _at("2026-01-16T15:45:00")),
    Run(88, "mid-day, three clients", _at("2026-01-08T10:15:00"), clients=3),
    Run(3, "pre-open", _at("2026-01-08T09:25:00"), clients=2),
    Run(17, "Friday to Monday", _at("2026-01-16T15:58:00"), monday=_at("2026-01-20T09:31:00")),
    Run(61, "before the close, two clients", _at("2026-01-06T15:58:30"), clients=2),
)


def client_library():
    sys.path.insert(0, str(ROOT / "build" / "release" / "pkg"))
    import ib_async

    return ib_async


@dataclasses.dataclass
class Placed:
    """One order: its client, its place among linked orders, and its first answer."""

    trade: object
    client: int
    batch: int
    answer: str = ""  # "status <s>", "error <code>" or "held"
    taken: bool = False  # the gateway said it works, waits or filled
    refused: int = 0  # when an error came before that (the gateway did not take it), in turn
    errors: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Counts:
    orders: int = 0
    fills: int = 0
    refused: int = 0
    large_brackets: int = 0  # brackets whose entry takes more than half the available funds
    futures_adds: int = 0  # futures fills that add to a position at another price
    checks: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(INVARIANTS, 0))
    violations: dict = dataclasses.field(default_factory=lambda: dict.fromkeys(INVARIANTS, 0))
    notes: list = dataclasses.field(default_factory=list)

    def add(self, other: Counts) -> None:
        for name in ("orders", "fills", "refused", "large_brackets", "futures_adds"):
            setattr(self, name, getattr(self, name) + getattr(other, name))
        for name in INVARIANTS:
            self.checks[name] += other.checks[name]
            self.violations[name] += other.violations[name]
        self.notes += other.notes


class Ledger:
    """The cash the account must hold, from the fills as the clients are told of them: starting
    cash, less commissions, less what each fill paid; a future's contracts count from their
    average price until closed, and from the previous session's close once held into a new day,
    so that its cash is what closing (and each day's settlement) paid."""

    def __init__(self, cash: float):
        self.start = cash
        self.paid = 0.0  # what the fills paid
        self.fills: dict[int, list[tuple]] = {}  # a future's fills: (day, signed, price, mult)
        self.closes: dict[tuple[int, object], float] = {}  # (conId, day) -> settlement price
        self.seen: set[str] = set()
        self.adds = 0

    def fill(self, contract, execution) -> None:
        if execution.execId in self.seen:
            return
        self.seen.add(execution.execId)
        signed = execution.shares if execution.side == "BOT" else -execution.shares
        mult = float(contract.multiplier or 1)
        self.paid += signed * execution.price * mult
        if contract.secType == "FUT":
            day = execution.time.astimezone(EASTERN).date()
            fills = self.fills.setdefault(contract.conId, [])
            position, reference = _replay(fills, {}, contract.conId, None)
            if position and position * signed > 0 and execution.price != reference:
                self.adds += 1
            fills.append((day, signed, execution.price, mult))

    def position(self, conId: int) -> float:
        return sum(signed for _, signed, _, _ in self.fills.get(conId, []))

    def settle(self, conId: int, day, price: float) -> None:
        """What a future held into `day` settled at: the previous session's close."""
        self.closes[(conId, day)] = price

    def cash(self, commissions: float, today) -> float:
        held = 0.0
        for conId, fills in self.fills.items():
            position, reference = _replay(fills, self.closes, conId, today)
            held += position * reference * (fills[0][3] if fills else 1.0)
        return self.start - commissions - self.paid + held


def _replay(fills: list[tuple], closes: dict, conId: int, today) -> tuple[float, float]:
    """(position, reference price) of a future after its fills: a fill that opens counts from
    its price (the contracts held with them from their average), one into a new day first
    settles what is held at that day's close (when it is known)."""
    position = reference = 0.0
    held = None  # the day of the last fill
    for day, signed, price, _ in [*fills, (today, 0.0, 0.0, 0.0)]:
        if position and day is not None and day != held and (conId, day) in closes:
            reference = closes[(conId, day)]
        held = day
        closing = min(abs(signed), abs(position)) if position * signed < 0 else 0.0
        position -= math.copysign(closing, position) if closing else 0.0
        opening = math.copysign(abs(signed) - closing, signed) if signed else 0.0
        if opening:
            reference = (
                (reference * position + price * opening) / (position + opening)
                if position
                else price
            )
            position += opening
    return position, reference


class Desk:
    """A run's gateway, its clients and what they are told."""

    def __init__(self, run: Run, gateway, clients: list, rng: random.Random, counts: Counts):
        self.run, self.gateway, self.clients, self.rng = run, gateway, clients, rng
        self.counts = counts
        self.placed: dict[tuple[int, int], Placed] = {}
        self.due: list[Placed] = []  # placed since the last check
        self.now: datetime | None = None  # the gateway's clock, as a client last read it
        self.refusals = itertools.count(1)
        self.commissions: dict[str, float] = {}
        self.batch = 0
        self.tickers: dict[str, object] = {}
        self.contracts: dict[str, object] = {}
        self.ledger: Ledger | None = None
        # what the orders of a batch are made from, as it stood when the batch began (what the
        # clients are told meanwhile comes as the gateway answers, at no set moment)
        self.funds = 0.0
        self.quotes: dict[str, tuple[float, float]] = {}  # symbol -> (bid, ask)
        self.held: dict[str, float] = {}  # shares held, by symbol
        self.working: list[list] = []  # each client's working orders
        for n, ib in enumerate(clients):
            ib.errorEvent += lambda reqId, code, text, contract, n=n: self._error(
                n, reqId, code, text
            )
            ib.openOrderEvent += lambda trade, n=n: self._held(n, trade)
            ib.execDetailsEvent += lambda trade, fill: self._fill(fill)
            ib.commissionReportEvent += lambda trade, fill, report: self._commission(report)

    # -- what the clients are told

    def _placed(self, client: int, orderId: int) -> Placed | None:
        return self.placed.get((client, orderId))

    def _error(self, client: int, reqId: int, code: int, text: str) -> None:
        placed = self._placed(client, reqId)
        if placed is None:
            return
        placed.errors.append(f"{code} {text}")
        if not placed.answer:
            placed.answer = f"error {code}"
        if not placed.taken and not placed.refused and code not in CANCEL_ERRORS:
            placed.refused = next(self.refusals)

    def _held(self, client: int, trade) -> None:
        placed = self._placed(client, trade.order.orderId)
        if placed is not None and not placed.answer and not trade.order.transmit:
            placed.answer = "held"

    def _status(self, placed: Placed, trade) -> None:
        status = trade.orderStatus.status
        placed.taken = placed.taken or status in TAKEN
        if status != "PendingSubmit" and (not placed.answer or placed.answer == "held"):
            placed.answer = f"status {status}"

    def _fill(self, fill) -> None:
        self.counts.fills += fill.execution.execId not in self.ledger.seen
        self.ledger.fill(fill.contract, fill.execution)

    def _commission(self, report) -> None:
        self.commissions[report.execId] = report.commission

    # -- the market

    async def settle(self) -> None:
        """Everything sent so far has been answered, and what the answers started (a fill after
        an order is taken) has been told: turns of the loop the gateway shares, then a round
        trip of each client, twice."""
        for _ in range(2):
            for _ in range(3):
                await asyncio.sleep(0)
            for ib in self.clients:
                self.now = await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)

    async def step(self) -> None:
        await self.gateway.tick(self.rng.choice([1, 2, 5, 10, 20, 30]))

    def value(self, tag: str) -> float:
        values = {v.tag: v.value for v in self.clients[0].accountValues()}
        return float(values[tag])

    async def subscribe(self) -> None:
        """The quotes of every contract the run trades."""
        ib_async = client_library()
        for symbol in (*STOCKS, *FUTURES):
            contract = (
                ib_async.Future(symbol, "20260320", "CME")
                if symbol in FUTURES
                else ib_async.Stock(symbol, "SMART", "USD")
            )
            (contract,) = await self.clients[0].qualifyContractsAsync(contract)
            self.contracts[symbol] = contract
            self.tickers[symbol] = self.clients[0].reqMktData(contract)
        await self.settle()

    def look(self) -> None:
        """The account, the quotes and the working orders as a batch begins."""
        self.funds = self.value("AvailableFunds")
        self.quotes = {s: (t.bid, t.ask) for s, t in self.tickers.items()}
        self.held = {
            p.contract.symbol: p.position
            for p in self.clients[0].positions()
            if p.contract.secType == "STK"
        }
        self.working = [
            [t for t in ib.openTrades() if t.orderStatus.status != "PendingCancel"]
            for ib in self.clients
        ]

    # -- orders

    def place(self, client: int, symbol: str, order) -> Placed:
        ib = self.clients[client]
        trade = ib.placeOrder(self.contracts[symbol], order)
        placed = Placed(trade, client, self.batch)
        self.placed[(client, trade.order.orderId)] = placed
        self.due.append(placed)
        trade.statusEvent += lambda trade: self._status(placed, trade)
        self.counts.orders += 1
        return placed


def _order(**fields):
    return client_library().Order(**fields)


def _cents(price: float) -> float:
    return round(price + 1e-9, 2)


def _side(rng: random.Random) -> str:
    return rng.choice(["BUY", "SELL"])


@dataclasses.dataclass(frozen=True)
class Quote:
    bid: float
    ask: float


def _touch(quote: Quote, action: str) -> float:
    return quote.ask if action == "BUY" else quote.bid


class Orders:
    """The random orders of a run, each kind one method, and the checks each kind's links need."""

    def __init__(self, desk: Desk):
        self.desk = desk
        self.rng = desk.rng
        self.linked: list[tuple[Placed, list[Placed]]] = []  # (first, those taken with it)
        self.closing: list[Placed] = []  # the last close-out's orders
        self.brackets = 0
        self.closedIn = 0  # the batch of the last close-out

    async def any(self) -> None:
        kinds = [
            (self.bracket, 5),
            (self.oca_exits, 2),
            (self.oca_entries, 2),
            (self.stop, 3),
            (self.trailing, 3),
            (self.futures, 4),
            (self.plain, 2),
            (self.cancel, 2),
        ]
        if self.desk.funds < 0.5 * self.desk.ledger.start:
            await self.close_out()
        kind = self.rng.choices([k for k, _ in kinds], [w for _, w in kinds])[0]
        try:
            await kind()
        except LookupError:
            pass  # a market without a quote yet: no order this time

    def client(self) -> int:
        return self.rng.randrange(len(self.desk.clients))

    async def priced(self, symbol: str = "") -> tuple[str, Quote]:
        symbol = symbol or self.rng.choice(STOCKS)
        bid, ask = self.desk.quotes[symbol]
        if not (bid > 0 and ask > 0):
            raise LookupError(f"no quote of {symbol}")
        return symbol, Quote(bid, ask)

    def shares(self, price: float, share: float) -> int:
        """Shares whose initial margin (half their value) is `share` of the available funds."""
        funds = max(self.desk.funds, 0.0)
        return max(int(share * funds / (0.5 * price)), 1)

    async def bracket(self) -> None:
        symbol, t = await self.priced()
        action = _side(self.rng)
        buy = action == "BUY"
        share = self.rng.choice([0.05, 0.1, 0.2, 0.4, 0.6, 0.75, 0.9, 0.97, 1.3])
        qty = self.shares(t.ask, share)
        entry = _touch(t, action) + self.rng.choice([0, 0, 0.05, -0.2]) * (1 if buy else -1)
        away = self.rng.uniform(0.003, 0.02)
        profit = entry * (1 + away if buy else 1 - away)
        loss = entry * (1 - away if buy else 1 + away)
        orders = self.desk.clients[0].bracketOrder(
            action, qty, _cents(entry), _cents(profit), _cents(loss)
        )
        self.brackets += 1
        if self.brackets % 8 == 3:  # an entry the gateway refuses: its exits go with it
            orders[0].orderType, orders[0].auxPrice = "REL", 0.01
        client = self.client()
        if client:  # another client's ids: its own bracket of the same orders
            ib = self.desk.clients[client]
            parent = ib.client.getReqId()
            orders[0].orderId = parent
            for child in orders[1:]:
                child.orderId, child.parentId = ib.client.getReqId(), parent
        if 0.5 < share <= 1.0:
            self.desk.counts.large_brackets += 1
        placed = [self.desk.place(client, symbol, o) for o in orders]
        self.linked.append((placed[0], placed[1:]))

    async def oca_exits(self) -> None:
        """Exits of a held position in one group: a limit beyond the touch and a stop."""
        symbol, t = await self.priced()
        held = self.desk.held.get(symbol, 0.0)
        client = self.client()
        if not held:
            qty = self.shares(t.ask, self.rng.choice([0.2, 0.5, 0.8]))
            self.desk.place(client, symbol, _order(action="BUY", orderType="MKT", totalQuantity=qty))
            return
        action = "SELL" if held > 0 else "BUY"
        sell = action == "SELL"
        qty = abs(held)
        group = dict(ocaGroup=f"exits-{self.desk.batch}-{symbol}", ocaType=self.rng.choice([1, 2, 3]))
        away = self.rng.uniform(0.003, 0.02)
        members = [
            _order(
                action=action,
                orderType="LMT",
                totalQuantity=qty,
                lmtPrice=_cents(t.ask * (1 + away) if sell else t.bid * (1 - away)),
                **group,
            ),
            _order(
                action=action,
                orderType="STP",
                totalQuantity=qty,
                auxPrice=_cents(t.bid * (1 - away) if sell else t.ask * (1 + away)),
                **group,
            ),
        ]
        if self.rng.random() < 0.4:
            members.append(
                _order(
                    action=action,
                    orderType="TRAIL",
                    totalQuantity=qty,
                    trailingPercent=round(away * 100, 2),
                    **group,
                )
            )
        placed = [self.desk.place(client, symbol, o) for o in members]
        self.linked.append((placed[0], placed[1:]))

    async def oca_entries(self) -> None:
        """Entries of one stock in one group: a limit below the market and a stop (or a stop-
        limit) above it, of one size, for a pullback or a breakout: one can fill."""
        symbol, t = await self.priced()
        action = _side(self.rng)
        buy = action == "BUY"
        qty = self.shares(t.ask, self.rng.choice([0.2, 0.4, 0.6, 0.8]))
        group = dict(ocaGroup=f"entries-{self.desk.batch}", ocaType=self.rng.choice([1, 2, 3]))
        away = self.rng.uniform(0.002, 0.01)
        near, far = (t.bid * (1 - away), t.ask * (1 + away)) if buy else (t.ask * (1 + away), t.bid * (1 - away))
        members = [
            _order(action=action, orderType="LMT", totalQuantity=qty, lmtPrice=_cents(near), **group),
            _order(action=action, orderType="STP", totalQuantity=qty, auxPrice=_cents(far), **group),
        ]
        if self.rng.random() < 0.5:
            members[1].orderType, members[1].lmtPrice = "STP LMT", _cents(far * (1.003 if buy else 0.997))
        client = self.client()
        placed = [self.desk.place(client, symbol, o) for o in members]
        self.linked.append((placed[0], placed[1:]))

    async def stop(self) -> None:
        symbol, t = await self.priced()
        action = _side(self.rng)
        buy = action == "BUY"
        away = self.rng.uniform(0.001, 0.01)
        trigger = _cents(t.ask * (1 + away) if buy else t.bid * (1 - away))
        fields = dict(
            action=action,
            totalQuantity=self.shares(t.ask, self.rng.choice([0.03, 0.1])),
            auxPrice=trigger,
            triggerMethod=self.rng.choice(TRIGGER_METHODS),
            orderType="STP",
        )
        if self.rng.random() < 0.5:
            fields.update(orderType="STP LMT", lmtPrice=_cents(trigger * (1.002 if buy else 0.998)))
        self.desk.place(self.client(), symbol, _order(**fields))

    async def trailing(self) -> None:
        symbol, t = await self.priced()
        action = _side(self.rng)
        fields = dict(
            action=action,
            orderType="TRAIL",
            totalQuantity=self.shares(t.ask, self.rng.choice([0.03, 0.1])),
        )
        if self.rng.random() < 0.5:
            fields["trailingPercent"] = round(self.rng.uniform(0.1, 1.0), 2)
        else:
            fields["auxPrice"] = _cents(t.ask * self.rng.uniform(0.001, 0.01))
        if self.rng.random() < 0.4:
            fields.update(orderType="TRAIL LIMIT", lmtPriceOffset=0.05)
            if "trailingPercent" in fields:  # a trailing stop-limit trails by an amount
                fields["auxPrice"] = _cents(t.ask * fields.pop("trailingPercent") / 100)
        self.desk.place(self.client(), symbol, _order(**fields))

    async def futures(self) -> None:
        """A future bought or sold on (an add, mostly; now and then a close): client 1's, so
        that the fills of the contract reach the ledger in the order they were made."""
        symbol, t = await self.priced(self.rng.choice(["ES", "MES", "MES"]))
        held = self.desk.ledger.position(self.desk.contracts[symbol].conId)
        action = _side(self.rng)
        if held and self.rng.random() < 0.8:
            action = "BUY" if held > 0 else "SELL"
        if abs(held) >= 3:
            action = "SELL" if held > 0 else "BUY"
        qty = self.rng.choice([1, 1, 2])
        order = _order(action=action, orderType="MKT", totalQuantity=qty)
        if self.rng.random() < 0.3:
            order = _order(
                action=action,
                orderType="LMT",
                totalQuantity=qty,
                lmtPrice=_touch(t, action),
            )
        self.desk.place(0, symbol, order)

    async def plain(self) -> None:
        symbol, t = await self.priced()
        action = _side(self.rng)
        qty = self.shares(t.ask, self.rng.choice([0.03, 0.2]))
        if self.rng.random() < 0.5:
            order = _order(action=action, orderType="MKT", totalQuantity=qty)
        else:
            price = _touch(t, action) * (1 - 0.003 if action == "BUY" else 1 + 0.003)
            order = _order(action=action, orderType="LMT", totalQuantity=qty, lmtPrice=_cents(price))
        self.desk.place(self.client(), symbol, order)

    async def cancel(self) -> None:
        client = self.client()
        ib = self.desk.clients[client]
        working = self.desk.working[client]
        if working:  # one that ended since the batch began is answered with an error
            ib.cancelOrder(self.rng.choice(working).order)

    async def close_out(self) -> None:
        """The funds run low: the working orders are cancelled, what is held closed (once:
        closes still waiting for their market are left to fill)."""
        if self.closedIn == self.desk.batch:
            return
        self.closedIn = self.desk.batch
        working = {id(t) for each in self.desk.working for t in each}
        closing = {id(p.trade) for p in self.closing} & working
        for ib, each in zip(self.desk.clients, self.desk.working):
            for trade in each:
                if id(trade) not in closing:
                    ib.cancelOrder(trade.order)
        if closing:
            return
        self.closing = []
        for symbol, position in self.desk.held.items():
            if position:
                action = "SELL" if position > 0 else "BUY"
                order = _order(action=action, orderType="MKT", totalQuantity=abs(position))
                self.closing.append(self.desk.place(0, symbol, order))


async def run_one(run: Run, orders: int, say=print) -> Counts:
    """One run: its gateway, its clients and `orders` random orders; the invariants' counts."""
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway import SimGateway

    ib_async = client_library()
    counts = Counts()
    gateway = SimGateway(run.seed, SimClock(run.start, frozen=True))
    host, port = await gateway.start("127.0.0.1", 0)
    clients = []
    try:
        for n in range(run.clients):
            ib = ib_async.IB()  # the library's pacing stays on
            await ib.connectAsync(host, port, clientId=n + 1, timeout=WAIT)
            clients.append(ib)
        rng = random.Random(f"{run.seed}:{run.name}")
        desk = Desk(run, gateway, clients, rng, counts)
        await desk.settle()
        desk.ledger = Ledger(desk.value("TotalCashValue"))
        await desk.subscribe()
        made = Orders(desk)
        jumped = run.monday is None
        while counts.orders < orders:
            desk.batch += 1
            desk.look()
            for _ in range(rng.randrange(2, 7)):
                await made.any()
            await desk.settle()
            await desk.step()
            await desk.settle()
            if not jumped and counts.orders >= orders // 2:
                jumped = True
                gateway.clock.set(run.monday)
                await desk.step()
                await desk.settle()
                for symbol in FUTURES:
                    close = desk.tickers[symbol].close
                    desk.ledger.settle(desk.contracts[symbol].conId, run.monday.date(), close)
            check(desk, made, final=False)
        clients[0].reqGlobalCancel()
        await desk.settle()
        await desk.step()
        await desk.settle()
        check(desk, made, final=True)
    finally:
        for ib in clients:
            ib.disconnect()
        await gateway.stop()
    counts.futures_adds = desk.ledger.adds if clients else 0
    say(line(run, counts))
    return counts


def check(desk: Desk, made: Orders, final: bool) -> None:
    """The invariants over what the clients were told by now (after a step and a round trip)."""
    counts = desk.counts
    exits, answered, cash = INVARIANTS
    for first, others in made.linked:
        counts.checks[exits] += 1
        # an entry refused for itself is refused before its exits; one ended for its exits after
        refused = [p.refused for p in others if p.refused]
        if refused and not 0 < first.refused < min(refused):
            counts.violations[exits] += 1
            counts.notes.append(f"{desk.run.name}: exits refused, entry not: {_says(first, others)}")
    made.linked = []
    for placed in desk.due:
        counts.checks[answered] += 1
        counts.refused += bool(placed.refused)
        # every group the run sends ends with the order that transmits it: held untransmitted
        # after the step, an order waits for nothing that will come
        if not placed.answer or placed.answer == "held":
            counts.violations[answered] += 1
            counts.notes.append(f"{desk.run.name}: unanswered: {_says(placed, [])}")
    desk.due = []
    if final:  # nothing is left waiting for an answer that never comes
        for placed in desk.placed.values():
            if placed.trade.orderStatus.status == "PendingSubmit":
                counts.violations[answered] += 1
                counts.notes.append(f"{desk.run.name}: left pending: {_says(placed, [])}")
    counts.checks[cash] += 1
    commissions = sum(desk.commissions.get(e, 0.0) for e in desk.ledger.seen)
    expected = desk.ledger.cash(commissions, desk.now.astimezone(EASTERN).date())
    shown = desk.value("TotalCashValue")
    if abs(expected - shown) > 0.011:
        counts.violations[cash] += 1
        counts.notes.append(
            f"{desk.run.name}: cash {shown:,.2f}, the fills make it {expected:,.2f}"
        )


def _says(first: Placed, others: list[Placed]) -> str:
    return "; ".join(
        f"{p.trade.order.action} {p.trade.order.totalQuantity:g} {p.trade.order.orderType} "
        f"{p.answer}{' (' + p.errors[0][:120] + ')' if p.errors else ''}"
        for p in (first, *others)
    )


def line(run: Run, counts: Counts) -> str:
    found = ", ".join(f"{counts.violations[name]}" for name in INVARIANTS)
    return (
        f"seed {run.seed:>3} {run.name:<30} {counts.orders:>5} orders {counts.fills:>5} fills "
        f"{counts.refused:>4} refused  violations {found}"
    )


async def run_all(runs, orders: int, say=print) -> Counts:
    total = Counts()
    for run in runs:
        total.add(await run_one(run, orders, say))
    return total


def show(total: Counts) -> str:
    lines = [
        f"{total.orders} orders, {total.fills} fills, {total.refused} refused by the gateway; "
        f"{total.large_brackets} brackets whose entry takes more than half the funds, "
        f"{total.futures_adds} futures adds at a new price",
    ]
    for name in INVARIANTS:
        lines.append(
            f"  {name:<40} {total.checks[name]:>6} checked  {total.violations[name]:>4} violations"
        )
    lines += [f"  {note}" for note in total.notes[:20]]
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="order-invariants", description=" ".join(__doc__.split("\n\n")[0].split())
    )
    parser.add_argument("--orders", type=int, default=220, help="orders a run (default 220)")
    parser.add_argument(
        "--runs", type=int, default=len(RUNS), help=f"runs of the list (default {len(RUNS)})"
    )
    args = parser.parse_args(argv)
    logging.getLogger("ib_async").setLevel(logging.CRITICAL)
    from loguru import logger

    logger.remove()
    total = asyncio.run(run_all(RUNS[: args.runs], args.orders))
    print(show(total))
    return 1 if any(total.violations.values()) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
