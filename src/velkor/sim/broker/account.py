"""The account: values, summary, portfolio, positions and P&L, all following the fills, with
the test hooks that set a position or an account value.

Each holding has a line (`_Line`): what the account shows of it in one state of the market (its
mark, portfolio item, margin leg, the day's P&L and its P&L figures). A line is figured again
only when its holding changed (a holding notes its own changes), its market moved (a new state of
the market: every line), or orders took from its book or its underlying's; the account's margin
is a `margin.Book` that figures again only the rights of option groups whose legs changed, and its
sums of the lines' figures keep their running state at each holding's place (`sums.RunningSum`):
a change adds up again from its own place on, to the very figures a fresh sum in the holdings'
order gives. A fill in an account of thousands of positions figures one line and
one right of one group of options; a market step figures every line, in one valuation of the options
(`_figuringLines` is a generator, so that the gateway can give its loop turns between lines).

A new state of the market's lines is figured beside the account's own (`_Aside`) and set in a
piece of its own at the end, so that what reads the account while a step figures it (an order's
checks, in the gateway) reads the last figures whole, as a broker's risk check reads its last
figures, instead of figuring the rest of the step at once (`_readsLastFigures`).
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Iterator, Sequence

from ib_async import (
    AccountValue,
    Bag,
    Contract,
    PnL,
    PnLSingle,
    PortfolioItem,
    Position,
    Ticker,
)

from . import margin
from .common import Area, _Answered, _Holding, _multiplier
from .market_data import VALUED_TOGETHER
from .sums import RunningSum

ACCOUNT_TAGS = (
    "NetLiquidation TotalCashValue AvailableFunds BuyingPower ExcessLiquidity GrossPositionValue "
    "InitMarginReq MaintMarginReq EquityWithLoanValue FullAvailableFunds FullExcessLiquidity "
    "UnrealizedPnL RealizedPnL SettledCash Cushion"
).split()
# What the account adds up over its holdings, one figure per holding in the holdings' order (0.0
# where a holding has none, which changes no sum): the market value of positions that are not
# futures, of shares, its size, the unrealized P&L of held positions and of every line, futures'
# gains since their settlement, realized P&L and the day's P&L.
SUMS = "values shares gross unrealized unrealizedAll variation realized daily".split()
# Lines figured together: a piece of a step's work (a millisecond or two) between two of which
# the gateway may give its loop a turn (options are valued VALUED_TOGETHER at a time).
_FIGURED_TOGETHER = 50
_SET_TOGETHER = 500  # lines set in the account a piece (a line's setting costs a tenth as much)
_NO_SHARES = (math.nan,) * len(SUMS)  # a new line's shares are all set


def _legSign(action: str) -> float:
    return 1.0 if action.upper() == "BUY" else -1.0


class _Line:
    """What the account shows of one holding: the figures it was made from, its portfolio
    item, its margin leg (None when nothing is held), the day's P&L and the figures of its P&L
    (position, value, daily, unrealized, realized), and its share of the account's sums."""

    __slots__ = ("figures", "item", "leg", "daily", "pnl", "sums")

    def __init__(self, figures, item, leg, daily, pnl, sums):
        self.figures, self.item, self.leg = figures, item, leg
        self.daily, self.pnl, self.sums = daily, pnl, sums


class _Aside:
    """The lines of a new state of the market, figured beside the account's own: the options
    valued so far, the holdings still to figure and the lines figured (those that changed),
    set in the account together once all are figured. A step's pieces and a read that cannot
    wait (`_freshLines`) make progress on the same one."""

    __slots__ = ("state", "options", "valued", "todo", "pending", "setting", "done")

    def __init__(self, state: tuple, options: list[Contract], todo: list[int]):
        self.state, self.options, self.valued = state, options, 0
        self.todo = todo[::-1]  # taken from the end, in the holdings' order
        self.pending: list[tuple[int, _Line]] = []
        self.setting = self.done = False


