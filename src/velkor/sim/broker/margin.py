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
  (calendars and diagonals are margined leg by leg).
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

import math
from collections import OrderedDict, defaultdict
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from ib_async import Contract

STOCK_INITIAL = 0.50
STOCK_MAINTENANCE = 0.25
NAKED_SHARE = 0.20
# Figures of one right of an option group a book keeps, by the legs they were figured from.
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
    """The options an option pairs with: one underlying, expiry and multiplier (a spread pairs
    options of one right, and a call spread pairs with a put spread)."""
    c = leg.contract
    return (c.secType, c.symbol, c.lastTradeDateOrContractMonth, leg.multiplier)


def _outright(leg: Leg) -> tuple[float, float]:
    """(initial, maintenance) of shares or futures, which pair with nothing."""
    if leg.contract.secType == "STK":
        value = abs(leg.position * leg.mark * leg.multiplier)
        return value * STOCK_INITIAL, value * STOCK_MAINTENANCE
    if leg.contract.secType == "FUT":
        return abs(leg.position) * leg.futureMargin[0], abs(leg.position) * leg.futureMargin[1]
    return 0.0, 0.0


class _Group:
    """The legs of one option group held, by key (with their place in the book), and its
    requirements as figured for the shares that could cover it."""

    def __init__(self):
        self.members: dict[object, tuple[int, Leg]] = {}
        self._legs: list[Leg] | None = None
        self.first = 0  # the place of its first leg: groups add up in that order
        self.results: dict[float, tuple[float, float, float]] = {}

    def put(self, key, place: int, leg: Leg | None) -> None:
        if leg is None:
            self.members.pop(key, None)
        else:
            self.members[key] = (place, leg)
        self._legs, self.results = None, {}

    def legs(self) -> list[Leg]:
        if self._legs is None:
            held = sorted(self.members.values(), key=lambda member: member[0])
            self._legs = [leg for _, leg in held]
            self.first = held[0][0] if held else 0
        return self._legs

    def result(self, shares: float, rights: _Rights) -> tuple[float, float, float]:
        """(initial, maintenance, shares left) with `shares` of its underlying to cover it."""
        found = self.results.get(shares)
        if found is None:
            found = self.results[shares] = rights.group(self.legs(), shares)
        return found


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


class _Rights:
    """Each right's figures of the option groups a book figured lately, by the legs they were
    figured from and the shares that could cover them. A change to one leg leaves the other
    right's legs as they were, so that right is not figured again, and the book after a fill
    holds the legs the order's check figured: a group holds both rights of an expiry, and a fill
    of one option figured them both, twice (the cost of a fill grew with the account's options
    of that expiry)."""

    def __init__(self):
        self._kept: OrderedDict[tuple, tuple] = OrderedDict()

    def group(self, legs: list[Leg], shares: float) -> tuple[float, float, float]:
        """`_optionGroup` of `legs` with `shares` of their underlying: (initial, maintenance,
        shares left), the very figures, from the rights kept where their legs are."""
        initial = maintenance = 0.0
        spreads = {}
        for call in (True, False):
            part = [leg for leg in legs if (leg.contract.right.upper()[:1] == "C") == call]
            init, maint, spreads[call], shares = self._right(part, shares, call)
            initial += init
            maintenance += maint
        savedInit, savedMaint = _condors(spreads[True], spreads[False])
        return initial - savedInit, maintenance - savedMaint, shares

    def _right(self, legs: list[Leg], shares: float, call: bool) -> tuple:
        if not legs:
            return 0.0, 0.0, [], shares
        # By what the figures read of each leg: an order's check and the book after its fill
        # hold equal legs in different objects.
        key = (call, shares, math.copysign(1.0, shares), tuple(map(_figuredBy, legs)))
        found = self._kept.get(key)
        if found is not None:
            self._kept.move_to_end(key)
            return found
        symbol = legs[0].contract.symbol
        left = defaultdict(float, {symbol: shares})
        init, maint, spreads = _oneRight(legs, left, call)
        figured = (init, maint, spreads, left[symbol])
        self._kept[key] = figured
        if len(self._kept) > RIGHTS_KEPT:
            self._kept.popitem(last=False)
        return figured


