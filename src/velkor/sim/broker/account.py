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

from .common import _Answered, _Holding, _multiplier

ACCOUNT_TAGS = (
    "NetLiquidation TotalCashValue AvailableFunds BuyingPower ExcessLiquidity GrossPositionValue "
    "InitMarginReq MaintMarginReq EquityWithLoanValue FullAvailableFunds FullExcessLiquidity "
    "UnrealizedPnL RealizedPnL SettledCash Cushion"
).split()


# Initial margin as a share of a holding's value: options bought are paid in full, everything
# else is carried at 25% (four to one); maintenance margin is 80% of the initial.
INITIAL_MARGIN = 0.25
MAINTENANCE_SHARE = 0.8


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

    def _mark(self, contract: Contract) -> float:
        t = Ticker(contract=contract)
        self._fill(t)
        price = t.marketPrice()
        return t.close if price != price else price

    def _portfolioItem(self, held: _Holding) -> PortfolioItem:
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

    @staticmethod
    def _initialMargin(contract: Contract, position: float, price: float) -> float:
        value = abs(position * price * _multiplier(contract))
        if contract.secType in ("OPT", "FOP") and position > 0:
            return value
        return value * INITIAL_MARGIN

    def _marginChange(self, contract: Contract, signed: float) -> float:
        """The initial margin that a fill of `signed` units (a combo: of each leg by its ratio)
        adds to the account at today's marks; negative when it frees margin."""
        if isinstance(contract, Bag) or contract.secType == "BAG":
            legs = [
                (self.market.byConId(leg.conId), signed * leg.ratio * _legSign(leg.action))
                for leg in contract.comboLegs
            ]
        else:
            legs = [(self.market.byConId(contract.conId), signed)]
        change = 0.0
        for leg, amount in legs:
            if leg is None:  # not listed: nothing to value it by
                continue
            held = self._holdings.get(leg.conId)
            before = held.position if held else 0.0
            price = self._mark(leg)
            change += self._initialMargin(leg, before + amount, price) - self._initialMargin(
                leg, before, price
            )
        return change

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
        t = Ticker(contract=held.contract)
        self._fill(t)
        mult = _multiplier(held.contract)
        value = held.position * self._mark(held.contract) * mult if held.position else 0.0
        opening = held.openingPosition * t.close * mult if held.openingPosition else 0.0
        return value - opening - held.dayCost

    def _account(self) -> dict[str, float]:
        items = [self._portfolioItem(h) for h in self._holdings.values() if h.position]
        gross = sum(abs(i.marketValue) for i in items)
        net = self.cash + sum(i.marketValue for i in items)
        init = sum(self._initialMargin(i.contract, i.position, i.marketPrice) for i in items)
        maint = init * MAINTENANCE_SHARE
        values = {
            "NetLiquidation": net,
            "TotalCashValue": self.cash,
            "SettledCash": self.cash,
            "AvailableFunds": net - init,
            "FullAvailableFunds": net - init,
            "BuyingPower": max(net - init, 0) * 4,
            "ExcessLiquidity": net - maint,
            "FullExcessLiquidity": net - maint,
            "GrossPositionValue": gross,
            "InitMarginReq": init,
            "MaintMarginReq": maint,
            "EquityWithLoanValue": net,
            "UnrealizedPnL": sum(i.unrealizedPNL for i in items),
            "RealizedPnL": sum(h.realized for h in self._holdings.values()),
            "Cushion": (net - maint) / net if net else 0.0,
        }
        return {k: round(v, 2) for k, v in values.items()}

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
        for held in self._holdings.values():
            self.updatePortfolioEvent.emit(self._portfolioItem(held))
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
        if pnl is None:
            pnl = self._pnlSingles[conId] = PnLSingle(account or self.account, modelCode, conId)
            self._updatePnL()
        return pnl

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
            mult = _multiplier(held.contract)
            price = self._mark(held.contract)
            pnl.position = int(held.position)
            pnl.value = round(held.position * price * mult, 2)
            pnl.dailyPnL = round(self._dailyPnL(held), 2)
            pnl.unrealizedPnL = round(pnl.value - held.position * held.avgCost, 2)
            pnl.realizedPnL = round(held.realized, 2)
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
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))
        self._publishAccount()

    def setAccountValue(self, tag: str, value) -> None:
        """Fixes one account value (as the broker reports it: text) until cleared."""
        self._accountOverrides[tag] = str(value)
        self._publishAccount()

    def _clearOverrides(self) -> None:
        super()._clearOverrides()
        self._accountOverrides.clear()
