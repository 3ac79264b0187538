"""Host services that stand apart from the quote table: the paper-trade log, the order
manager's position groups, the order language and the predicate store."""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from datetime import datetime

from velkor.helpers import amountSetting

# ---------------------------------------------------------------------------- paper trades

# The largest money a paper trade may move (quantity x price x multiplier, or quantity x
# multiplier without a price): far beyond any account, and far enough inside the floating-point
# range that a mark moving the position cannot overflow its report.
PAPER_MAX_VALUE = 1e15


class PaperEntry:
    """Simulated trades of one symbol, average-cost accounting; profits in money, the price
    moves times the multiplier of the entry's own instrument.

    A trade logged before its quote arrived (no price) still counts in the position; it is
    priced at the first mark the entry is given, and until then the report names it unpriced."""

    def __init__(self, multiplier=None):
        self.trades: list[tuple[float, float | None]] = []
        self._multiplierOf = multiplier  # () -> float | None, asked until it knows
        self._multiplier: float | None = None
        self.firstMark: float | None = None

    @property
    def multiplier(self) -> float:
        self._learnMultiplier()
        return self._multiplier or 1.0

    def _learnMultiplier(self) -> None:
        if self._multiplier is None and self._multiplierOf is not None:
            self._multiplier = self._multiplierOf()

    def log(self, qty: float, price: float | None) -> None:
        """Books a trade of `qty` (negative sells) at `price` (None: priced at the first mark).
        A quantity or price that is not a finite number, or a trade whose money passes
        PAPER_MAX_VALUE with the instrument's multiplier, is refused (ValueError naming it) and
        leaves the entry as it was."""
        self._learnMultiplier()  # the instrument is known now: the command resolved it first
        if not math.isfinite(qty):
            raise ValueError(f"The paper trade's quantity must be a finite number, not {qty}")
        if price is not None and not math.isfinite(price):
            raise ValueError(f"The paper trade's price must be a finite number, not {price}")
        most = amountSetting(__name__, "PAPER_MAX_VALUE")
        money = abs(qty) * (abs(price) if price else 1.0) * self.multiplier
        if not money <= most:
            raise ValueError(
                f"A paper trade of {qty:g} at {price if price is not None else 'the mark'} with "
                f"the multiplier {self.multiplier:g} moves {money:g}, beyond PAPER_MAX_VALUE "
                f"({most:g}) of velkor.cli.services"
            )
        self.trades.append((qty, price))

    def _book(self) -> dict:
        position = cost = realized = 0.0
        unpriced = 0
        for qty, price in self.trades:
            if not qty:
                continue
            price = self.firstMark if price is None else price
            if price is None:
                unpriced += 1
                position += qty
                continue
            if position and (position > 0) != (qty > 0):
                closing = min(abs(qty), abs(position))
                average = cost / position
                sign = 1 if position > 0 else -1
                realized += closing * sign * (price - average)
                cost -= sign * closing * average
                position -= sign * closing
                qty += sign * closing
            position += qty
            cost += qty * price
        return {"position": position, "cost": cost, "realized": realized, "unpriced": unpriced}

    @property
    def position(self) -> float:
        return self._book()["position"]

    def report(self, mark: float | None) -> dict:
        if self.firstMark is None and mark is not None:
            self.firstMark = mark
        book = self._book()
        position, cost, multiplier = book["position"], book["cost"], self.multiplier
        priced = not book["unpriced"]
        average = cost / position if position and priced else None
        unrealized = (
            None
            if mark is None or not position or not priced
            else (position * mark - cost) * multiplier
        )
        realized = book["realized"] * multiplier
        report = {
            "trades": len(self.trades),
            "position": position,
            "averagePrice": average,
            "realized": realized,
            "unrealized": unrealized,
            "mark": mark,
            "multiplier": multiplier,
            "total": realized + (unrealized or 0.0),
        }
        if book["unpriced"]:
            report["unpriced"] = book["unpriced"]
        return report


