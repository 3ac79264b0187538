"""Orders that trade in a stock's auctions rather than against its book: market-on-open and
limit-on-open (MKT or LMT with time in force OPG), market-on-close (MOC) and limit-on-close
(LOC).

An opening order works only in the opening auction of the next regular session: one placed
before the open works in today's, one placed after it waits for the next day's (PreSubmitted
until then). A closing order works until the regular close of the session under way (or, placed
after it, of the next one), as any order does in its hours. At its auction the whole order fills
at the auction's price, the session's first or last regular price; a limit order only when its
limit allows (a buy's at or above that price, a sell's at or below), else the gateway cancels it
with error 202. A change that makes an order an opening or closing one fixes its auction then; one
that makes it an order of the book lets it trade there, and never in the auction it left.
"""

from __future__ import annotations

import math
from datetime import datetime, timedelta

from ib_async import Contract, OrderStatus, Trade

from .. import hours

CLOSING = frozenset({"MOC", "LOC"})
NAMED = {"open": "opening", "close": "closing"}
CANCELLED = 202  # the gateway's error for an order it cancels by itself, with the reason


def _auction(trade: Trade) -> str:
    """ "open", "close", or "" for an order that meets the book."""
    if (trade.order.tif or "").upper() == "OPG":
        return "open"
    return "close" if trade.order.orderType.upper() in CLOSING else ""


class AuctionsMixin:
    """The auction each opening or closing order waits for, and the auction itself."""

    def _initState(self) -> None:
        super()._initState()
        self._auctions: dict[int, datetime] = {}  # permId -> the moment of its auction

    def _noteAuction(self, trade: Trade, was: str | None = None) -> None:
        """Fixes the auction an opening or closing order works in, when it is placed or a change
        makes it one (`was`: the auction it worked for before the change; a change that keeps it
        keeps its moment). A change that takes an order out of its auction lets it meet the book."""
        which = _auction(trade)
        if which == was:
            return
        if which:
            self._auctions[trade.order.permId] = self._nextAuction(which)
        else:
            self._auctions.pop(trade.order.permId, None)

    @staticmethod
    def _auctionOf(trade: Trade) -> str:
        return _auction(trade)

    def _nextAuction(self, which: str) -> datetime:
        """The next regular open after now, or the regular close of the session under way or
        the next."""
        now = self.clock.now()
        if which == "close":
            return hours.sessionEnd("STK", now, outsideRth=False)
        for offset in range(15):
            _, regular = hours.sessionsOf("STK", now.date() + timedelta(days=offset))
            if regular is not None and regular[0] > now:
                return regular[0]
        raise ValueError(f"no session opens within two weeks of {now}")

    def _waitsForOpening(self, trade: Trade) -> bool:
        return _auction(trade) == "open"

    def _inAuction(self, trade: Trade) -> bool:
        """Whether the order trades only in an auction (never against the book)."""
        return bool(_auction(trade))

    def _auctionDue(self, trade: Trade) -> bool:
        at = self._auctions.get(trade.order.permId)
        return at is not None and self.clock.now() >= at

    def _runAuction(self, trade: Trade) -> None:
        """The order's auction has come: it fills whole at the auction's price, or it ends."""
        at = self._auctions.pop(trade.order.permId)
        which = _auction(trade)
        named = NAMED[which]
        status = trade.orderStatus.status
        if status not in (OrderStatus.PreSubmitted, OrderStatus.Submitted) or (
            self._parentGate(trade) != "go"
        ):
            self._endOrder(trade, f"it was not working at the {named} auction", CANCELLED)
            return
        price = self._auctionPrice(trade.contract, at, which)
        if price is None:
            self._endOrder(trade, f"the {named} auction gave no price", CANCELLED)
            return
        limited = trade.order.orderType.upper() in ("LOC", "LMT")
        limit = trade.order.lmtPrice if limited else None
        buy = trade.order.action.upper() == "BUY"
        if limit is not None and (limit < price if buy else limit > price):
            self._endOrder(
                trade, f"its limit {limit:g} did not meet the {named} price {price:g}", CANCELLED
            )
            return
        quantity = trade.order.totalQuantity - trade.orderStatus.filled
        self._execute(trade, trade.contract, trade.order.action, quantity, price)
        self._finish(trade, quantity, price)

    def _auctionPrice(self, contract: Contract, at: datetime, which: str) -> float | None:
        """The stock's regular price at its open or close `at` (a price a test set on its quote
        for today stands)."""
        und = self.market.underlyings.get(contract.conId)
        if und is None:
            return None
        fixed = und.overrides.get("open" if which == "open" else "last")
        if fixed is not None and fixed == fixed and at.date() == self.clock.now().date():
            return fixed
        shift = und.shift + (und.leader.shift if und.leader else 0.0)
        raw = und.series.path.regularPrice(at) * und.series.factor(at.date()) * math.exp(shift)
        return self.market.rounded(und, raw)
