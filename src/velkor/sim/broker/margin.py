"""Margin as a retail margin account computes it, for the simulated broker's account values.

The model (each figure per holding unless a pairing says otherwise):

- Stocks: 50% of the market value initial (Regulation T) and 25% maintenance (the exchange
  minimum), long and short alike. Many brokers ask 30% or more of a short position; this one
  does not.
- Options bought are paid in full: they have no loan value (the equity with loan value leaves
  them out) and hold no margin.
- Options sold naked hold the standard formula, initial and maintenance alike: the option's
  value plus 20% of the underlying's value (15% for a broad-based index, SPX here) less the
  amount it is out of the money, and at least its value plus 10% of the underlying's value
  (calls) or of the strike's (puts). A short futures option holds its value plus the future's
  own exchange margin (a simplification of the exchanges' risk arrays).
- Defined-risk spreads hold their maximum loss: a short option paired with a long one of the
  same underlying, right, expiry and multiplier holds the difference of the strikes when the long
  leg protects less than the short one's whole distance, and nothing when it protects it all; the
  premium paid or received is in the cash, so the funds move by exactly the spread's maximum
  loss. A short call spread beside a short put spread of the same underlying, expiry and
  multiplier whose short put's strike is at or below the short call's (an iron condor, or an iron
  butterfly) holds the larger of the two: at most one of them can finish in the money. Short calls
  left over are covered by long shares (and short puts by short shares), 100 a contract, and then
  hold nothing beyond the shares' own margin. Pairs are matched in strike order within one expiry
  first; a short equity option left over then pairs with a long one of the same right that
  expires later (a calendar or a diagonal), which holds the difference of the strikes when the
  long leg's strike is the worse one and nothing otherwise (the long option is worth at least the
  short one's exercise value when the short one expires). Futures options pair within one
  expiry alone (each expiry is an option on a future of its own).
- A short call and a short put left naked of one underlying and expiry (a short straddle or
  strangle) hold the larger of the two requirements plus the other's value: at most one of them
  can finish in the money.
- Futures hold the exchange's initial and maintenance margin per contract (the figures live with
  the simulated market's futures list); their value is not cash: only commissions and the daily
  settlement of their gains and losses move cash.

Account values follow: the equity with loan value is the cash plus the value of the shares (short
shares negative) plus the futures' gains not yet settled; available funds are that equity less
the initial margin, excess liquidity that equity less the maintenance margin, and buying power
four times the available funds (the figure a margin account's day trading buying power is).

`requirements` is the rule over a book of legs; `Book` keeps an account's legs as they change one
at a time and figures again only the option groups a change touches, to the same figures.
"""

from __future__ import annotations

import bisect
import itertools
import math
import operator
from collections import OrderedDict, defaultdict
from collections.abc import Generator, Iterable, Iterator
from dataclasses import dataclass

from ib_async import Contract

STOCK_INITIAL = 0.50
STOCK_MAINTENANCE = 0.25
NAKED_SHARE = 0.20
# Figures of one right of an option group figured beside a book (an order's check), kept by the
# name of the legs they were figured from.
RIGHTS_KEPT = 64
NAKED_BROAD_SHARE = 0.15  # of a broad-based index
NAKED_MINIMUM = 0.10
BUYING_POWER = 4.0  # times the available funds


@dataclass(frozen=True)
class Leg:
    """A holding as margin sees it: signed quantity, the mark of one unit, the multiplier, and for
    an option its underlying's price (for a futures option, the future's margins)."""

    contract: Contract
    position: float
    mark: float
    multiplier: float
    underPrice: float = 0.0
    broad: bool = False  # an option on a broad-based index
    futureMargin: tuple[float, float] = (0.0, 0.0)  # (initial, maintenance) of one contract


def naked(leg: Leg, contracts: float) -> float:
    """The standard requirement of `contracts` short options of `leg`."""
    c = leg.contract
    m, S, K = leg.multiplier, leg.underPrice, c.strike
    call = c.right.upper().startswith("C")
    if c.secType == "FOP":
        return contracts * (leg.mark * m + leg.futureMargin[0])
    outOfMoney = max(K - S, 0.0) if call else max(S - K, 0.0)
    share = NAKED_BROAD_SHARE if leg.broad else NAKED_SHARE
    each = leg.mark + max(share * S - outOfMoney, NAKED_MINIMUM * (S if call else K))
    return contracts * each * m