class PaperLog(dict):
    """Symbol text -> its PaperEntry, made on first use with the multiplier the host finds for
    that symbol (`multiplierFor(symbol)`, None while unknown)."""

    def __init__(self, multiplierFor=None):
        super().__init__()
        self._multiplierFor = multiplierFor

    def __missing__(self, symbol):
        find = self._multiplierFor
        entry = self[symbol] = PaperEntry(None if find is None else (lambda: find(symbol)))
        return entry


def paperLog(multiplierFor=None) -> PaperLog:
    return PaperLog(multiplierFor)


# ---------------------------------------------------------------------------- order manager


@dataclass
class GroupTrade:
    timestamp: datetime
    orderid: int
    qty: float
    average_price: float


@dataclass
class GroupPosition:
    key: int  # contract id
    contract: object
    qty: float = 0.0
    average_price: float = 0.0
    total_commission: float = 0.0
    realized: float = 0.0  # price difference x quantity of what was closed (no multiplier)
    trades: dict = field(default_factory=dict)  # execution id -> GroupTrade
    commissioned: set = field(default_factory=set)  # execution ids whose commission is booked


class PositionGroup:
    """The positions the session opened on one underlying symbol. `multiplier(contract)` sizes
    their money; `onTick(contract, price, action)` puts an order's price on the instrument's own
    ticks, on the trader's side (None while its tick rules are not known)."""

    def __init__(self, key: str, multiplier, onTick=None):
        self.key = key
        self.positions: list[GroupPosition] = []
        self._byKey: dict[int, GroupPosition] = {}  # each of `positions` by its contract id
        self._multiplier = multiplier
        self._onTick = onTick

    def held(self, key: int) -> GroupPosition | None:
        """The position on contract `key`, looked up: a day of fills on one underlying's
        strikes booked each through every position the group holds."""
        return self._byKey.get(key)

    def hold(self, contract) -> GroupPosition:
        """The position on `contract`, opened (flat) if the group holds none yet."""
        pos = self._byKey.get(contract.conId)
        if pos is None:
            pos = self._byKey[contract.conId] = GroupPosition(contract.conId, contract)
            self.positions.append(pos)
        return pos

    def _orders(
        self, sign: int, algo: str, fraction: float | None = None, held: bool = False
    ) -> list[str]:
        """Orders for each leg; `fraction` moves the price from the average, and with `held`
        it is taken in the held side's favour (a loss is below a long's average and above a
        short's). A price stands on the instrument's own ticks, on the trader's side of one."""
        lines = []
        for p in self.positions:
            if not p.qty:
                continue
            action = "BUY" if sign * p.qty > 0 else "SELL"
            text = f"{action} {abs(p.qty):g} {p.contract.localSymbol or p.contract.symbol} {algo}"
            if fraction is not None:
                move = fraction * (1 if p.qty > 0 or not held else -1)
                text += f" @ {self._price(p.contract, p.average_price * (1 + move), action)}"
            lines.append(text)
        return lines

    def _price(self, contract, price: float, action: str) -> str:
        onTick = self._onTick(contract, price, action) if self._onTick else None
        if onTick is None:
            return f"{price:.2f} (not on a tick: the instrument's tick rules are not known)"
        return f"{onTick:.2f}" if round(onTick, 2) == onTick else f"{onTick}"

    def open(self, algo: str = "LIM") -> list[str]:
        return self._orders(1, algo)

    def close(self, algo: str = "LIM") -> list[str]:
        return self._orders(-1, algo)

    def start(self, stopPct: float = 0.1, algo: str = "LIM") -> list[str]:
        """Entry orders ("ENTR") at the stop distance below the average price."""
        return self._orders(1, algo, -abs(stopPct))

    def stop(self, stopPct: float = 0.1, algo: str = "LIM") -> list[str]:
        """Exit orders ("EXIT") at the stop distance from the average price: a positive
        distance on the loss side of each leg as held, a negative one on its profit side."""
        return self._orders(-1, algo, -stopPct, held=True)

    def summary(self, stopPct: float = 0.1, priceFetcher=None) -> dict:
        cost = value = commission = realized = stopLoss = 0.0
        for p in self.positions:
            mult = self._multiplier(p.contract)
            price = priceFetcher(p.key) if priceFetcher else math.nan
            legCost = p.qty * p.average_price * mult
            cost += legCost
            # on the loss side of each leg as held, as the EXIT lines: below a long's cost,
            # above a short's
            stopLoss += legCost * (1 - stopPct * (1 if p.qty >= 0 else -1))
            value += p.qty * price * mult
            commission += p.total_commission
            realized += p.realized * mult
        return {
            "key": self.key,
            "legs": len(self.positions),
            "cost": cost,
            "value": value,
            "pnl": value - cost,
            "realized": realized,
            "commission": commission,
            "stopLoss": stopLoss,
        }


