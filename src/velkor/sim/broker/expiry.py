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

Exercise is the holder's choice, and the broker makes it only as far as the account can carry
it: the shares a held option turns into are judged as an order for them at the strike is, by the
initial margin they take against the available funds. Cash settlements, options that expire
worthless and assignments (not the holder's to choose) settle first; then each held option in
the money is exercised for as many contracts as leave the available funds at or above zero (or,
in an account short of funds already, no lower than they stand), and the rest lapse: they leave
the account at no value, their premium a realized loss, as an option out of the money does. An
exercise that frees funds (a put against shares held) is always made. What lapses is told to
every client, under no request, with error `LAPSED` (a chosen code); a lapse trades nothing, so
no execution comes with it.
"""

from __future__ import annotations

from collections.abc import Iterator

from ib_async import Contract, Position

from .common import _Holding, _multiplier

# An option in the money by at least this much is exercised (the clearing house's threshold).
EXERCISE_THRESHOLD = 0.01
# The error that tells the clients of held options let lapse (a chosen code: no gateway's own is
# documented to us), under no request.
LAPSED = 2701


class ExpiryMixin:
    """Settles the positions of expired options."""

    def _settlingExpired(self) -> Iterator[None]:
        """Settles the expired options held (at once: no request meets an account with some of
        them settled), then publishes the account a piece of work between two yields, and tells
        what lapsed."""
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
        chosen = [held for held in expired if self._exercisable(held)]
        for held in expired:
            if not self._exercisable(held):
                self._settle(held)
        lapses = []
        for held in chosen:
            contracts = held.position
            carried, funds = self._carried(held)
            if carried < contracts:
                lapses.append((held.contract, contracts, contracts - carried, funds))
            self._exercise(held, carried)
        if expired:
            yield
            yield from self._publishing()
        for lapse in lapses:
            self._tellLapse(*lapse)

    def _intrinsic(self, option: Contract) -> float:
        _, _, underPrice = self.market.optionModel(option)
        if option.right.upper().startswith("C"):
            return max(underPrice - option.strike, 0.0)
        return max(option.strike - underPrice, 0.0)

    def _cashSettled(self, option: Contract) -> bool:
        if option.secType == "FOP":
            return True
        return self.market.optionUnderlying(option).contract.secType == "IND"

    def _exercisable(self, held: _Holding) -> bool:
        """A held option that turns into shares: the holder's to exercise, or to let lapse."""
        option = held.contract
        return (
            held.position > 0
            and not self._cashSettled(option)
            and self._intrinsic(option) >= EXERCISE_THRESHOLD
        )

    def _settle(self, held: _Holding) -> None:
        """An option that settles in cash, expires worthless, or is assigned."""
        option, position, cost = held.contract, held.position, held.avgCost
        mult = _multiplier(option)
        intrinsic = self._intrinsic(option)
        if self._cashSettled(option):
            self._book(held, -position, intrinsic * mult)
            return
        if intrinsic < EXERCISE_THRESHOLD:
            self._book(held, -position, 0.0)  # expires worthless: its premium is the loss
            return
        self._intoShares(held, position, cost)

    def _exercise(self, held: _Holding, contracts: float) -> None:
        """Exercises `contracts` of a held option; the others lapse."""
        cost = held.avgCost
        lapsed = held.position - contracts
        if lapsed:
            self._book(held, -lapsed, 0.0)  # as if worthless: its premium is the loss
        if contracts:
            self._intoShares(held, contracts, cost)

    def _intoShares(self, held: _Holding, contracts: float, cost: float) -> None:
        """`contracts` (signed: held or written) of an option turn into shares at the strike.
        The premium moves into the shares: the option leaves at its cost, and the shares' price
        carries it (what the option's booking pays back, theirs pays again)."""
        option = held.contract
        self._book(held, -contracts, cost)
        und = self.market.optionUnderlying(option).contract
        shares = self._sharesOf(option, contracts)
        stock = self._holding(und)
        stock.startDay(self.clock.now().date())
        self._book(stock, shares, option.strike + contracts * cost / shares)

    @staticmethod
    def _sharesOf(option: Contract, contracts: float) -> float:
        """The shares `contracts` of an option turn into: bought for a call, sold for a put."""
        sign = 1.0 if option.right.upper().startswith("C") else -1.0
        return contracts * _multiplier(option) * sign

    def _carried(self, held: _Holding) -> tuple[float, float]:
        """(contracts, funds): the contracts of a held option whose exercise the account can
        carry, the most of them that leave the available funds at or above zero (or no lower
        than they stand, when they are below it already), and the available funds an exercise
        of them all would leave."""
        contracts = int(held.position)
        fundsAfter, floor = self._fundsAfterExercise(held)
        whole = fundsAfter(contracts)
        if whole >= floor:
            return held.position, whole
        low, high = 0, contracts  # low fits, high does not
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if fundsAfter(middle) >= floor else (low, middle)
        return float(low), whole

    def _fundsAfterExercise(self, held: _Holding):
        """(funds after, floor): the available funds an exercise of a given number of
        contracts of a held option leaves, and the least it may leave. The exercise buys (or
        sells) the shares at the strike: the equity with loan value moves by their value less
        what they cost, and the initial margin by what holding them takes (of the option's
        symbol alone: nothing else changes)."""
        option = held.contract
        und = self.market.optionUnderlying(option).contract
        funds = self._availableFunds()
        under = self._mark(und)
        symbols = {option.symbol, und.symbol}
        before = self._marginWith([], symbols)[0]

        def fundsAfter(contracts: int) -> float:
            if not contracts:
                return funds
            shares = self._sharesOf(option, contracts)
            equity = shares * (under - option.strike)
            margin = self._marginWith([(option, -contracts), (und, shares)], symbols)[0]
            return funds + equity - (margin - before)

        return fundsAfter, min(funds, 0.0)

    def _tellLapse(self, option: Contract, held: float, lapsed: float, funds: float) -> None:
        """Tells every client which held options lapsed, and why."""
        name = option.localSymbol or option.symbol
        text = (
            f"Exercise not done: {lapsed:g} of the {held:g} {name} held lapsed at expiry; "
            f"exercising them all would have left {funds:,.2f} USD of available funds"
        )
        self._accountNotice(LAPSED, text, option)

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