def _nakedMaintenance(leg: Leg, contracts: float) -> float:
    if leg.contract.secType == "FOP":
        return contracts * (leg.mark * leg.multiplier + leg.futureMargin[1])
    return naked(leg, contracts)


def _nakedBoth(leg: Leg, contracts: float) -> tuple[float, float]:
    """(initial, maintenance) of `contracts` short options of `leg`: one figure but for a
    futures option."""
    initial = naked(leg, contracts)
    if leg.contract.secType == "FOP":
        return initial, _nakedMaintenance(leg, contracts)
    return initial, initial


def requirements(legs: list[Leg]) -> tuple[float, float]:
    """(initial, maintenance) margin of a book of holdings."""
    initial = maintenance = 0.0
    shares: dict[str, float] = defaultdict(float)  # long shares by symbol, for covered calls
    groups: dict[tuple, list[Leg]] = defaultdict(list)
    for leg in legs:
        if not leg.position:
            continue
        if leg.contract.secType in ("OPT", "FOP"):
            groups[groupOf(leg)].append(leg)
            continue
        init, maint = _outright(leg)
        initial += init
        maintenance += maint
        if leg.contract.secType == "STK":
            shares[leg.contract.symbol] += leg.position
    for group in groups.values():
        init, maint = _optionGroup(group, shares)
        initial += init
        maintenance += maint
    return initial, maintenance


def groupOf(leg: Leg) -> tuple:
    """The options an option pairs with: one underlying and multiplier (a spread pairs options
    of one right, a call spread pairs with a put spread, and a short call with a short put, of
    one expiry; a short equity option with a long one expiring later), and for a futures option
    one expiry."""
    c = leg.contract
    expiry = c.lastTradeDateOrContractMonth if c.secType == "FOP" else ""
    return (c.secType, c.symbol, expiry, leg.multiplier)


def _outright(leg: Leg) -> tuple[float, float]:
    """(initial, maintenance) of shares or futures, which pair with nothing."""
    if leg.contract.secType == "STK":
        value = abs(leg.position * leg.mark * leg.multiplier)
        return value * STOCK_INITIAL, value * STOCK_MAINTENANCE
    if leg.contract.secType == "FUT":
        return abs(leg.position) * leg.futureMargin[0], abs(leg.position) * leg.futureMargin[1]
    return 0.0, 0.0


def _isCall(leg: Leg) -> bool:
    return leg.contract.right.upper()[:1] == "C"


def _sharesKey(shares: float) -> tuple[float, float]:
    """Shares as a key of figures: -0.0 apart from 0.0 (what is left of them differs)."""
    return shares, math.copysign(1.0, shares)


def _figuredBy(leg: Leg) -> tuple:
    """What a right's figures read of a leg."""
    c = leg.contract
    return (
        c.conId,
        c.secType,
        c.symbol,
        c.strike,
        c.right,
        leg.position,
        leg.mark,
        leg.multiplier,
        leg.underPrice,
        leg.broad,
        leg.futureMargin,
    )


def _entry(place: int, leg: Leg | None) -> tuple | None:
    return None if leg is None else (place, _figuredBy(leg))


def _figureRight(legs: list[Leg], shares: float, call: bool) -> tuple:
    """(initial, maintenance, (spreads, nakeds), shares left) of one right's `legs` with
    `shares` of their underlying to cover them."""
    if not legs:
        return 0.0, 0.0, ([], []), shares
    symbol = legs[0].contract.symbol
    left = defaultdict(float, {symbol: shares})
    init, maint, pairable = _oneRight(legs, left, call)
    return init, maint, pairable, left[symbol]


def _byPlace(member: tuple) -> int:
    return member[0]


_names = itertools.count()
# A right names what it holds by an earlier holding and the legs changed since, up to this many.
_CHANGES_NAMED = 8