class OrderMgr:
    """Keeps the session's fills as position groups, one group per underlying symbol; the
    groups' order prices stand on each instrument's ticks through `onTick` (PositionGroup)."""

    def __init__(self, multiplier, onTick=None):
        self._groups: dict[str, PositionGroup] = {}
        self._multiplier = multiplier
        self._onTick = onTick

    def record(self, trade, fill) -> bool:
        """Books a fill in its position group, once: answers False for an execution booked
        before (the gateway reports the day's executions again at each connect)."""
        contract, execution = fill.contract, fill.execution
        group = self._groups.setdefault(
            contract.symbol, PositionGroup(contract.symbol, self._multiplier, self._onTick)
        )
        pos = group.hold(contract)
        if execution.execId and execution.execId in pos.trades:
            return False
        signed = execution.shares if execution.side == "BOT" else -execution.shares
        if pos.qty == 0:
            pos.average_price = execution.price
        elif (pos.qty > 0) == (signed > 0):
            pos.average_price = (pos.average_price * pos.qty + execution.price * signed) / (
                pos.qty + signed
            )
        else:
            # A fill against the position closes at the average (realizing the difference);
            # what goes beyond it opens the other side at the fill's price, as the broker keeps it.
            closed = min(abs(signed), abs(pos.qty))
            pos.realized += (
                closed * (execution.price - pos.average_price) * (1 if pos.qty > 0 else -1)
            )
            if abs(signed) > abs(pos.qty):
                pos.average_price = execution.price
        pos.qty += signed
        pos.trades[execution.execId] = GroupTrade(
            execution.time, execution.orderId, signed, execution.price
        )
        return True

    def recordCommission(self, trade, fill, report) -> bool:
        """Books a commission report once; answers False for one booked before (a gateway
        sends an execution's report again with every executions request)."""
        group = self._groups.get(fill.contract.symbol)
        pos = group.held(fill.contract.conId) if group else None
        if pos is None:
            return True
        if report.execId in pos.commissioned:
            return False
        pos.commissioned.add(report.execId)
        pos.total_commission += report.commission
        return True

    def position_groups(self) -> dict:
        """Contract id -> its position group (a group stands under each of its contracts)."""
        return {p.key: group for group in self._groups.values() for p in group.positions}


# ---------------------------------------------------------------------------- order language


@dataclass
class OrderRequest:
    symbol: str
    qty: float
    isMoney: bool = False
    config: dict = field(default_factory=dict)
    algo: str = "LMT"  # as `buy` names it: LMT, MKT, PRTMKT, MIDPRICE or AF
    price: float | None = None  # the typed limit (MIDPRICE's cap), None when none

    def __str__(self) -> str:
        extra = " ".join(f"{k}={v}" for k, v in self.config.items())
        sign = "-" if self.qty < 0 else ""
        amount = f"{sign}${abs(self.qty):g}" if self.isMoney else f"{self.qty:g}"
        price = f" @ {self.price:g}" if self.price is not None else ""
        return f"{self.symbol} {amount} {self.algo}{price} {extra}".strip()


