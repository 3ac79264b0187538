"""What the gateway checks before the market model sees a request: that its contract names one
listed instrument (resolved as a gateway resolves it), and that an order is one a gateway takes.

`resolve(model, contract)` answers the listed contract a request means, or a `Refusal` (200);
`orderRefusal(model, contract, order)` answers the `Refusal` of an order a gateway would not
take, or None; `historyEndRefusal(text)` that of a history request's unreadable end. A refusal
carries the gateway's code for its case and a reason a trader reads.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from ib_async import Bag, ComboLeg, Contract, Order
from ib_async.util import UNSET_DOUBLE, UNSET_INTEGER

from ..broker.common import TIME_FORM, TimeTextError, gatewayTime
from .wire import wholeNumber

NO_DEFINITION = 200
DUPLICATE_ORDER_ID = 103
VALIDATION = 321
UNSUPPORTED_TYPE = 387
ZERO_SIZE = 434
NO_DEFINITION_TEXT = "No security definition has been found for the request"

# A broker's order ids are 32-bit, and the largest of them is the protocol's "unset" marker
# (which the client library writes as an empty field): the largest id it takes is one below.
UNSET_ORDER_ID = 2**31 - 1
MAX_ORDER_ID = UNSET_ORDER_ID - 1

ACTIONS = frozenset({"BUY", "SELL"})
TIFS = frozenset({"", "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC"})
# The order types a gateway takes here: those the market works as a broker does (`velkor.sim.
# broker`'s `matching`, `triggers` and `auctions` say how). Other types are refused with 387, as
# a gateway refuses a type it does not offer for the contract: pegged and relative orders (REL,
# PEG ...), snap-to-market and snap-to-primary, trailing touched orders (TRAIL LIT, TRAIL MIT),
# volatility, scale and algorithmic orders, and auction types beyond the stock's own. An order of
# a type it takes that carries what the market does not work (an algorithm, scale levels,
# conditions) is refused alike: worked without it, it would fill where a broker would not.
ORDER_TYPES = frozenset(
    {
        "MKT",
        "LMT",
        "STP",
        "STP LMT",
        "MIT",
        "LIT",
        "MTL",
        "TRAIL",
        "TRAIL LIMIT",
        "MOC",
        "LOC",
        "SNAP MID",
        "MIDPRICE",
        "MKT PRT",
    }
)
# What only a stock takes (its exchange's opening and closing auctions), and what a combination
# takes (it fills whole at its price, or at its midpoint).
STOCK_ONLY = frozenset({"MOC", "LOC"})
COMBO_TYPES = frozenset({"MKT", "LMT", "MIDPRICE", "SNAP MID"})
AUCTION_TIFS = frozenset({"OPG"})
OPENING_TYPES = frozenset({"MKT", "LMT"})
# Types that need a limit price, a trigger (stop) price, and a trail.
LIMIT_TYPES = frozenset({"LMT", "STP LMT", "LIT", "LOC"})
TRIGGER_TYPES = frozenset({"STP", "STP LMT", "MIT", "LIT"})
TRAIL_TYPES = frozenset({"TRAIL", "TRAIL LIMIT"})
# triggerMethod values the broker defines (5 and 6 are not among them).
TRIGGER_METHODS = frozenset({0, 1, 2, 3, 4, 7, 8})


@dataclass(frozen=True)
class Refusal:
    """A gateway's error for a request it does not take."""

    code: int
    text: str


def _combo(contract: Contract) -> bool:
    return isinstance(contract, Bag) or contract.secType == "BAG"


def resolve(model, contract: Contract) -> Contract | Refusal:
    """The listed contract a request means. A contract id names one; without it the fields
    must match exactly one listing; a combination (whose id is 0 by nature) stands when each of
    its legs names a listed contract."""
    if _combo(contract):
        legs: list[ComboLeg] = contract.comboLegs or []
        if not legs or any(model.market.byConId(leg.conId) is None for leg in legs):
            return Refusal(NO_DEFINITION, NO_DEFINITION_TEXT)
        return contract
    if contract.conId:
        listed = model.market.byConId(contract.conId)
    else:
        found = model._lookup(contract)
        listed = found[0] if len(found) == 1 else None
        if len(found) > 1:
            return Refusal(
                NO_DEFINITION,
                f"The contract description specified for {contract.symbol or '?'} is "
                f"ambiguous: {len(found)} contracts match it",
            )
    if listed is None:
        return Refusal(NO_DEFINITION, NO_DEFINITION_TEXT)
    return Contract.recreate(listed)


