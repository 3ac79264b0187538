"""Options at their expiry: they leave the account when their last trading moment has passed.

An index option (and, here, a futures option) settles in cash at its intrinsic value. An equity
or ETF option in the money by a cent or more is exercised (held) or assigned (written) into
shares of its underlying at the strike; out of the money it expires worthless. The underlying's
value is its price at the option market's close. Settlements are bookings, not executions: no
fill or commission report comes with them, only the positions and the account that change.

An exercise or assignment carries the option's premium into the shares, as a broker books it:
the option leaves at its cost (no realized gain or loss of its own), and the shares are booked at
the strike plus the premium paid per share (a call exercised, a put assigned) or less it (a put
exercised, a call assigned, where the premium received adds to what the shares bring in).
"""

from __future__ import annotations

from collections.abc import Iterator

from ib_async import Contract, Position

from .common import _Holding, _multiplier

# An option in the money by at least this much is exercised (the clearing house's threshold).
EXERCISE_THRESHOLD = 0.01


class ExpiryMixin:
    """Settles the positions of expired options."""

    def _settlingExpired(self) -> Iterator[None]:
        """Settles the expired options held (at once: no request meets an account with some of
        them settled), then publishes the account a piece of work between two yields."""
        gone: dict[tuple, bool] = {}  # (kind, expiry) -> whether it has passed
        expired = []
        for held in self._holdings.values():
            c = held.contract
            if held.position and c.secType in ("OPT", "FOP"):
                when = (c.secType, c.lastTradeDateOrContractMonth)
                if when not in gone:
                    gone[when] = self.market.expired(c)
                if gone[when]:
                    expired.append(held)
        for held in expired:
            self._settle(held)
        if expired:
            yield
            yield from self._publishing()

    def _intrinsic(self, option: Contract) -> float:
        _, _, underPrice = self.market.optionModel(option)
        if option.right.upper().startswith("C"):
            return max(underPrice - option.strike, 0.0)
        return max(option.strike - underPrice, 0.0)

    def _cashSettled(self, option: Contract) -> bool:
        if option.secType == "FOP":
            return True
        return self.market.optionUnderlying(option).contract.secType == "IND"

    def _settle(self, held: _Holding) -> None:
        option, position, cost = held.contract, held.position, held.avgCost
        mult = _multiplier(option)
        intrinsic = self._intrinsic(option)
        if self._cashSettled(option):
            self._book(held, -position, intrinsic * mult)
            return
        if intrinsic < EXERCISE_THRESHOLD:
            self._book(held, -position, 0.0)  # expires worthless: its premium is the loss
            return
        # the premium moves into the shares: the option leaves at its cost, and the shares'
        # price carries it (what the option's booking pays back, theirs pays again)
        self._book(held, -position, cost)
        und = self.market.optionUnderlying(option).contract
        shares = position * mult * (1.0 if option.right.upper().startswith("C") else -1.0)
        stock = self._holding(und)
        stock.startDay(self.clock.now().date())
        self._book(stock, shares, option.strike + position * cost / shares)

    def _book(self, held: _Holding, signed: float, unitPrice: float) -> None:
        """A booking of `signed` units at `unitPrice` each (multiplier included), without
        commission: position, average cost, realized P&L and cash."""
        held.startDay(self.clock.now().date())
        closed, realized = self._applyToHolding(held, signed, unitPrice, 0.0)
        held.realized += realized
        paid = signed * unitPrice
        held.dayCost += paid
        self.cash -= paid
        self.positionEvent.emit(Position(self.account, held.contract, held.position, held.avgCost))
