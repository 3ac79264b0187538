"""The account: values, summary, portfolio, positions and P&L, all following the fills, with
the test hooks that set a position or an account value."""

from __future__ import annotations

from ib_async import (
    AccountValue,
    Bag,
    Contract,
    PnL,
    PnLSingle,
    PortfolioItem,
    Position,
    Ticker,
)

from . import margin
from .common import _Answered, _Holding, _multiplier

ACCOUNT_TAGS = (
    "NetLiquidation TotalCashValue AvailableFunds BuyingPower ExcessLiquidity GrossPositionValue "
    "InitMarginReq MaintMarginReq EquityWithLoanValue FullAvailableFunds FullExcessLiquidity "
    "UnrealizedPnL RealizedPnL SettledCash Cushion"
).split()


def _legSign(action: str) -> float:
    return 1.0 if action.upper() == "BUY" else -1.0


class AccountMixin:
    """Holdings by conId, account values, portfolio, positions and P&L."""

    def _initState(self) -> None:
        super()._initState()
        self._holdings: dict[int, _Holding] = {}
        self._pnlSingles: dict[int, PnLSingle] = {}
        self._pnl: PnL | None = None
        self._accountOverrides: dict[str, str] = {}
        self._accountValues: dict[str, AccountValue] = {}
        self._marksOf: tuple | None = None
        self._portfolioShown: dict[int, PortfolioItem] = {}  # conId -> the line last told
        self._markCache: dict[object, tuple[float, float]] = {}

    def _mark(self, contract: Contract) -> float:
        return self._marks(contract)[0]

    def _marks(self, contract: Contract) -> tuple[float, float]:
        """(mark, previous close) of a contract: its market price (the close while it has
        none), read once for each state of the market (`_quoteState`) however many figures of
        the account use it, so that publishing an account of many positions costs one look at
        each, not one per figure."""
        key = self._key(contract)
        takes = self._takes.get(contract.conId, 0)
        found = self._looks().get(key)
        if found is None or found[2] != takes:
            t = Ticker(contract=contract)
            self._fill(t, sides=False)
            price = t.marketPrice()
            found = self._markCache[key] = (t.close if price != price else price, t.close, takes)
        return found[:2]

    def _looks(self) -> dict:
        """What the account read of the market in its present state (marks by contract key,
        margin's view of a contract by ("leg", conId), portfolio items by ("item", conId)),
        let go when the market moves."""
        state = self._quoteState()
        if self._marksOf != state:
            self._marksOf, self._markCache = state, {}
        return self._markCache

    def _portfolioItem(self, held: _Holding) -> PortfolioItem:
        """A holding's portfolio line, made again only when its market or the holding moved
        (an account publishes every line on each fill; only the filled one has changed)."""
        looks = self._looks()
        kept = looks.get(("item", held.contract.conId))
        figures = (held.position, held.avgCost, held.realized, self._mark(held.contract))
        if kept is not None and kept[0] == figures:
            return kept[1]
        item = self._newPortfolioItem(held)
        looks[("item", held.contract.conId)] = (figures, item)
        return item

    def _newPortfolioItem(self, held: _Holding) -> PortfolioItem:
        price = self._mark(held.contract)
        value = held.position * price * _multiplier(held.contract)
        return PortfolioItem(
            held.contract,
            held.position,
            price,
            round(value, 2),
            held.avgCost,
            round(value - held.position * held.avgCost, 2),
            round(held.realized, 2),
            self.account,
        )

    def _leg(self, contract: Contract, position: float, mark: float | None = None) -> margin.Leg:
        """A holding (or a holding as an order would leave it) as margin sees it."""
        looks = self._looks()
        base = looks.get(("leg", contract.conId))
        if base is None:
            und, broad, futureMargin = None, False, (0.0, 0.0)
            if contract.secType in ("OPT", "FOP"):
                und = self.market.optionUnderlying(contract).contract
                broad = und.secType == "IND"
                futureMargin = self.market.futureMargin(und)
            elif contract.secType == "FUT":
                futureMargin = self.market.futureMargin(contract)
            base = looks[("leg", contract.conId)] = (und, broad, futureMargin)
        und, broad, futureMargin = base
        under = 0.0 if und is None else self._mark(und)
        mark = self._mark(contract) if mark is None else mark
        return margin.Leg(
            contract, position, mark, _multiplier(contract), under, broad, futureMargin
        )

    def _heldWith(self, orders: list[tuple[Contract, float]] = (), symbols=None) -> dict[int, list]:
        """conId -> [contract, position] of the holdings, with `orders` (contract, signed
        quantity; a combo by its legs) filled on top; only those of `symbols` when given."""
        book = {
            conId: [h.contract, h.position]
            for conId, h in self._holdings.items()
            if symbols is None or h.contract.symbol in symbols
        }
        for contract, signed in orders:
            for leg, amount in self._legsOf(contract, signed):
                book.setdefault(leg.conId, [leg, 0.0])[1] += amount
        return book

    def _legsOf(self, contract: Contract, signed: float) -> list[tuple[Contract, float]]:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            legs = [
                (self.market.byConId(leg.conId), signed * leg.ratio * _legSign(leg.action))
                for leg in contract.comboLegs
            ]
        else:
            legs = [(self.market.byConId(contract.conId), signed)]
        return [(leg, amount) for leg, amount in legs if leg is not None]  # unlisted: no value

    def _requirements(self, book: dict[int, list]) -> tuple[float, float]:
        return margin.requirements(
            [self._leg(contract, position) for contract, position in book.values() if position]
        )

    def _fundsNeeded(self, orders: list[tuple[Contract, float]], base=()) -> tuple[float, float]:
        """(funds, initial margin) that filling `orders` on top of the holdings and the `base`
        orders takes: the margin they add, and what they pay for options (whose value has no
        loan value) less what they receive for them; negative when they free funds."""
        # Margin pairs holdings of one symbol only (options with options and shares of their
        # underlying), so the symbols the orders touch are all that can change: the rest of a
        # large account is not weighed again for each order.
        symbols = {
            leg.symbol
            for contract, signed in [*base, *orders]
            for leg, _ in self._legsOf(contract, signed)
        }
        before = self._requirements(self._heldWith(list(base), symbols))[0]
        after = self._requirements(self._heldWith([*base, *orders], symbols))[0]
        premium = 0.0
        for contract, signed in orders:
            for leg, amount in self._legsOf(contract, signed):
                if leg.secType in ("OPT", "FOP"):
                    price = self._touch(leg, "BUY" if amount > 0 else "SELL") or 0.0
                    premium += amount * price * _multiplier(leg)
        return after - before + premium, after - before

    def _availableFunds(self) -> float:
        """Available funds as the account reports them (a value a test fixed included)."""
        fixed = self._accountOverrides.get("AvailableFunds")
        try:
            return float(fixed) if fixed is not None else self._account()["AvailableFunds"]
        except ValueError:
            return self._account()["AvailableFunds"]

    def _dailyPnL(self, held: _Holding) -> float:
        """The day's P&L: what the holding is worth now, less what it was worth at the previous
        close and what was paid for it today (so a position opened today counts from its fills)."""
        held.startDay(self.clock.now().date())
        looks = self._looks()
        figures = (held.position, held.openingPosition, held.dayCost, self._marks(held.contract))
        kept = looks.get(("day", held.contract.conId))
        if kept is not None and kept[0] == figures:
            return kept[1]
        mark, close = self._marks(held.contract)
        mult = _multiplier(held.contract)
        value = held.position * mark * mult if held.position else 0.0
        opening = held.openingPosition * close * mult if held.openingPosition else 0.0
        looks[("day", held.contract.conId)] = (figures, value - opening - held.dayCost)
        return value - opening - held.dayCost

    def _account(self) -> dict[str, float]:
        """The account's values, figured again only when the market, the cash or a holding
        moved (an order's checks and the publication after its fill read them alike)."""
        self._settleFutures()
        looks = self._looks()
        figures = (
            self.cash,
            tuple(
                (conId, h.position, h.avgCost, h.realized, h.settled)
                for conId, h in self._holdings.items()
            ),
        )
        kept = looks.get("account")
        if kept is None or kept[0] != figures:
            kept = looks["account"] = (figures, self._figureAccount())
        return dict(kept[1])

    def _figureAccount(self) -> dict[str, float]:
        items = [self._portfolioItem(h) for h in self._holdings.values() if h.position]
        futures = [i for i in items if i.contract.secType == "FUT"]
        others = [i for i in items if i.contract.secType != "FUT"]
        # a future's value is not the account's: its gain since the last settlement is
        variation = sum(
            self._variation(self._holdings[i.contract.conId], i.marketPrice) for i in futures
        )
        shares = sum(i.marketValue for i in others if i.contract.secType == "STK")
        net = self.cash + sum(i.marketValue for i in others) + variation
        equity = self.cash + shares + variation
        init, maint = margin.requirements(
            [self._leg(i.contract, i.position, i.marketPrice) for i in items]
        )
        values = {
            "NetLiquidation": net,
            "TotalCashValue": self.cash,
            "SettledCash": self.cash,
            "AvailableFunds": equity - init,
            "FullAvailableFunds": equity - init,
            "BuyingPower": max(equity - init, 0) * margin.BUYING_POWER,
            "ExcessLiquidity": equity - maint,
            "FullExcessLiquidity": equity - maint,
            "GrossPositionValue": sum(abs(i.marketValue) for i in others),
            "InitMarginReq": init,
            "MaintMarginReq": maint,
            "EquityWithLoanValue": equity,
            "UnrealizedPnL": sum(i.unrealizedPNL for i in items),
            "RealizedPnL": sum(h.realized for h in self._holdings.values()),
            "Cushion": (equity - maint) / net if net else 0.0,
        }
        return {k: round(v, 2) for k, v in values.items()}

    @staticmethod
    def _variation(held: _Holding, price: float) -> float:
        """A future's gain since its last settlement (or its fill)."""
        if held.settled is None:
            return 0.0
        return held.position * (price - held.settled) * _multiplier(held.contract)

    def _settleFuture(self, held: _Holding, price: float) -> None:
        """Pays a future's gain or loss up to `price` into cash, and counts on from there."""
        self.cash += self._variation(held, price)
        held.settled, held.settledOn = price, self.clock.now().date()

    def _previousClose(self, contract: Contract) -> float:
        return self._marks(contract)[1]

    def _settleFutures(self) -> None:
        """The daily settlement: on a new day, each future held since an earlier one settles at
        the previous session's close."""
        today = self.clock.now().date()
        for held in self._holdings.values():
            if held.contract.secType == "FUT" and held.position and held.settledOn != today:
                self._settleFuture(held, self._previousClose(held.contract))

    def _publishAccount(self) -> None:
        """Recomputes account values, portfolio and P&L, emitting the events of what changed."""
        if not self._connected:
            return
        for tag, value in self._account().items():
            text = self._accountOverrides.get(tag, f"{value:.2f}")
            old = self._accountValues.get(tag)
            if old is None or old.value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
                self.accountSummaryEvent.emit(av)
        for tag, text in self._accountOverrides.items():
            if tag not in self._accountValues or self._accountValues[tag].value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
        for conId, held in self._holdings.items():
            item = self._portfolioItem(held)
            if self._portfolioShown.get(conId) is not item:  # a line unchanged is not told again
                self._portfolioShown[conId] = item
                self.updatePortfolioEvent.emit(item)
        self._updatePnL()

    def accountValues(self, account: str = "") -> list[AccountValue]:
        return list(self._accountValues.values())

    def accountSummary(self, account: str = "") -> list[AccountValue]:
        return [v for v in self._accountValues.values() if v.tag in ACCOUNT_TAGS]

    def reqAccountSummaryAsync(self):
        """Publishes the summary (through its event); answers an awaitable, as ib_async's does,
        so a caller may ask without awaiting."""
        self._publishAccount()
        return _Answered()

    def portfolio(self, account: str = "") -> list[PortfolioItem]:
        return [self._portfolioItem(h) for h in self._holdings.values() if h.position]

    def positions(self, account: str = "") -> list[Position]:
        return [
            Position(self.account, h.contract, h.position, h.avgCost)
            for h in self._holdings.values()
            if h.position
        ]

    def reqPnLSingle(self, account: str, modelCode: str, conId: int) -> PnLSingle:
        pnl = self._pnlSingles.get(conId)
        if pnl is None:  # its own figures only: the others have not moved since they were made
            pnl = self._pnlSingles[conId] = PnLSingle(account or self.account, modelCode, conId)
            held = self._holdings.get(conId)
            if held is not None:
                self._figurePnLSingle(pnl, held)
                self.pnlSingleEvent.emit(pnl)
        return pnl

    def _figurePnLSingle(self, pnl: PnLSingle, held: _Holding) -> bool:
        """Brings a position's P&L up to date; true when a figure changed."""
        mult = _multiplier(held.contract)
        price = self._mark(held.contract)
        before = (pnl.position, pnl.value, pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL)
        pnl.position = int(held.position)
        pnl.value = round(held.position * price * mult, 2)
        pnl.dailyPnL = round(self._dailyPnL(held), 2)
        pnl.unrealizedPnL = round(pnl.value - held.position * held.avgCost, 2)
        pnl.realizedPnL = round(held.realized, 2)
        return before != (pnl.position, pnl.value, pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL)

    def cancelPnLSingle(self, account: str, modelCode: str, conId: int) -> None:
        self._pnlSingles.pop(conId, None)

    def pnlSingle(self, account: str = "", modelCode: str = "", conId: int = 0) -> list[PnLSingle]:
        return [p for p in self._pnlSingles.values() if not conId or p.conId == conId]

    def reqPnL(self, account: str, modelCode: str = "") -> PnL:
        if self._pnl is None:
            self._pnl = PnL(account or self.account, modelCode)
            self._updatePnL()
        return self._pnl

    def cancelPnL(self, account: str, modelCode: str = "") -> None:
        self._pnl = None

    def pnl(self, account: str = "", modelCode: str = "") -> list[PnL]:
        return [self._pnl] if self._pnl else []

    def _updatePnL(self) -> None:
        daily = unrealized = realized = 0.0
        for conId, pnl in self._pnlSingles.items():
            held = self._holdings.get(conId)
            if held is None:
                continue
            if self._figurePnLSingle(pnl, held):
                self.pnlSingleEvent.emit(pnl)
        for held in self._holdings.values():
            item = self._portfolioItem(held)
            daily += self._dailyPnL(held)
            unrealized += item.unrealizedPNL
            realized += held.realized
        if self._pnl is not None:
            self._pnl.dailyPnL, self._pnl.unrealizedPnL, self._pnl.realizedPnL = (
                round(daily, 2),
                round(unrealized, 2),
                round(realized, 2),
            )
            self.pnlEvent.emit(self._pnl)

    # ------------------------------------------------------------------ test hooks

    def setPosition(
        self, contract: Contract, position: float, avgCost: float | None = None
    ) -> None:
        """Puts the account at an exact holding; `avgCost` is per unit with the multiplier, as reported."""
        if not contract.conId:
            raise ValueError(f"Contract is not qualified: {contract}")
        held = self._holdings.setdefault(contract.conId, _Holding(contract))
        held.position = float(position)
        held.avgCost = (
            avgCost if avgCost is not None else self._mark(contract) * _multiplier(contract)
        )
        # held since before today: the day's P&L counts from the previous close
        held.day, held.openingPosition, held.dayCost = self.clock.now().date(), held.position, 0.0
        if contract.secType == "FUT":  # settled at the previous close
            held.settled, held.settledOn = self._previousClose(contract), self.clock.now().date()
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))
        self._publishAccount()

    def setAccountValue(self, tag: str, value) -> None:
        """Fixes one account value (as the broker reports it: text) until cleared."""
        self._accountOverrides[tag] = str(value)
        self._publishAccount()

    def _clearOverrides(self) -> None:
        super()._clearOverrides()
        self._accountOverrides.clear()