def _price(value) -> float | None:
    """A price field as a number, or None when the order leaves it unset."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        return math.nan
    return None if number == UNSET_DOUBLE else number


def orderId(text: str) -> int | None:
    """The id an order's message writes: the unset marker when empty (as the client library
    writes it, so that the refusal reaches the order it tracks by that id), None when it writes
    none as the protocol writes a number."""
    return wholeNumber(text) if text else UNSET_ORDER_ID


def orderIdRefusal(text: str, parentText: str = "", *, whatIf: bool = False) -> Refusal | None:
    """An order's id must be a positive whole number within the protocol's width, written as
    the protocol writes one (an empty one, the unset marker, names no order), and the id of
    the parent it names must be written so too; a what-if places nothing, and only its id's
    form and width are checked."""
    least = -UNSET_ORDER_ID - 1  # the protocol's width below zero
    written = text or str(UNSET_ORDER_ID)
    return _idRefusal("order id", written, least if whatIf else 1) or _idRefusal(
        "parent id", parentText, least
    )


def _idRefusal(what: str, written: str, least: int) -> Refusal | None:
    number = wholeNumber(written) if written else 0
    if number is not None and least <= number <= MAX_ORDER_ID:
        return None
    shown = repr(written) if number is None else number
    return Refusal(
        VALIDATION,
        f"Error validating request: invalid {what} {shown} (an order's id is a whole number "
        f"from 1 to {MAX_ORDER_ID})",
    )


def duplicateRefusal(orderId: int, highest: int) -> Refusal | None:
    """A new order's id must be above every id its client has used, as a broker takes ids."""
    if orderId > highest:
        return None
    return Refusal(
        DUPLICATE_ORDER_ID,
        f"Duplicate order id: {orderId} is not above {highest}, the highest order id this "
        "client has used",
    )


def orderRefusal(model, contract: Contract, order: Order) -> Refusal | None:
    """Why a gateway refuses this order (the contract resolved), or None when it takes it."""
    action = str(order.action).upper()
    if action not in ACTIONS:
        return Refusal(VALIDATION, f"Error validating request: invalid action {order.action!r}")
    kind, tif = str(order.orderType).upper(), str(order.tif).upper()
    if tif not in TIFS:
        return Refusal(VALIDATION, f"Error validating request: invalid time in force {order.tif!r}")
    refusal = _typeRefusal(contract, order, kind, tif) or _legsRefusal(contract)
    if refusal is not None:
        return refusal
    refusal = _quantityRefusal(model, contract, order)
    if refusal is not None:
        return refusal
    return _priceRefusal(contract, order, kind) or _trailRefusal(order, kind)


def _unsupported(what: str, contract: Contract) -> Refusal:
    return Refusal(
        UNSUPPORTED_TYPE,
        f"Unsupported order type {what} for this exchange and security type "
        f"({contract.secType or '?'}).",
    )


def _typeRefusal(contract: Contract, order: Order, kind: str, tif: str) -> Refusal | None:
    """An order type (or an auction time in force) the contract does not take, or a trigger
    method the broker does not define."""
    if kind not in ORDER_TYPES:
        return _unsupported(repr(order.orderType), contract)
    beyond = _unworked(order)
    if beyond:
        return _unsupported(f"{order.orderType!r} {beyond}", contract)
    if _combo(contract) and kind not in COMBO_TYPES:
        return _unsupported(repr(order.orderType), contract)
    stock = contract.secType == "STK"
    if (kind in STOCK_ONLY or tif in AUCTION_TIFS) and not stock:
        return _unsupported(f"{order.orderType!r} ({tif or 'DAY'})", contract)
    if tif in AUCTION_TIFS and kind not in OPENING_TYPES:
        return Refusal(
            VALIDATION,
            f"Error validating request: the time in force {tif} is for MKT and LMT orders, "
            f"not {order.orderType!r}",
        )
    if kind in STOCK_ONLY and tif in ("IOC", "FOK"):
        return Refusal(VALIDATION, f"Error validating request: a {kind} order cannot be {tif}")
    try:
        method = int(order.triggerMethod or 0)
    except (TypeError, ValueError):
        method = -1
    if method not in TRIGGER_METHODS:
        return Refusal(
            VALIDATION,
            f"Error validating request: invalid trigger method {order.triggerMethod!r} "
            "(0-4, 7 or 8)",
        )
    return None


def _unworked(order: Order) -> str:
    """What an order carries beyond its type that the market does not work ("" for nothing)."""
    if order.algoStrategy:
        return f"with the algorithm {order.algoStrategy!r}"
    levels = (order.scaleInitLevelSize, order.scaleSubsLevelSize, order.scalePriceIncrement)
    if order.scaleTable or any(_given(value) for value in levels):
        return "as a scale order"
    if order.conditions:
        return "with conditions"
    return ""


def _given(value) -> bool:
    """Whether a number field of an order is set (above zero, not the client's unset mark)."""
    number = _price(value)
    return number is not None and 0 < number < UNSET_INTEGER


