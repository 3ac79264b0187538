"""Options and futures at their expiry: they leave the account when their last trading moment
has passed.

An index option (and, here, a futures option) settles in cash at its intrinsic value. An equity
or ETF option in the money by a cent or more is exercised (held) or assigned (written) into
shares of its underlying at the strike; out of the money it expires worthless. The underlying's
value is its price at the option market's close. A future held at its last trading moment
settles there: its gain since its last daily settlement is paid into cash and it leaves the
account. Settlements are bookings, not executions: no fill or commission report comes with them,
only the positions and the account that change.

An exercise or assignment carries the option's premium into the shares, as a broker books it:
the option leaves at its cost (no realized gain or loss of its own), and the shares are booked at
the strike plus the premium paid per share (a call exercised, a put assigned) or less it (a put
exercised, a call assigned, where the premium received adds to what the shares bring in).

The account is judged whole, as a broker judges it: every option of the expiry is settled first,
so that the exercises and assignments of one underlying net out in its shares (a call and a put
both in the money leave the account as flat as it was), and in-the-money value is never thrown
away. When what they leave is more than the account can carry (its available funds below zero,
or below where they stood when they were below zero already), the fewest shares of each
underlying's new position that bring the funds back are closed at the market's next price (at
once while the market trades, else at its next open; `closing`), and every client is told under
no request, with error `EXPIRY_NOTICE` (a chosen code), what was exercised and what is closed.
"""

from __future__ import annotations

from collections.abc import Iterator

from ib_async import Contract, Position

from .common import Area, _Holding, _multiplier

# An option in the money by at least this much is exercised (the clearing house's threshold).
EXERCISE_THRESHOLD = 0.01
# The error that tells every client, under no request, of the shares an expiry left that the
# account cannot carry and that are closed (a chosen code: no gateway's own is documented to us).
EXPIRY_NOTICE = 2701


