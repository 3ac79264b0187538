"""The evictions' side of the host: the held positions a symbol or pattern matches for `evict`,
each net of the closes earlier evictions still have working (the gate marks them), the other
working orders that would close it too named on a warning line, and the line those closes are
judged over."""

from __future__ import annotations

import math
import time
from fnmatch import fnmatch

from loguru import logger
from velkor.helpers import filedOptionName
from velkor.ordergate import CLOSE_REF

from ..symbols import lookupKey, nameForContract
from .order_core import OrdersCore


class EvictionsMixin(OrdersCore):
    """The positions to close and what is left to close of each, over one command line."""

    def _initState(self) -> None:
        super()._initState()
        self._lineStarted = time.monotonic()  # the other clients' closes are listed since

    def contractsForPosition(self, sym: str, qty: float | None = None) -> list:
        """(contract, quantity to close signed as held, market price) for positions matching `sym`;
        empty when none match.

        "*" matches every position and a pattern with wildcards ("AAPL*", "MES*") the quote key,
        symbol or local symbol (blanks removed) it fits; a bare symbol matches only the instrument
        whose quote key, or local symbol without blanks, equals it (AAPL the stock, never its
        options); an option named on an underlying whose options the broker lists in a class of
        their own (SPX's, in SPXW: `filedOptionName`) matches the one held in that class, when
        none is held under the name as typed. The quantity is what is left to close: the position
        net of the closes earlier evictions (of any client of the account: each carries the gate's
        mark) still have working, so that a second eviction sends no second close; a position
        those closes fully cover is left out. Any other working order of the account (of any
        client, a combination holding the instrument as a leg included) that would close the same
        position is not counted: each is named on a warning line of its own, since if both fill
        the account ends on the other side. Read without waiting: the account as last known (the gate says when its list
        of the other clients' orders is old); the gate judges each close again when it is sent,
        over the account as the gateway then reports it, and never sends more than is left."""
        pattern = sym.strip().upper()
        wildcard = any(mark in pattern for mark in "*?[")
        # An option typed under its underlying's root where the broker lists it in another class
        # (SPX's in SPXW) is the position held in that class, unless one is held as typed.
        filed = pattern if wildcard else filedOptionName(pattern)
        working = _byContract(self.ib.openTrades())
        exact, aliased = [], []
        for item in self.ib.portfolio():
            c = item.contract
            if not item.position:
                continue
            if pattern == "*":  # every position: none of its names is read
                exact.append(item)
                continue
            key = lookupKey(c).upper()
            local = (c.localSymbol or "").upper().replace(" ", "")
            if wildcard:
                if any(fnmatch(n, pattern) for n in (key, c.symbol.upper(), local)):
                    exact.append(item)
            elif pattern in (key, local):
                exact.append(item)
            elif filed in (key, local):
                aliased.append(item)
        found = []
        for item in exact or aliased:
            c = item.contract
            evicting, closes, others = self._closing(
                working.get(c.conId, []), c.conId, item.position
            )
            left = abs(item.position) - evicting
            if left <= 0:
                logger.warning(
                    "[{}] Nothing is left to close of {}: the {:,g} held are closed by working "
                    "closes: {}",
                    lookupKey(c),
                    nameForContract(c),
                    item.position,
                    "; ".join(self._describe(t) for t in closes),
                )
                continue
            if others:
                logger.warning(
                    "[{}] Other working orders would also close this position: {}; if they fill "
                    "as well as this close, the account ends on the other side",
                    lookupKey(c),
                    "; ".join(self._describe(t) for t in others),
                )
            amount = math.copysign(left if qty is None else min(abs(qty), left), item.position)
            found.append((c, amount, item.marketPrice))
        # The orders that carry these closes are judged and marked as closes by the gate.
        self.ib.closing([(c.conId, "SELL" if a > 0 else "BUY", abs(a)) for c, a, _ in found])
        return found

    def _closing(self, working: list, conId: int, position: float) -> tuple[float, list, list]:
        """Of the account's working trades: what the closes of evictions (the gate's mark) still
        have to fill against the position on contract `conId`, those closes, and the other trades
        that would reduce it (outright, or as a leg of a combination)."""
        evicting, closes, others = 0.0, [], []
        for trade in working:
            order = trade.order
            left = order.totalQuantity - (trade.orderStatus.filled or 0.0)
            if left <= 0:
                continue
            side = 1.0 if order.action.upper() == "BUY" else -1.0
            contract = trade.contract
            if contract.secType == "BAG":
                change = sum(
                    side * (1.0 if leg.action.upper() == "BUY" else -1.0) * leg.ratio * left
                    for leg in contract.comboLegs or []
                    if leg.conId == conId
                )
            else:
                change = side * left if contract.conId == conId else 0.0
            if not change or change * position > 0:
                continue  # closes nothing of it
            if order.orderRef == CLOSE_REF:
                evicting += abs(change)
                closes.append(trade)
            else:
                others.append(trade)
        return evicting, closes, others

    def lineStarts(self) -> None:
        """A command line of its own starts: closes an earlier line's eviction handed out and did
        not send (refused, or never started) are not this line's orders, nor is the account's list
        of working orders it asked for as it read them the one its orders are judged over."""
        self._lineStarted = time.monotonic()
        self.ib.closing(None)
        self.ib.lineStarts()

    async def closesOfLine(self) -> None:
        """Makes the other clients' working orders, whose closes `contractsForPosition` nets
        positions against, as the gateway lists them since this line began: a list from before
        (a close in it may have ended since, or one come) is asked for again and waited for.
        ConnectionError when the gateway does not list them."""
        await self.ib.listedSince(self._lineStarted)


def _byContract(trades: list) -> dict[int, list]:
    """The working trades by each contract id they trade (a combination's under each of its legs'),
    in the order listed: a position is netted against the trades of its own contract, not the
    whole list (a thousand positions against a thousand working orders was a million looks)."""
    found: dict[int, list] = {}
    for trade in trades:
        contract = trade.contract
        if contract.secType == "BAG":
            ids = list(dict.fromkeys(leg.conId for leg in contract.comboLegs or []))
        else:
            ids = [contract.conId]
        for conId in ids:
            found.setdefault(conId, []).append(trade)
    return found