def _trailRefusal(order: Order, kind: str) -> Refusal | None:
    """A trailing order needs its trail, as an amount (auxPrice) or a percent, not both; a
    TRAIL LIMIT also its limit offset (lmtPriceOffset), or a limit price with a first stop."""
    if kind not in TRAIL_TYPES:
        return None
    amount, percent = _price(order.auxPrice), _price(order.trailingPercent)
    for name, value in (("trail amount", amount), ("trailing percent", percent)):
        if value is not None and not (math.isfinite(value) and value > 0):
            return Refusal(VALIDATION, f"Error validating request: the {name} must be above zero")
    if (amount is None) == (percent is None):
        return Refusal(
            VALIDATION,
            f"Error validating request: a {kind} order needs its trail as an amount (auxPrice) "
            "or a percent (trailingPercent), one of them",
        )
    if kind == "TRAIL LIMIT":
        offset, limit = _price(order.lmtPriceOffset), _price(order.lmtPrice)
        if offset is None and (limit is None or _price(order.trailStopPrice) is None):
            return Refusal(
                VALIDATION,
                "Error validating request: a TRAIL LIMIT order needs its limit offset "
                "(lmtPriceOffset), or a limit price with its first stop (trailStopPrice)",
            )
    return None


def _legsRefusal(contract: Contract) -> Refusal | None:
    """A combination with a leg of no units, or that buys a contract in one leg and sells it in
    another: it trades nothing, and a gateway takes no such combination; nor one that names a
    contract in two legs of one side (a leg names its contract once, with its ratio)."""
    if not _combo(contract):
        return None
    sides: dict[int, set[str]] = {}
    for leg in contract.comboLegs or []:
        ratio = leg.ratio
        if isinstance(ratio, bool) or not isinstance(ratio, int) or ratio < 1:
            return Refusal(
                VALIDATION,
                f"Error validating request: invalid ratio {ratio!r} of the combination's leg "
                f"{leg.conId} (a whole number of units, at least one)",
            )
        sides.setdefault(leg.conId, set()).add(str(leg.action).upper())
    crossed = sorted(conId for conId, actions in sides.items() if len(actions) > 1)
    if crossed:
        return Refusal(
            VALIDATION,
            "Error validating request: the combination buys and sells the same contract "
            f"({', '.join(str(c) for c in crossed)}) in its legs",
        )
    named = [leg.conId for leg in contract.comboLegs or []]
    repeated = sorted({conId for conId in named if named.count(conId) > 1})
    if repeated:
        return Refusal(
            VALIDATION,
            "Error validating request: the combination names the same contract "
            f"({', '.join(str(c) for c in repeated)}) in more than one leg; a leg names its "
            "contract once, with its ratio",
        )
    return None


def _quantityRefusal(model, contract: Contract, order: Order) -> Refusal | None:
    quantity = _price(order.totalQuantity)
    if quantity is None or quantity == 0:
        return Refusal(ZERO_SIZE, "The order size cannot be zero.")
    if not math.isfinite(quantity) or quantity < 0:
        return Refusal(
            VALIDATION,
            f"Error validating request: the order size must be a positive number, "
            f"not {order.totalQuantity}",
        )
    step = 1.0 if _combo(contract) else model.market.details(contract).sizeIncrement or 1.0
    if not _whole(quantity / step):
        return Refusal(
            VALIDATION,
            f"Error validating request: the order size {quantity:g} is not a multiple of "
            f"this contract's size increment {step:g}",
        )
    return None


def _whole(value: float) -> bool:
    return abs(value - round(value)) < 1e-9


def _priceRefusal(contract: Contract, order: Order, kind: str) -> Refusal | None:
    limit, trigger = _price(order.lmtPrice), _price(order.auxPrice)
    if kind in LIMIT_TYPES and limit is None:
        return Refusal(VALIDATION, f"Error validating request: a {kind} order needs a limit price")
    if kind in TRIGGER_TYPES and trigger is None:
        return Refusal(
            VALIDATION, f"Error validating request: a {kind} order needs a trigger price"
        )
    for name, price in (("limit", limit), ("trigger", trigger)):
        if price is None:
            continue
        if not math.isfinite(price):
            return Refusal(VALIDATION, f"Error validating request: the {name} price is no number")
        # a combination's negative limit is a credit; a single instrument has none below zero
        if price < 0 and not _combo(contract):
            return Refusal(
                VALIDATION, f"Error validating request: the {name} price {price:g} is negative"
            )
    return None


HISTORY_ERROR = "Historical Market Data Service error message:"


def historyEndRefusal(text: str) -> Refusal | None:
    """A history request's end must be empty (now), "yyyymmdd hh:mm:ss [zone]" with a zone that
    exists, or "yyyymmdd-hh:mm:ss" (UTC)."""
    text = (text or "").strip()
    if not text:
        return None
    try:
        gatewayTime(text)
    except TimeTextError as error:
        if error.part == "zone":
            return Refusal(
                162, f"{HISTORY_ERROR}the time zone {str(error)!r} of the end is not known"
            )
        return Refusal(
            162,
            f"{HISTORY_ERROR}the end date and time {text!r} is not of the form {TIME_FORM}",
        )
    return None