class _Right:
    """The legs of one right of an option group held, by key with their place in the book, and
    their figures for the shares that could cover them. What it holds is named (`_name`, the
    legs changed since it was named): figures made beside the book for an order's check are
    kept under the name of the legs they were made of, and the book finds them once it holds
    those legs (the order filled), without naming every leg."""

    __slots__ = ("members", "_held", "results", "_name", "_changes")

    def __init__(self):
        self.members: dict[object, tuple[int, Leg]] = {}
        self._held: list[tuple[int, object, Leg]] | None = None  # in the book's order
        self.results: dict[tuple, tuple] = {}  # _sharesKey -> _figureRight's figures
        self._name = next(_names)
        self._changes: dict[object, tuple | None] = {}  # key -> _entry, since `_name`

    def put(self, key, place: int, leg: Leg | None) -> None:
        was, held = self.members.pop(key, None), self._held
        if was is not None and held is not None:
            del held[bisect.bisect_left(held, was[0], key=_byPlace)]
        if leg is not None:
            self.members[key] = (place, leg)
            if held is not None:
                bisect.insort(held, (place, key, leg), key=_byPlace)
        self._changed(key, place, leg)

    def replace(self, key, place: int, leg: Leg) -> bool:
        """`put` of a leg held under `key` at the same `place` (a market step's new mark): the
        leg takes its old one's place in the book's order, found once; false when `key` holds
        no leg at `place`."""
        was = self.members.get(key)
        if was is None or was[0] != place:
            return False
        self.members[key] = (place, leg)
        held = self._held
        if held is not None:
            held[bisect.bisect_left(held, place, key=_byPlace)] = (place, key, leg)
        self._changed(key, place, leg)
        return True

    def _changed(self, key, place: int, leg: Leg | None) -> None:
        self.results = {}
        if len(self._changes) < _CHANGES_NAMED:
            self._changes[key] = _entry(place, leg)
        else:  # a market step's: a name of its own
            self._name, self._changes = next(_names), {}

    def held(self) -> list[tuple[int, object, Leg]]:
        if self._held is None:
            self._held = sorted(
                ((place, key, leg) for key, (place, leg) in self.members.items()), key=_byPlace
            )
        return self._held

    def first(self, moved: dict | None = None) -> int | None:
        """The place of its first leg (with the legs of `moved` in place of theirs)."""
        for place, key, _ in self.held():
            if not moved or key not in moved:
                return place
        return None

    def figures(self, shares: float, call: bool, kept: OrderedDict) -> tuple:
        at = _sharesKey(shares)
        found = self.results.get(at)
        if found is None:
            if self._changes:
                found = kept.get((self._name, frozenset(self._changes.items()), at))
            if found is None:
                found = _figureRight([leg for *_, leg in self.held()], shares, call)
            self.results[at] = found
            if self._changes:  # named afresh: the changes are in the figures now
                self._name, self._changes = next(_names), {}
        return found

    def figuresWith(self, moved: dict, shares: float, call: bool, kept: OrderedDict) -> tuple:
        """`figures` of its legs with `moved` (key -> (place, leg or None)) in place of those
        held under the same keys, kept under the name of the legs they are of."""
        changes = dict(self._changes)
        for key, (place, leg) in moved.items():
            changes[key] = _entry(place, leg)
        name = (self._name, frozenset(changes.items()), _sharesKey(shares))
        found = kept.get(name)
        if found is not None:
            kept.move_to_end(name)
            return found
        held = list(self.held())
        for key in moved:
            was = self.members.get(key)
            if was is not None:
                del held[bisect.bisect_left(held, was[0], key=_byPlace)]
        for key, (place, leg) in moved.items():
            if leg is not None:
                bisect.insort(held, (place, key, leg), key=_byPlace)
        found = kept[name] = _figureRight([leg for *_, leg in held], shares, call)
        if len(kept) > RIGHTS_KEPT:
            kept.popitem(last=False)
        return found