class ExpiryMixin(Area):
    """Settles the positions of expired options and futures."""

    def _settlingExpired(self) -> Iterator[None]:
        """Settles the expired options and futures held (at once: no request meets an account
        with some of them settled), closes what the account cannot carry of the shares they
        left, then publishes the account a piece of work between two yields."""
        gone: dict[tuple, bool] = {}  # (kind, expiry) -> whether it has passed
        expired = []
        for held in self._holdings.values():
            c = held.contract
            if held.position and c.secType in ("OPT", "FOP", "FUT"):
                when = (c.secType, c.lastTradeDateOrContractMonth)
                if when not in gone:
                    gone[when] = self.market.expired(c)
                if gone[when]:
                    expired.append(held)
        if not expired:
            return
        before = self._account()["AvailableFunds"]
        made: dict[int, float] = {}  # an underlying's conId -> the shares the expiry made
        exercised: dict[int, list[str]] = {}
        for held in expired:
            if held.contract.secType == "FUT":
                self._settleExpiredFuture(held)
                continue
            shares = self._settle(held)
            if shares:
                und = self.market.optionUnderlying(held.contract).contract
                made[und.conId] = made.get(und.conId, 0.0) + shares
                exercised.setdefault(und.conId, []).append(self._whatSettled(held, shares))
        self._closeUncarried(made, exercised, min(before, 0.0))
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

    def _settle(self, held: _Holding) -> float:
        """An option at its expiry: settled in cash, expired worthless, or exercised or
        assigned; answers the shares of its underlying it turned into (0 for none)."""
        option, position, cost = held.contract, held.position, held.avgCost
        mult = _multiplier(option)
        intrinsic = self._intrinsic(option)
        if self._cashSettled(option):
            self._book(held, -position, intrinsic * mult)
            return 0.0
        if intrinsic < EXERCISE_THRESHOLD:
            self._book(held, -position, 0.0)  # expires worthless: its premium is the loss
            return 0.0
        return self._intoShares(held, position, cost)

    @staticmethod
    def _whatSettled(held: _Holding, shares: float) -> str:
        """ "exercised 150 SPY 260109P00583000" (or assigned) of an option just settled."""
        name = held.contract.localSymbol or held.contract.symbol
        held_ = (shares > 0) == held.contract.right.upper().startswith("C")
        contracts = abs(shares) / _multiplier(held.contract)
        return f"{'exercised' if held_ else 'assigned'} {contracts:g} {name}"

    def _intoShares(self, held: _Holding, contracts: float, cost: float) -> float:
        """`contracts` (signed: held or written) of an option turn into shares at the strike;
        answers the shares (signed). The premium moves into the shares: the option leaves at
        its cost, and the shares' price carries it (what the option's booking pays back, theirs
        pays again)."""
        option = held.contract
        self._book(held, -contracts, cost)
        und = self.market.optionUnderlying(option).contract
        shares = self._sharesOf(option, contracts)
        stock = self._holding(und)
        stock.startDay(self.clock.now().date())
        self._book(stock, shares, option.strike + contracts * cost / shares)
        return shares

    @staticmethod
    def _sharesOf(option: Contract, contracts: float) -> float:
        """The shares `contracts` of an option turn into: bought for a call, sold for a put."""
        sign = 1.0 if option.right.upper().startswith("C") else -1.0
        return contracts * _multiplier(option) * sign

    def _settleExpiredFuture(self, held: _Holding) -> None:
        """A future at its last trading moment: settled at its final price (its mark then), its
        gain since the last settlement paid into cash, and out of the account."""
        price = self._mark(held.contract)
        position = held.position
        self._fillFuture(held, -position, price)
        held.startDay(self.clock.now().date())
        _, realized = self._applyToHolding(held, -position, price * _multiplier(held.contract), 0.0)
        held.realized += realized
        self.positionEvent.emit(Position(self.account, held.contract, held.position, held.avgCost))

    def _closeUncarried(
        self, made: dict[int, float], exercised: dict[int, list[str]], floor: float
    ) -> None:
        """Closes, of the shares the expiry made, the fewest that bring the available funds to
        `floor`, each underlying's in turn (the largest position first), and tells every client
        what was exercised and what is closed."""
        funds = self._account()["AvailableFunds"]
        if funds >= floor:
            return
        for conId in sorted(
            made, key=lambda c: -abs(made[c] * self._mark(self._holdings[c].contract))
        ):
            held = self._holdings[conId]
            shares = made[conId]
            if not shares or not held.position or (held.position > 0) != (shares > 0):
                continue
            most = min(abs(shares), abs(held.position))
            sign = 1.0 if held.position > 0 else -1.0
            fundsAfter = self._fundsAfterClosing(held)
            low, high = 0, int(most)  # closing `high` shares reaches the floor, or all do
            if fundsAfter(high) >= floor:
                while high - low > 1:
                    middle = (low + high) // 2
                    low, high = (middle, high) if fundsAfter(middle) < floor else (low, middle)
            # in whole contracts' shares, as they came: the close at the next price is off
            # the mark the funds were judged at
            lot = self._lotOf(conId)
            closing = float(min(most, -(-high // lot) * lot))
            if not closing:
                continue
            name = held.contract.symbol
            self._closeAtMarket(held.contract, -sign * closing, f"the expiry's {name}")
            text = (
                f"At expiry: {', '.join(exercised[conId])}, {shares:+,g} {name}; the account "
                f"cannot carry them ({funds:,.2f} USD of available funds): "
                f"{'selling' if sign > 0 else 'buying'} {closing:,g} {name} at the market's "
                f"next price"
            )
            self._accountNotice(EXPIRY_NOTICE, text, held.contract)
            funds = fundsAfter(int(closing))
            if funds >= floor:
                return

    def _lotOf(self, conId: int) -> int:
        """The shares of one option contract on an underlying (100 when none is held)."""
        for held in self._holdings.values():
            c = held.contract
            if c.secType == "OPT" and self.market.optionUnderlying(c).contract.conId == conId:
                return max(int(_multiplier(c)), 1)
        return 100

    def _fundsAfterClosing(self, held: _Holding):
        """The available funds closing a given number of shares of a holding leaves, at its
        mark (the equity with loan value does not move: the shares become their cash; the
        initial margin moves by what holding them took, of the holding's symbol alone)."""
        contract = held.contract
        funds = self._account()["AvailableFunds"]
        symbols = {contract.symbol}
        before = self._marginWith([], symbols)[0]
        sign = 1.0 if held.position > 0 else -1.0

        def fundsAfter(shares: int) -> float:
            if not shares:
                return funds
            after = self._marginWith([(contract, -sign * shares)], symbols)[0]
            return funds - (after - before)

        return fundsAfter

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
