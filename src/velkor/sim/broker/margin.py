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
  loss. Short calls left over are covered by long shares (and short puts by short shares), 100 a
  contract, and then hold nothing beyond the shares' own margin. Pairs are matched in strike order
  within one expiry (calendars and diagonals are margined leg by leg).
- Futures hold the exchange's initial and maintenance margin per contract (the figures live with
  the simulated market's futures list); their value is not cash: only commissions and the daily
  settlement of their gains and losses move cash.

Account values follow: the equity with loan value is the cash plus the value of the shares (short
shares negative) plus the futures' gains not yet settled; available funds are that equity less
the initial margin, excess liquidity that equity less the maintenance margin, and buying power
four times the available funds (the figure a margin account's day trading buying power is).
"""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass

from ib_async import Contract

STOCK_INITIAL = 0.50
STOCK_MAINTENANCE = 0.25
NAKED_SHARE = 0.20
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
        c = leg.contract
        if not leg.position:
            continue
        if c.secType == "STK":
            value = abs(leg.position * leg.mark * leg.multiplier)
            initial += value * STOCK_INITIAL
            maintenance += value * STOCK_MAINTENANCE
            shares[c.symbol] += leg.position
        elif c.secType == "FUT":
            initial += abs(leg.position) * leg.futureMargin[0]
            maintenance += abs(leg.position) * leg.futureMargin[1]
        elif c.secType in ("OPT", "FOP"):
            key = (c.secType, c.symbol, c.right.upper()[:1], c.lastTradeDateOrContractMonth)
            groups[key + (leg.multiplier,)].append(leg)
    for key, group in groups.items():
        init, maint = _optionGroup(group, shares, key[2])
        initial += init
        maintenance += maint
    return initial, maintenance


def _optionGroup(group: list[Leg], shares: dict[str, float], right: str) -> tuple[float, float]:
    """Short options of one underlying, right and expiry, paired with the long ones (strike
    order: lowest with lowest for calls, highest with highest for puts), then with shares."""
    call = right == "C"
    order = sorted(group, key=lambda leg: leg.contract.strike, reverse=not call)
    longs = [[leg.contract.strike, leg.position] for leg in order if leg.position > 0]
    initial = maintenance = 0.0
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
            initial += min(spread, naked(leg, paired))
            maintenance += min(spread, _nakedMaintenance(leg, paired))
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
    return initial, maintenance