class _Group:
    """The options of one group held, each right apart: a change to a call leaves the puts'
    figures as they were. Its figures are kept for the shares that could cover it."""

    __slots__ = ("rights", "_rightOf", "results")

    def __init__(self):
        self.rights = {True: _Right(), False: _Right()}
        self._rightOf: dict[object, bool] = {}
        self.results: dict[tuple, tuple[float, float, float]] = {}

    def replace(self, key, place: int, leg: Leg) -> bool:
        """`put` of a leg of the right held under `key` at the same place; false when it is
        not that."""
        call = self._rightOf.get(key)
        if call is None or call != _isCall(leg) or not self.rights[call].replace(key, place, leg):
            return False
        self.results = {}
        return True

    def put(self, key, place: int, leg: Leg | None) -> None:
        call = self._rightOf.pop(key, None)
        if call is not None:
            self.rights[call].put(key, place, None)
        if leg is not None:
            call = self._rightOf[key] = _isCall(leg)
            self.rights[call].put(key, place, leg)
        self.results = {}

    def first(self, moved: dict | None = None) -> int | None:
        """The place of its first leg (the groups add up in that order)."""
        calls, puts = self.rights[True].first(moved), self.rights[False].first(moved)
        if not moved:
            return puts if calls is None else (calls if puts is None else min(calls, puts))
        places = [calls, puts]
        if moved:
            places += [place for place, leg in moved.values() if leg is not None]
        return min((place for place in places if place is not None), default=None)

    def figures(self, shares: float, kept: OrderedDict, moved: dict | None = None) -> tuple:
        """(initial, maintenance, shares left) with `shares` of its underlying to cover it (and
        the legs of `moved` in place of theirs): each right's short options paired with its long
        ones, then with shares; then the call spreads paired with the put spreads they cannot
        lose beside."""
        byRight: dict[bool, dict] = {True: {}, False: {}}
        for key, (place, leg) in (moved or {}).items():
            call = self._rightOf.get(key) if leg is None else _isCall(leg)
            if call is not None:
                byRight[call][key] = (place, leg)
        initial = maintenance = 0.0
        spreads = {}
        for call in (True, False):
            right = self.rights[call]
            if byRight[call]:
                init, maint, spreads[call], shares = right.figuresWith(
                    byRight[call], shares, call, kept
                )
            else:
                init, maint, spreads[call], shares = right.figures(shares, call, kept)
            initial += init
            maintenance += maint
        savedInit, savedMaint = _paired(spreads[True], spreads[False])
        return initial - savedInit, maintenance - savedMaint, shares


class Book:
    """The requirements of an account's holdings as they change one at a time: a right of a group
    of options is figured again only when one of its legs changed (or the shares that may cover
    it), and the figures add up in the order `requirements` adds them for the legs in their
    places, so that they are the very figures it gives. What an order would change is figured
    beside the book (`total`'s `changes`), leaving what it holds as it is, and kept for the book
    to find once the order has filled."""

    def __init__(self):
        self._outright: dict[object, tuple[int, Leg, float, float]] = {}
        self._groups: dict[tuple, _Group] = {}
        self._groupOf: dict[object, tuple] = {}
        self._bySymbol: dict[str, tuple[set, set]] = defaultdict(lambda: (set(), set()))
        self._kept: OrderedDict[tuple, tuple] = OrderedDict()  # rights figured beside it
        # totals of what it holds (by the symbols asked, None: every one), until a leg changes:
        # an order's checks and the account's values ask again and again between two fills
        self._totals: dict[frozenset | None, tuple[float, float]] = {}
        self._sets = 0  # legs set so far

    def set(self, key, place: int, leg: Leg | None) -> None:
        """The leg held under `key` (None or a nil position: none), at its `place` in the
        book's order."""
        self._totals.clear()
        self._sets += 1
        group = self._groupOf.get(key)
        if (
            group is not None
            and leg is not None
            and leg.position
            and leg.contract.secType in ("OPT", "FOP")
            and groupOf(leg) == group
            and self._groups[group].replace(key, place, leg)
        ):
            return  # an option held on, at a new mark: its group and right hold it as before
        held = self._outright.pop(key, None)
        if held is not None:
            self._bySymbol[held[1].contract.symbol][0].discard(key)
        group = self._groupOf.pop(key, None)
        if group is not None:
            self._groups[group].put(key, place, None)
        if leg is None or not leg.position:
            return
        outright, groups = self._bySymbol[leg.contract.symbol]
        if leg.contract.secType in ("OPT", "FOP"):
            group = self._groupOf[key] = groupOf(leg)
            self._groups.setdefault(group, _Group()).put(key, place, leg)
            groups.add(group)
        elif leg.contract.secType in ("STK", "FUT"):
            self._outright[key] = (place, leg, *_outright(leg))
            outright.add(key)

    def total(
        self, symbols: Iterable[str] | None = None, changes: dict | None = None
    ) -> tuple[float, float]:
        """(initial, maintenance) of the holdings of `symbols` (every one's when None), with
        `changes` (key -> (place, leg or None)) in place of what is held under those keys."""
        held = None if symbols is None else frozenset(symbols)
        if not changes and held in self._totals:
            return self._totals[held]
        adding = self._adding(symbols, changes or {})
        while True:
            try:
                next(adding)
            except StopIteration as done:
                if not changes:
                    self._totals[held] = done.value
                return done.value

    def figuring(self) -> Iterator[None]:
        """Figures every group of the book that changed, one between two yields, so that the
        next `total` adds kept figures only."""
        if None not in self._totals:
            sets = self._sets
            total = yield from self._adding(None, {})
            if sets == self._sets:  # else a leg was set between two of its pieces
                self._totals[None] = total

    def _adding(self, symbols, changes: dict) -> Generator[None, None, tuple[float, float]]:
        """`total`, a yield after each group figured again; its value is the total."""
        if symbols is None:
            outrightKeys, groupKeys = set(self._outright), set(self._groups)
        else:
            outrightKeys, groupKeys = set(), set()
            for symbol in symbols:
                held = self._bySymbol.get(symbol)
                if held is not None:
                    outrightKeys |= held[0]
                    groupKeys |= held[1]
        outright = [self._outright[key] for key in outrightKeys if key not in changes]
        changed: dict[tuple, dict] = defaultdict(dict)  # group -> key -> (place, leg or None)
        for key, (place, leg) in changes.items():
            group = self._groupOf.get(key)
            if group is not None:
                changed[group][key] = (place, None)
            if leg is None or not leg.position:
                continue
            if leg.contract.secType in ("OPT", "FOP"):
                changed[groupOf(leg)][key] = (place, leg)
            elif leg.contract.secType in ("STK", "FUT"):
                outright.append((place, leg, *_outright(leg)))
        initial = maintenance = 0.0
        shares: dict[str, float] = defaultdict(float)
        for _, leg, init, maint in sorted(outright, key=_byPlace):
            initial += init
            maintenance += maint
            if leg.contract.secType == "STK":
                shares[leg.contract.symbol] += leg.position
        for _, symbol, group, moved in self._inOrder(groupKeys, changed):
            if moved is not None:
                init, maint, shares[symbol] = group.figures(shares[symbol], self._kept, moved)
            else:
                at = _sharesKey(shares[symbol])
                found = group.results.get(at)
                if found is None:
                    found = group.results[at] = group.figures(shares[symbol], self._kept)
                    yield
                init, maint, shares[symbol] = found
            initial += init
            maintenance += maint
        return initial, maintenance

    def _inOrder(self, groupKeys: set, changed: dict) -> list[tuple]:
        """(place of the first leg, symbol, group, its legs changed or None) of each group held
        (or that the changes hold), in the order of their first legs."""
        found = []
        for key in groupKeys | changed.keys():
            moved = changed.get(key)
            # a group the changes alone hold is made empty: the book finds its figures there
            # once it holds those legs
            group = (
                self._groups.get(key) if moved is None else self._groups.setdefault(key, _Group())
            )
            first = group.first(moved)
            if first is not None:
                found.append((first, key[1], group, moved))
        found.sort(key=_byPlace)
        return found