class Book:
    """The requirements of an account's holdings as they change one at a time: a group of options
    is figured again only when one of its legs changed (or the shares that may cover it), and the
    figures add up in the order `requirements` adds them for the legs in their places, so that
    they are the very figures it gives. What an order would change is figured beside the book
    (`total`'s `changes`), leaving it as it is."""

    def __init__(self):
        self._outright: dict[object, tuple[int, Leg, float, float]] = {}
        self._groups: dict[tuple, _Group] = {}
        self._groupOf: dict[object, tuple] = {}
        self._bySymbol: dict[str, tuple[set, set]] = defaultdict(lambda: (set(), set()))
        self._rights = _Rights()

    def set(self, key, place: int, leg: Leg | None) -> None:
        """The leg held under `key` (None or a nil position: none), at its `place` in the
        book's order."""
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
        adding = self._adding(symbols, changes or {})
        while True:
            try:
                next(adding)
            except StopIteration as done:
                return done.value

    def figuring(self) -> Iterator[None]:
        """Figures every group of the book that changed, one between two yields, so that the
        next `total` adds kept figures only."""
        yield from self._adding(None, {})

    def _adding(self, symbols, changes: dict) -> Iterator[None]:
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
        for _, leg, init, maint in sorted(outright, key=lambda held: held[0]):
            initial += init
            maintenance += maint
            if leg.contract.secType == "STK":
                shares[leg.contract.symbol] += leg.position
        for _, legs, group in self._inOrder(groupKeys, changed):
            symbol = legs[0].contract.symbol
            if group is None:
                init, maint, shares[symbol] = self._rights.group(legs, shares[symbol])
            elif shares[symbol] in group.results:
                init, maint, shares[symbol] = group.results[shares[symbol]]
            else:
                init, maint, shares[symbol] = group.result(shares[symbol], self._rights)
                yield
            initial += init
            maintenance += maint
        return initial, maintenance

    def _inOrder(self, groupKeys: set, changed: dict) -> list[tuple]:
        """(place of the first leg, legs, the kept group or None when changed) of each group,
        in the order of their first legs."""
        found = []
        for key in groupKeys | changed.keys():
            group = self._groups.get(key)
            if key not in changed:
                legs = group.legs()
                if legs:
                    found.append((group.first, legs, group))
                continue
            members = dict(group.members) if group is not None else {}
            for member, (place, leg) in changed[key].items():
                if leg is None:
                    members.pop(member, None)
                else:
                    members[member] = (place, leg)
            if members:
                held = sorted(members.values(), key=lambda member: member[0])
                found.append((held[0][0], [leg for _, leg in held], None))
        found.sort(key=lambda group: group[0])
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
    savedInit, savedMaint = _condors(spreads[True], spreads[False])
    return initial - savedInit, maintenance - savedMaint


def _condors(calls: list[list], puts: list[list]) -> tuple[float, float]:
    """What pairing short call spreads with short put spreads saves: a pair holds the larger
    requirement of its two sides, so the smaller one is saved. Only a put spread whose short
    strike is at or below the call spread's can never lose beside it. Spreads are
    [initial, maintenance, short strike, contracts], each requirement per contract; the
    dearest pair first."""
    savedInit = savedMaint = 0.0
    puts = sorted(([*p] for p in puts), key=lambda p: -p[0])
    for init, maint, strike, contracts in sorted(calls, key=lambda c: -c[0]):
        for put in puts:
            if not contracts:
                break
            if not put[3] or put[2] > strike:
                continue
            paired = min(contracts, put[3])
            savedInit += paired * min(init, put[0])
            savedMaint += paired * min(maint, put[1])
            put[3] -= paired
            contracts -= paired
    return savedInit, savedMaint


def _oneRight(
    group: list[Leg], shares: dict[str, float], call: bool
) -> tuple[float, float, list[list]]:
    """Short options of one underlying, right and expiry, paired with the long ones (strike
    order: lowest with lowest for calls, highest with highest for puts), then with shares; and
    the spreads paired that hold a requirement, for `_condors`."""
    order = sorted(group, key=lambda leg: leg.contract.strike, reverse=not call)
    longs = [[leg.contract.strike, leg.position] for leg in order if leg.position > 0]
    initial = maintenance = 0.0
    spreads = []
    first = 0  # longs are used up in order: those before `first` have nothing left
    for leg in order:
        if leg.position >= 0:
            continue
        left = -leg.position
        while first < len(longs) and not longs[first][1]:
            first += 1
        for held in longs[first:] if first else longs:
            if not left:
                break
            paired = min(left, held[1])
            if not paired:
                continue
            width = (held[0] - leg.contract.strike) if call else (leg.contract.strike - held[0])
            spread = max(width, 0.0) * leg.multiplier * paired
            init = min(spread, naked(leg, paired))
            maint = min(spread, _nakedMaintenance(leg, paired))
            initial += init
            maintenance += maint
            if init > 0 or maint > 0:
                spreads.append([init / paired, maint / paired, leg.contract.strike, paired])
            held[1] -= paired
            left -= paired
        if left and leg.contract.secType == "OPT":
            symbol = leg.contract.symbol
            covering = shares[symbol] / leg.multiplier if call else -shares[symbol] / leg.multiplier
            covered = min(left, max(covering, 0.0))
            shares[symbol] -= covered * leg.multiplier * (1 if call else -1)
            left -= covered
        if left:
            initial += naked(leg, left)
            maintenance += _nakedMaintenance(leg, left)
    return initial, maintenance, spreads
