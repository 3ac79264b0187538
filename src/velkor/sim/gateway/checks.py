"""What the gateway checks before the market model sees a request: that its contract names one
listed instrument (resolved as a gateway resolves it), and that an order is one a gateway takes.

`resolve(model, contract)` answers the listed contract a request means, or a `Refusal` (200);
`orderRefusal(model, contract, order)` answers the `Refusal` of an order a gateway would not
take, or None; `historyEndRefusal(text)` that of a history request's unreadable end. A refusal
carries the gateway's code for its case and a reason a trader reads.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from datetime import datetime
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from ib_async import Bag, ComboLeg, Contract, Order
from ib_async.util import UNSET_DOUBLE

NO_DEFINITION = 200
VALIDATION = 321
UNSUPPORTED_TYPE = 387
ZERO_SIZE = 434
NO_DEFINITION_TEXT = "No security definition has been found for the request"

ACTIONS = frozenset({"BUY", "SELL"})
TIFS = frozenset({"", "DAY", "GTC", "IOC", "GTD", "OPG", "FOK", "DTC"})
# The order types a gateway takes here: those its contract details list (as the order's type
# is written on the wire), and those the terminal's order entry sends (MKT PRT, MIDPRICE).
ORDER_TYPES = frozenset(
    {
        "MKT",
        "LMT",
        "STP",
        "STP LMT",
        "MIT",
        "LIT",
        "MTL",
        "REL",
        "TRAIL",
        "TRAIL LIMIT",
        "TRAIL LIT",
        "TRAIL MIT",
        "SNAP MID",
        "SNAP MKT",
        "MIDPRICE",
        "MKT PRT",
    }
)
# Types that need a limit price, and types that need a trigger (stop) price.
LIMIT_TYPES = frozenset({"LMT", "STP LMT", "LIT"})
TRIGGER_TYPES = frozenset({"STP", "STP LMT", "MIT", "LIT"})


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


def orderRefusal(model, contract: Contract, order: Order) -> Refusal | None:
    """Why a gateway refuses this order (the contract resolved), or None when it takes it."""
    action = str(order.action).upper()
    if action not in ACTIONS:
        return Refusal(VALIDATION, f"Error validating request: invalid action {order.action!r}")
    kind = str(order.orderType).upper()
    if kind not in ORDER_TYPES:
        return Refusal(
            UNSUPPORTED_TYPE,
            f"Unsupported order type {order.orderType!r} for this exchange and security type.",
        )
    if str(order.tif).upper() not in TIFS:
        return Refusal(VALIDATION, f"Error validating request: invalid time in force {order.tif!r}")
    refusal = _quantityRefusal(model, contract, order)
    if refusal is not None:
        return refusal
    return _priceRefusal(contract, order, kind)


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
    match = re.fullmatch(r"(\d{8})[ -](\d{2}:\d{2}:\d{2})(?: (\S+))?", text)
    try:
        if match is None or ("-" in text[8:9] and match.group(3)):
            raise ValueError
        datetime.strptime(f"{match.group(1)} {match.group(2)}", "%Y%m%d %H:%M:%S")
    except ValueError:
        return Refusal(
            162,
            f"{HISTORY_ERROR}the end date and time {text!r} is not of the form "
            "yyyymmdd hh:mm:ss [zone]",
        )
    if match.group(3):
        try:
            ZoneInfo(match.group(3))
        except (ZoneInfoNotFoundError, ValueError):
            return Refusal(
                162, f"{HISTORY_ERROR}the time zone {match.group(3)!r} of the end is not known"
            )
    return None