def _optionGroup(group: list[Leg], shares: dict[str, float]) -> tuple[float, float]:
    """Options of one underlying and expiry: each right's short options paired with its long
    ones, then with shares; then the call spreads paired with the put spreads they cannot lose
    beside."""
    initial = maintenance = 0.0
    spreads = {}
    for call in (True, False):
        legs = [leg for leg in group if (leg.contract.right.upper()[:1] == "C") == call]
        init, maint, spreads[call] = _oneRight(legs, shares, call)
        initial += init
        maintenance += maint
    savedInit, savedMaint = _paired(spreads[True], spreads[False])
    return initial - savedInit, maintenance - savedMaint


def _paired(calls: tuple[list, list], puts: tuple[list, list]) -> tuple[float, float]:
    """What pairing a group's calls with its puts saves: spreads in condors, naked options in
    straddles."""
    condorInit, condorMaint = _condors(calls[0], puts[0])
    straddleInit, straddleMaint = _straddles(calls[1], puts[1])
    return condorInit + straddleInit, condorMaint + straddleMaint


def _straddles(calls: list[list], puts: list[list]) -> tuple[float, float]:
    """What pairing naked short calls with naked short puts of one expiry saves: a pair holds
    the larger requirement and the other leg's value, so the smaller requirement less its value
    is saved. Nakeds are [initial, maintenance, value, expiry, contracts], each figure per
    contract; the dearest pair first."""
    savedInit = savedMaint = 0.0
    puts = sorted(([*p] for p in puts), key=lambda p: -p[0])
    for init, maint, value, expiry, contracts in sorted(calls, key=lambda c: -c[0]):
        for put in puts:
            if not contracts:
                break
            if not put[4] or put[3] != expiry:
                continue
            paired = min(contracts, put[4])
            smaller = (init, maint, value) if init <= put[0] else (put[0], put[1], put[2])
            savedInit += paired * max(smaller[0] - smaller[2], 0.0)
            savedMaint += paired * max(min(maint, put[1]) - smaller[2], 0.0)
            put[4] -= paired
            contracts -= paired
    return savedInit, savedMaint