# Options whose values are numbers; a number as the commands read one, always a float.
_NUMBER_OPTIONS = frozenset({"ticklow", "tickhigh"})


class OrderLang:
    """Reads an order text in `buy`'s forms, SYMBOL QTY|$AMOUNT [ALGO] [[@] PRICE], followed or
    preceded by options key=value (ticklow=0.5). The order's words are read by `buy`'s own rule
    (velkor.cmds.orders.buy.read_order), the option numbers by the commands' number rule, so an
    order reads here exactly as `buy` would read it; ValueError with the reason otherwise."""

    def parse(self, text: str) -> OrderRequest:
        import shlex

        from velkor.cmds.orders.buy import read_order
        from velkor.helpers import typedNumber

        try:
            words = shlex.split(text)  # a quoted spread stays one word, as `scale` quotes it
        except ValueError as error:
            raise ValueError(f"Not an order: {text!r} ({error})") from None
        config, order = {}, []
        for word in words:
            key, eq, value = word.partition("=")
            if not eq or not key or key[0] in "+-$.@" or key[0].isdigit():
                order.append(word)
                continue
            key = key.lower()
            if key in _NUMBER_OPTIONS:
                try:
                    config[key] = typedNumber(value)
                except ValueError:
                    raise ValueError(f"Not a number for {key}: {value!r}") from None
            else:
                config[key] = value
        if len(order) < 2:
            raise ValueError(f"An order needs a symbol and a quantity: {text!r}")
        read = read_order(order)
        return OrderRequest(
            str(read["symbol"]).upper(),
            read["quantity"],
            read["money"],
            config,
            read["algo"],
            read["price"],
        )


# ---------------------------------------------------------------------------- predicates


class PredicateStore:
    """Stores predicate texts by id and tracks which are active. Evaluating them belongs to
    the predicate engine, which this terminal does not include."""

    evaluates = False  # no engine here: a stored predicate never fires (the terminal says so)
    FORM = re.compile(r"(?:if\s+)?(\S+)\s+(.+?):\s*(.+)", re.IGNORECASE)
    # A condition that ends in a comparison's operator.
    OPEN_COMPARISON = re.compile(r"(?:[<>=!]=?|\b(?:above|below))\s*$", re.IGNORECASE)

    def __init__(self):
        self._predicates: dict[int, dict] = {}
        self._active: set[int] = set()
        self._next = 0

    def parse(self, text: str) -> int:
        match = self.FORM.fullmatch(text.strip())
        if not match:
            raise ValueError(f"Not a predicate (SYMBOL CONDITION: COMMAND): {text!r}")
        symbol, condition, command = match.groups()
        if self.OPEN_COMPARISON.search(condition):  # "last >": nothing to compare with
            raise ValueError(
                f"The condition {condition.strip()!r} compares with nothing: a value goes after "
                f"its operator (as in {symbol.upper()} last > 150: buy ...)"
            )
        self._next += 1
        self._predicates[self._next] = {
            "id": self._next,
            "symbol": symbol.upper(),
            "condition": condition,
            "command": command,
        }  # whether it runs once is told by its activation ("once"), not guessed before it
        return self._next

    def __getitem__(self, pid):
        return self._predicates.get(pid)

    def activate(self, pid: int, once: bool = False) -> None:
        self._predicates[pid]["once"] = once
        self._active.add(pid)

    def report(self):
        return dict(self._predicates), set(self._active)

    def remove(self, pid: int):
        self._active.discard(pid)
        return self._predicates.pop(pid)

    def clear(self) -> None:
        self._predicates.clear()
        self._active.clear()

    def clearActive(self) -> None:
        self._active.clear()