class AccountMixin(Area):
    """Holdings by conId, account values, portfolio, positions and P&L."""

    def _initState(self) -> None:
        super()._initState()
        self._holdings: dict[int, _Holding] = {}
        self._places: dict[int, int] = {}  # conId -> the holding's place in the holdings' order
        self._futuresHeld: list[_Holding] = []
        self._changedHoldings: set[int] = set()  # noted by the holdings themselves
        self._lines: dict[int, _Line] = {}
        self._linesOf: tuple | None = None  # the state of the market the lines are of
        self._stale: set[int] = set()  # lines to figure again within that state
        self._unpublished: set[int] = set()  # lines changed since the last publication
        self._aside: _Aside | None = None  # a new state's lines being figured beside these
        # the lines were those of the market's state when the step in progress began, nothing
        # held or marked having changed since: what reads the account reads them meanwhile
        self._lastFigures = False
        self._lastValues: tuple | None = None  # the account's values as the step began, whole
        self._stepSymbols: set[str] = set()  # the symbols whose lines the step has moved
        self._linesChanged = 0
        self._optionsOn: dict[int, set[int]] = {}  # an underlying -> its options held
        self._legBases: dict[int, tuple] = {}
        # kept at each place, so that a fill adds up again from its own holding's place alone
        self._sums: dict[str, RunningSum] = {name: RunningSum() for name in SUMS}
        self._sumsInOrder = [self._sums[name] for name in SUMS]
        self._margin = margin.Book()
        self._figured: tuple | None = None  # (what the account values were figured of, them)
        self._pnlSingles: dict[int, PnLSingle] = {}
        self._pnlOrder: dict[int, int] = {}  # conId -> when its subscription began
        self._pnlCount = itertools.count()
        self._pnl: PnL | None = None
        self._accountOverrides: dict[str, str] = {}
        self._accountValues: dict[str, AccountValue] = {}
        self._marksOf: tuple | None = None
        self._portfolioShown: dict[int, PortfolioItem] = {}  # conId -> the line last told
        self._markCache: dict[object, tuple[float, float]] = {}

    def _holding(self, contract: Contract) -> _Holding:
        """The holding of a contract, made (nothing held) on first use."""
        held = self._holdings.get(contract.conId)
        if held is None:
            held = _Holding(contract, self._changedHoldings)
            self._places[contract.conId] = len(self._holdings)
            self._holdings[contract.conId] = held
            for values in self._sums.values():
                values.append(0.0)
            if contract.secType == "FUT":
                self._futuresHeld.append(held)
        return held

    # ------------------------------------------------------------------ marks

    def _mark(self, contract: Contract) -> float:
        return self._marks(contract)[0]

    def _marks(self, contract: Contract, looks: dict | None = None) -> tuple[float, float]:
        """(mark, previous close) of a contract: its market price (the close while it has
        none), read once for each state of the market (`_quoteState`, whose `_looks` a caller
        may hand in) however many figures of the account use it; an option's from its
        valuation alone, as its ticker would show it."""
        key = self._key(contract)
        takes = self._takes.get(contract.conId, 0)
        looks = self._looks() if looks is None else looks
        found = looks.get(key)
        if found is None or found[2] != takes:
            marks = None
            if contract.secType in ("OPT", "FOP"):
                marks = self._optionMarks(contract)
            if marks is None:
                t = Ticker(contract=contract)
                self._fill(t, sides=False)
                price = t.marketPrice()
                marks = (t.close if price != price else price, t.close)
            found = looks[key] = (*marks, takes)
        return found[:2]

    def _markOptions(self, options: list[Contract]) -> None:
        """Marks `options` from one valuation of them all (`_priceOptions`)."""
        looks = self._looks()
        for opt, priced in zip(options, self._priceOptions(options)):
            marks = self._optionMarks(opt, priced)
            if marks is not None:
                looks[opt.conId] = (*marks, self._takes.get(opt.conId, 0))

    def _looks(self) -> dict:
        """What the account read of the market in its present state (marks by contract key),
        let go when the market moves."""
        state = self._quoteState()
        if self._marksOf != state:
            self._marksOf, self._markCache = state, {}
        return self._markCache

    def _tookFrom(self, conId: int) -> None:
        """Orders took from a contract's book: its mark may have moved, and with it the lines of
        its holding and of the options held on it."""
        if conId in self._holdings:
            self._stale.add(conId)
        self._stale |= self._optionsOn.get(conId, set())

    # ------------------------------------------------------------------ lines

    def _lineState(self) -> tuple:
        return (self._quoteState(), self.clock.now().date())

    def _stepBegins(self) -> None:
        super()._stepBegins()
        self._lastFigures = (
            self._linesOf == self._lineState() and not self._stale and not self._changedHoldings
        )
        figured = self._figured
        whole = figured is not None and figured[0] == (self._linesOf, self._linesChanged, self.cash)
        self._lastValues = figured if self._lastFigures and whole else None
        self._stepSymbols = set()

    def _readsLastFigures(self) -> bool:
        """Whether what reads the account now reads its last figures as they stand: while a
        market step figures a new state of its lines beside them (before it sets them), when
        they were up to date as the step began and no holding or mark has changed since."""
        return (
            self._lastFigures
            and self._stepping
            and not self._stale
            and not self._changedHoldings
            and (self._aside is None or not self._aside.setting)
        )

    def _readsAtOnce(self) -> bool:
        """Whether reading the account now costs about a piece of a step in progress, not the
        rest of the step: no step, the last figures read (`_readsLastFigures`), or the step's
        lines figured (set now, at most, and its margin figured as it is read)."""
        aside = self._aside
        return (
            not self._stepping
            or self._readsLastFigures()
            or (aside.setting if aside is not None else self._lineState() == self._linesOf)
        )

    def _readsLastOf(self, symbols) -> bool:
        """Whether a check that reads the lines of `symbols` alone (None: every one) reads the
        last figures whole while the step sets its lines and figures their margin: it moved no
        line of those symbols, so that their lines and margin are those the account's last
        values were figured of, and the last values stand for the account beside them (a
        check of a symbol the step moved reads the step's own values, as its margin is)."""
        last = self._lastValues
        return (
            symbols is not None
            and last is not None
            and self._stepping
            and self._figured is last
            and last[0][2] == self.cash
            and not self._stale
            and not self._changedHoldings
            and self._stepSymbols.isdisjoint(symbols)
        )

    def _freshLines(self) -> None:
        """Brings every line up to date (but while a step figures them beside the last figures,
        which are read as they stand: `_readsLastFigures`). The margin is figured as it is
        read, of the symbols read."""
        if self._readsLastFigures():
            return
        for _ in self._figuringLinesAlone():
            pass

    def _figuringLines(self) -> Iterator[None]:
        """Brings every line up to date, a piece of work between two yields, then the margin's
        figures of what changed, so that the next read adds kept figures only."""
        yield from self._figuringLinesAlone()
        yield from self._margin.figuring()

    def _figuringLinesAlone(self) -> Iterator[None]:
        """The lines of `_figuringLines`: the options of a new state of the market valued
        together, then the lines, a few at a time, figured beside the account's own and set
        together; then what changed since, in place."""
        aside = self._aside
        if aside is not None and not aside.setting and aside.state != self._lineState():
            aside = self._aside = None  # of a market moved on since (its step cut short)
        if aside is not None:
            yield from self._figuringAside(aside)  # the one in progress, from where it stands
        state = self._lineState()
        if self._aside is None and state != self._linesOf:
            if self._stale or self._changedHoldings:
                self._lastFigures = False  # the last figures are not whole: none are read
            options = [
                h.contract for h in self._holdings.values() if h.contract.secType in ("OPT", "FOP")
            ]
            aside = self._aside = _Aside(state, options, list(self._holdings))
            # every line is figured in the new state: what was stale or changed in the last one
            # is among them, and what changes from now on is figured again once they are set
            self._stale = set()
            self._changedHoldings.clear()
            yield from self._figuringAside(aside)
        while self._stale or self._changedHoldings:
            self._stale |= self._changedHoldings
            self._changedHoldings.clear()
            due = list(self._stale)
            for start in range(0, len(due), _FIGURED_TOGETHER):
                looks, today = self._looks(), self.clock.now().date()
                for conId in due[start : start + _FIGURED_TOGETHER]:
                    if conId in self._stale:
                        self._figureLine(conId, looks, today)
                yield
        # Empty, but a set keeps the table it grew to (every holding, at a new state of the
        # market), and each look at it walks that table: let it go.
        self._stale.clear()

    def _figuringAside(self, aside: _Aside) -> Iterator[None]:
        """An `_Aside`'s work from where it stands (a step's, or a read's that finishes it)."""
        while aside.valued < len(aside.options):
            start = aside.valued
            aside.valued = start + VALUED_TOGETHER
            self._markOptions(aside.options[start : aside.valued])
            yield
        while aside.todo:
            looks, today = self._looks(), self.clock.now().date()
            for _ in range(min(_FIGURED_TOGETHER, len(aside.todo))):
                conId = aside.todo.pop()
                line = self._newLine(conId, looks, today)
                if line is not None:
                    aside.pending.append((conId, line))
                    self._stepSymbols.add(line.item.contract.symbol)
            yield
        aside.setting, self._lastFigures = True, False
        while aside.pending:
            for _ in range(min(_SET_TOGETHER, len(aside.pending))):
                self._setLine(*aside.pending.pop())
            yield
        if not aside.done:
            aside.done = True
            self._linesOf, self._aside = aside.state, None

    def _line(self, conId: int) -> _Line:
        """A holding's line, up to date."""
        return self._upToDate()[conId]

    def _upToDate(self) -> dict[int, _Line]:
        """Every holding's line, up to date (the market's state is read once, not once a line:
        reading it costs more than taking a line)."""
        if (
            self._stale
            or self._changedHoldings
            or self._aside is not None
            or self._lineState() != self._linesOf
        ):
            self._freshLines()
        return self._lines

    def _legBase(self, contract: Contract) -> tuple:
        """(underlying, broad-based, the futures margin) of a contract, as margin sees it."""
        base = self._legBases.get(contract.conId)
        if base is None:
            und, broad, futureMargin = None, False, (0.0, 0.0)
            if contract.secType in ("OPT", "FOP"):
                und = self.market.optionUnderlying(contract).contract
                broad = und.secType == "IND"
                futureMargin = self.market.futureMargin(und)
            elif contract.secType == "FUT":
                futureMargin = self.market.futureMargin(contract)
            base = self._legBases[contract.conId] = (und, broad, futureMargin)
        return base

    def _figureLine(self, conId: int, looks: dict, today) -> None:
        self._stale.discard(conId)
        self._changedHoldings.discard(conId)
        line = self._newLine(conId, looks, today)
        if line is not None:
            self._setLine(conId, line)

    def _newLine(self, conId: int, looks: dict, today) -> _Line | None:
        """A holding's line in the market's state of `looks`; None when it is the line held."""
        held = self._holdings[conId]
        held.startDay(today)
        contract = held.contract
        mark, close = self._marks(contract, looks)
        und, broad, futureMargin = self._legBase(contract)
        under = 0.0 if und is None else self._marks(und, looks)[0]
        figures = (
            held.position,
            held.avgCost,
            held.realized,
            held.settled,
            held.openingPosition,
            held.dayCost,
            mark,
            close,
            under,
        )
        line = self._lines.get(conId)
        if line is not None and line.figures == figures:
            return None
        position, mult = held.position, _multiplier(contract)
        value = position * mark * mult
        item = PortfolioItem(
            contract,
            position,
            mark,
            round(value, 2),
            held.avgCost,
            round(value - position * held.avgCost, 2),
            round(held.realized, 2),
            self.account,
        )
        opening = held.openingPosition * close * mult if held.openingPosition else 0.0
        daily = (value if position else 0.0) - opening - held.dayCost
        pnlValue = item.marketValue
        pnl = (
            int(position),
            pnlValue,
            round(daily, 2),
            round(pnlValue - position * held.avgCost, 2),
            item.realizedPNL,
        )
        leg = None
        if position:
            leg = margin.Leg(contract, position, mark, mult, under, broad, futureMargin)
        future = contract.secType == "FUT"
        shown = position and not future
        sums = (
            item.marketValue if shown else 0.0,
            item.marketValue if shown and contract.secType == "STK" else 0.0,
            abs(item.marketValue) if shown else 0.0,
            item.unrealizedPNL if position else 0.0,
            item.unrealizedPNL,
            self._variation(held, mark) if position and future else 0.0,
            held.realized,
            daily,
        )
        return _Line(figures, item, leg, daily, pnl, sums)

    def _setLine(self, conId: int, line: _Line) -> None:
        """Sets a holding's line in the account: its sums, its margin leg, and what is told."""
        held = self._lines.get(conId)
        und = self._legBase(line.item.contract)[0] if held is None else None
        if und is not None:  # a holding's underlying is noted with its first line
            self._optionsOn.setdefault(und.conId, set()).add(conId)
        self._lines[conId] = line
        if self._stepping:
            self._stepSymbols.add(line.item.contract.symbol)
        place = self._places[conId]
        # A share as it was is not set again, so that a sum no line moved (the realized P&L of
        # a market step) is not added up again: a zero of the other sign leaves a sum's bits.
        was = held.sums if held is not None else _NO_SHARES
        for running, share, before in zip(self._sumsInOrder, line.sums, was):
            if share != before:
                running[place] = share
        self._margin.set(conId, place, line.leg)
        self._unpublished.add(conId)
        self._linesChanged += 1

    # ------------------------------------------------------------------ margin and funds

    def _leg(self, contract: Contract, position: float) -> margin.Leg:
        """A holding as an order would leave it, as margin sees it: at the marks of its line
        while the last figures are read (`_readsLastFigures`), beside the others of them."""
        und, broad, futureMargin = self._legBase(contract)
        line = self._lines.get(contract.conId) if self._readsLastFigures() else None
        if line is not None:
            mark, under = line.figures[6], line.figures[8]
        else:
            mark, under = self._mark(contract), 0.0 if und is None else self._mark(und)
        return margin.Leg(
            contract,
            position,
            mark,
            _multiplier(contract),
            under,
            broad,
            futureMargin,
        )

    def _legsOf(self, contract: Contract, signed: float) -> list[tuple[Contract, float]]:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            legs = [
                (self.market.byConId(leg.conId), signed * leg.ratio * _legSign(leg.action))
                for leg in contract.comboLegs
            ]
        else:
            legs = [(self.market.byConId(contract.conId), signed)]
        return [(leg, amount) for leg, amount in legs if leg is not None]  # unlisted: no value

    def _marginWith(
        self, orders: list[tuple[Contract, float]] = (), symbols=None
    ) -> tuple[float, float]:
        """(initial, maintenance) margin of the holdings with `orders` (contract, signed
        quantity; a combo by its legs) filled on top; of those of `symbols` alone when given.
        A contract not held comes after the holdings, in the orders' order."""
        return self._marginOfLegs(
            [moved for contract, signed in orders for moved in self._legsOf(contract, signed)],
            symbols,
        )

    def _marginOfLegs(self, moves: list[tuple[Contract, float]], symbols=None):
        """`_marginWith` of the contracts the orders move (contract, signed quantity), in order."""
        if not self._readsLastOf(symbols):
            self._freshLines()
        changed: dict[int, list] = {}  # conId -> [contract, position, place]
        for leg, amount in moves:
            found = changed.get(leg.conId)
            if found is None:
                held = self._holdings.get(leg.conId)
                if held is not None:
                    found = [held.contract, held.position, self._places[leg.conId]]
                else:
                    found = [leg, 0.0, len(self._holdings) + len(changed)]
                changed[leg.conId] = found
            found[1] += amount
        changes = {
            conId: (place, self._leg(contract, position) if position else None)
            for conId, (contract, position, place) in changed.items()
        }
        return self._margin.total(symbols, changes)

    def _fundsNeeded(self, orders: list[tuple[Contract, float]], base=()) -> tuple[float, float]:
        """(funds, initial margin) that filling `orders` on top of the holdings and the `base`
        orders takes: the margin they add, and what they pay for options (whose value has no
        loan value) less what they receive for them; negative when they free funds."""
        return self._fundsOfMoves(
            [moved for contract, signed in orders for moved in self._legsOf(contract, signed)],
            [moved for contract, signed in base for moved in self._legsOf(contract, signed)],
        )

    def _fundsOfMoves(
        self, moves: list[tuple[Contract, float]], base: Sequence[tuple[Contract, float]] = ()
    ) -> tuple[float, float]:
        """`_fundsNeeded` of the contracts the orders move (contract, signed quantity), in
        order: a check weighs every working order, whose moves it made once."""
        sides: dict[int, tuple[Contract, float, float]] = {}
        for leg, amount in moves:
            _, bought, sold = sides.get(leg.conId, (leg, 0.0, 0.0))
            if amount > 0:
                bought += amount
            else:
                sold += amount
            sides[leg.conId] = (leg, bought, sold)
        return self._fundsOfSides(moves, sides, base)

    def _fundsOfSides(
        self,
        moves: list[tuple[Contract, float]],
        sides: dict[int, tuple[Contract, float, float]],
        base: Sequence[tuple[Contract, float]] = (),
    ) -> tuple[float, float]:
        """`_fundsOfMoves` with what is bought and sold of each contract added up (conId ->
        (contract, bought, sold)): an option bought pays its ask, one sold receives its bid."""
        # Margin pairs holdings of one symbol only (options with options and shares of their
        # underlying), so the symbols the orders touch are all that can change: the rest of a
        # large account is not weighed again for each order.
        symbols = {leg.symbol for leg, _ in base} | {leg.symbol for leg, _ in moves}
        before = self._marginOfLegs(list(base), symbols)[0]
        after = self._marginOfLegs([*base, *moves], symbols)[0]
        premium = 0.0
        for leg, bought, sold in sides.values():
            if leg.secType in ("OPT", "FOP"):
                for amount, side in ((bought, "BUY"), (sold, "SELL")):
                    if amount:
                        price = self._touch(leg, side) or 0.0
                        premium += amount * price * _multiplier(leg)
        return after - before + premium, after - before

    def _availableFunds(self, symbols=None) -> float:
        """Available funds as the account reports them (a value a test fixed included), beside
        the margin of `symbols` (None: every symbol's): of one account whole, the last figures
        while a market step figures its lines beside them (`_readsLastFigures`) or moved none
        of those symbols (`_readsLastOf`), else the step's own."""
        fixed = self._accountOverrides.get("AvailableFunds")
        if fixed is not None:
            try:
                return float(fixed)
            except ValueError:
                pass
        last = self._lastValues
        if last is not None and self._readsLastOf(symbols):
            return last[1]["AvailableFunds"]
        return self._account()["AvailableFunds"]

    # ------------------------------------------------------------------ account values

    def _account(self) -> dict[str, float]:
        """The account's values, figured again only when a line or the cash moved (an order's
        checks and the publication after its fill read them alike)."""
        self._settleFutures()
        self._freshLines()
        figures = (self._linesOf, self._linesChanged, self.cash)
        if self._figured is None or self._figured[0] != figures:
            self._figured = (figures, self._figureAccount())
        return dict(self._figured[1])

    def _figureAccount(self) -> dict[str, float]:
        sums = self._sums
        # a future's value is not the account's: its gain since the last settlement is
        variation = sums["variation"].total()
        shares = sums["shares"].total()
        net = self.cash + sums["values"].total() + variation
        equity = self.cash + shares + variation
        init, maint = self._margin.total()
        values = {
            "NetLiquidation": net,
            "TotalCashValue": self.cash,
            "SettledCash": self.cash,
            "AvailableFunds": equity - init,
            "FullAvailableFunds": equity - init,
            "BuyingPower": max(equity - init, 0) * margin.BUYING_POWER,
            "ExcessLiquidity": equity - maint,
            "FullExcessLiquidity": equity - maint,
            "GrossPositionValue": sums["gross"].total(),
            "InitMarginReq": init,
            "MaintMarginReq": maint,
            "EquityWithLoanValue": equity,
            "UnrealizedPnL": sums["unrealized"].total(),
            "RealizedPnL": sums["realized"].total(),
            "Cushion": (equity - maint) / net if net else 0.0,
        }
        return {k: round(v, 2) for k, v in values.items()}

    @staticmethod
    def _variation(held: _Holding, price: float) -> float:
        """A future's gain since its last settlement (or its fill)."""
        if held.settled is None:
            return 0.0
        return held.position * (price - held.settled) * _multiplier(held.contract)

    def _settleFuture(self, held: _Holding, price: float) -> None:
        """Pays a future's gain or loss up to `price` into cash, and counts on from there."""
        self.cash += self._variation(held, price)
        held.settled, held.settledOn = price, self.clock.now().date()

    def _fillFuture(self, held: _Holding, signed: float, price: float) -> None:
        """A future's fill (before the holding takes it): the contracts it closes pay their
        gain since their settlement (or their own fill) into cash; those it opens count from
        its price, the contracts held on from theirs, so that cash moves by commissions and
        what is closed, whatever the order of the fills. A holding not yet settled today
        settles first, so that contracts opened today never settle at yesterday's close."""
        if held.position and held.settledOn != self.clock.now().date():
            self._settleFuture(held, self._previousClose(held.contract))
        mult = _multiplier(held.contract)
        position, settled = held.position, held.settled
        closing = min(abs(signed), abs(position)) if position * signed < 0 else 0.0
        if closing:
            direction = 1.0 if position > 0 else -1.0
            self.cash += direction * closing * (price - settled) * mult
            position -= direction * closing
        opening = math.copysign(abs(signed) - closing, signed)
        if opening:
            settled = (
                (settled * position + price * opening) / (position + opening) if position else price
            )
            position += opening
        held.settled = settled if position else None
        held.settledOn = self.clock.now().date()

    def _previousClose(self, contract: Contract) -> float:
        return self._marks(contract)[1]

    def _settleFutures(self) -> None:
        """The daily settlement: on a new day, each future held since an earlier one settles at
        the previous session's close."""
        today = self.clock.now().date()
        for held in self._futuresHeld:
            if held.position and held.settledOn != today:
                self._settleFuture(held, self._previousClose(held.contract))

    # ------------------------------------------------------------------ publication

    def _publishAccount(self) -> None:
        """Recomputes account values, portfolio and P&L, emitting the events of what changed."""
        for _ in self._publishing():
            pass

    def _publishing(self) -> Iterator[None]:
        """`_publishAccount` a piece of work between two yields (a line, one line's events)."""
        if not self._connected:
            return
        self._settleFutures()
        yield from self._figuringLines()
        for tag, value in self._account().items():
            text = self._accountOverrides.get(tag, f"{value:.2f}")
            old = self._accountValues.get(tag)
            if old is None or old.value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
                self.accountSummaryEvent.emit(av)
        for tag, text in self._accountOverrides.items():
            if tag not in self._accountValues or self._accountValues[tag].value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
        changed, self._unpublished = self._unpublished, set()
        lines = self._lines  # fresh: each change since is published by whoever made it
        for conId in sorted(changed, key=self._places.__getitem__):
            item = lines[conId].item
            if self._portfolioShown.get(conId) is not item:  # a line unchanged is not told again
                self._portfolioShown[conId] = item
                self.updatePortfolioEvent.emit(item)
                yield
        yield from self._publishingPnL(changed)

    def accountValues(self, account: str = "") -> list[AccountValue]:
        return list(self._accountValues.values())

    def accountSummary(self, account: str = "") -> list[AccountValue]:
        return [v for v in self._accountValues.values() if v.tag in ACCOUNT_TAGS]

    def reqAccountSummaryAsync(self):
        """Publishes the summary (through its event); answers an awaitable, as ib_async's does,
        so a caller may ask without awaiting."""
        self._publishAccount()
        return _Answered()

    def portfolio(self, account: str = "") -> list[PortfolioItem]:
        lines = self._upToDate()
        return [lines[conId].item for conId, h in self._holdings.items() if h.position]

    def positions(self, account: str = "") -> list[Position]:
        return [
            Position(self.account, h.contract, h.position, h.avgCost)
            for h in self._holdings.values()
            if h.position
        ]

    async def reqPositionsAsync(self) -> list[Position]:
        return self.positions()

    # ------------------------------------------------------------------ P&L

    def reqPnLSingle(self, account: str, modelCode: str, conId: int) -> PnLSingle:
        pnl = self._pnlSingles.get(conId)
        if pnl is None:  # its own figures only: the others have not moved since they were made
            pnl = self._pnlSingles[conId] = PnLSingle(account or self.account, modelCode, conId)
            self._pnlOrder[conId] = next(self._pnlCount)
            if conId in self._holdings:
                self._setPnLSingle(pnl, self._line(conId))
                self.pnlSingleEvent.emit(pnl)
        return pnl

    @staticmethod
    def _setPnLSingle(pnl: PnLSingle, line: _Line) -> bool:
        """Brings a position's P&L to its line's figures; true when a figure changed."""
        before = (pnl.position, pnl.value, pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL)
        pnl.position, pnl.value, pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL = line.pnl
        return before != (pnl.position, pnl.value, pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL)

    def cancelPnLSingle(self, account: str, modelCode: str, conId: int) -> None:
        self._pnlSingles.pop(conId, None)
        self._pnlOrder.pop(conId, None)

    def pnlSingle(self, account: str = "", modelCode: str = "", conId: int = 0) -> list[PnLSingle]:
        return [p for p in self._pnlSingles.values() if not conId or p.conId == conId]

    def reqPnL(self, account: str, modelCode: str = "") -> PnL:
        if self._pnl is None:
            self._pnl = PnL(account or self.account, modelCode)
            self._updatePnL()
        return self._pnl

    def cancelPnL(self, account: str, modelCode: str = "") -> None:
        self._pnl = None

    def pnl(self, account: str = "", modelCode: str = "") -> list[PnL]:
        return [self._pnl] if self._pnl else []

    def _updatePnL(self) -> None:
        for _ in self._publishingPnL(set()):
            pass

    def _publishingPnL(self, changed: set[int]) -> Iterator[None]:
        """The P&L of the positions among the `changed` lines that a subscription follows (in
        the subscriptions' order), each told when its figures moved, then the account's."""
        singles = self._pnlSingles
        following = sorted(
            (conId for conId in changed if conId in singles), key=self._pnlOrder.__getitem__
        )
        for conId in following:
            pnl = singles.get(conId)
            if pnl is not None and conId in self._lines:
                if self._setPnLSingle(pnl, self._lines[conId]):
                    self.pnlSingleEvent.emit(pnl)
                    yield
        if self._pnl is not None:
            self._freshLines()
            sums = self._sums
            self._pnl.dailyPnL, self._pnl.unrealizedPnL, self._pnl.realizedPnL = (
                round(sums["daily"].added(), 2),
                round(sums["unrealizedAll"].added(), 2),
                round(sums["realized"].added(), 2),
            )
            self.pnlEvent.emit(self._pnl)

    # ------------------------------------------------------------------ test hooks

    def setPosition(
        self, contract: Contract, position: float, avgCost: float | None = None
    ) -> None:
        """Puts the account at an exact holding; `avgCost` is per unit with the multiplier, as reported."""
        if not contract.conId:
            raise ValueError(f"Contract is not qualified: {contract}")
        held = self._holding(contract)
        held.position = float(position)
        held.avgCost = (
            avgCost if avgCost is not None else self._mark(contract) * _multiplier(contract)
        )
        # held since before today: the day's P&L counts from the previous close
        held.day, held.openingPosition, held.dayCost = self.clock.now().date(), held.position, 0.0
        if contract.secType == "FUT":  # settled at the previous close
            held.settled, held.settledOn = self._previousClose(contract), self.clock.now().date()
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))
        self._publishAccount()

    def setAccountValue(self, tag: str, value) -> None:
        """Fixes one account value (as the broker reports it: text) until cleared."""
        self._accountOverrides[tag] = str(value)
        self._publishAccount()

    def _clearOverrides(self) -> None:
        super()._clearOverrides()
        self._accountOverrides.clear()