def _condors(calls: list[list], puts: list[list]) -> tuple[float, float]:
    """What pairing short call spreads with short put spreads saves: a pair holds the larger
    requirement of its two sides, so the smaller one is saved. Only a put spread whose short
    strike is at or below the call spread's, of the same expiry, can never lose beside it.
    Spreads are [initial, maintenance, short strike, expiry, contracts], each requirement per
    contract (the expiry None for a calendar, which pairs with none); the dearest pair first."""
    savedInit = savedMaint = 0.0
    puts = sorted(([*p] for p in puts), key=lambda p: -p[0])
    for init, maint, strike, expiry, contracts in sorted(calls, key=lambda c: -c[0]):
        for put in puts:
            if not contracts or expiry is None:
                break
            if not put[4] or put[2] > strike or put[3] != expiry:
                continue
            paired = min(contracts, put[4])
            savedInit += paired * min(init, put[0])
            savedMaint += paired * min(maint, put[1])
            put[4] -= paired
            contracts -= paired
    return savedInit, savedMaint


_strikeOf = operator.attrgetter("contract.strike")


def _oneRight(
    group: list[Leg], shares: dict[str, float], call: bool
) -> tuple[float, float, tuple[list[list], list[list]]]:
    """Short options of one underlying and right, paired with the long ones (strike order:
    lowest with lowest for calls, highest with highest for puts), those of their own expiry
    first, then those expiring later; then with shares. Answers the spreads paired that hold a
    requirement (for `_condors`) and the options left naked (for `_straddles`)."""
    order = sorted(group, key=_strikeOf, reverse=not call)
    longs: dict[str, list[list]] = defaultdict(list)  # expiry -> [strike, contracts left]
    for leg in order:
        if leg.position > 0:
            longs[leg.contract.lastTradeDateOrContractMonth].append(
                [leg.contract.strike, leg.position]
            )
    expiries = sorted(longs)
    shorts = [leg for leg in order if leg.position < 0]
    lefts = [-leg.position for leg in shorts]  # what each short leg has left to pair
    initial = maintenance = 0.0
    spreads: list[list] = []

    def pair(leg: Leg, left: float, held: list[list], expiry) -> float:
        nonlocal initial, maintenance
        for each in held:
            if not left:
                break
            paired = min(left, each[1])
            if not paired:
                continue
            width = (each[0] - leg.contract.strike) if call else (leg.contract.strike - each[0])
            spread = max(width, 0.0) * leg.multiplier * paired
            alone, aloneMaint = _nakedBoth(leg, paired)
            init = min(spread, alone)
            maint = min(spread, aloneMaint)
            initial += init
            maintenance += maint
            if init > 0 or maint > 0:
                spreads.append([init / paired, maint / paired, leg.contract.strike, expiry, paired])
            each[1] -= paired
            left -= paired
        return left

    for i, leg in enumerate(shorts):  # within the short option's own expiry
        expiry = leg.contract.lastTradeDateOrContractMonth
        if expiry in longs:
            lefts[i] = pair(leg, lefts[i], longs[expiry], expiry)
    for i, leg in enumerate(shorts):  # a long option expiring later: a calendar or a diagonal
        if lefts[i] and leg.contract.secType == "OPT":
            expiry = leg.contract.lastTradeDateOrContractMonth
            for later in expiries[bisect.bisect_right(expiries, expiry) :]:
                lefts[i] = pair(leg, lefts[i], longs[later], None)
    nakeds: list[list] = []
    for leg, left in zip(shorts, lefts):
        if left and leg.contract.secType == "OPT":
            symbol = leg.contract.symbol
            covering = shares[symbol] / leg.multiplier if call else -shares[symbol] / leg.multiplier
            covered = min(left, max(covering, 0.0))
            shares[symbol] -= covered * leg.multiplier * (1 if call else -1)
            left -= covered
        if left:
            alone, aloneMaint = _nakedBoth(leg, left)
            initial += alone
            maintenance += aloneMaint
            value = leg.mark * leg.multiplier
            expiry = leg.contract.lastTradeDateOrContractMonth
            nakeds.append([alone / left, aloneMaint / left, value, expiry, left])
    return initial, maintenance, (spreads, nakeds)
