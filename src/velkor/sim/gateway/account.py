"""The account: its values (updates, by model, the summary), portfolio, positions and P&L, each
answered as it stands and then followed as the model tells what changed; an answer of thousands
of lines goes in slices, and a line told meanwhile goes out newer once, not again as it stood."""

from __future__ import annotations

from . import messages as msg
from .connection import Connection
from .wire import Fields

LEDGER_TAGS = frozenset(
    "CashBalance TotalCashBalance AccruedCash StockMarketValue OptionMarketValue "
    "FutureOptionValue FuturesPNL NetLiquidationByCurrency UnrealizedPnL RealizedPnL".split()
)

# Seconds a change of a position waits before it is told (its position and portfolio messages),
# read as it is told. A broker's position message may come well after the fill's execution and
# status; 0 tells it at once, after them, as the model does. Tests set it to open that gap.
POSITION_DELAY = 0.0


class AccountAnswers(Connection):
    """The account's subscriptions and what each has been sent."""

    def _initState(self) -> None:
        super()._initState()
        self.followsAccount = False  # account updates asked for (and not cancelled)
        self.accountMulti: set[int] = set()
        self.summaries: dict[int, frozenset[str]] = {}
        self.positions = False
        self._positionsTold: set[int] | None = None  # told while the positions are answered
        self.pnls: dict[int, str] = {}
        self.pnlSingles: dict[int, int] = {}  # reqId -> conId
        self._pnlSinglesOf: dict[int, dict[int, tuple | None]] = {}  # conId -> reqId -> sent
        self.portfolioSent: dict[int, tuple] = {}

    async def accountUpdates(self, f: Fields) -> None:
        f.text()
        self.followsAccount = f.bool()
        f.text()  # account (there is one)
        if not self.followsAccount:
            return
        for value in self.model.accountValues():
            self.send(msg.accountValue(value))
        self.portfolioSent.clear()
        if await self.sendSliced(self._portfolioAnswer(self.model.portfolio())):
            self.send(msg.accountTime(self.model.clock.now()))
            self.send(msg.accountDownloadEnd(self.model.account))

    def _portfolioAnswer(self, items):
        """The portfolio as it stood when asked, a message each, for `sendSliced`: a line the
        account told again between two slices went out newer (`onPortfolio`) and is not sent
        after it as it stood."""
        sent = self.portfolioSent
        for item in items:
            if item.contract.conId not in sent:
                sent[item.contract.conId] = msg.portfolioFigures(item)
                yield msg.portfolioValue(item)

    async def accountUpdatesMulti(self, f: Fields) -> None:
        f.text()
        reqId = f.int()
        f.text(), f.text(), f.text()  # account, model code, ledger and NLV
        self.accountMulti.add(reqId)
        for value in self.model.accountValues():
            self.send(msg.accountUpdateMulti(reqId, value))
        self.send(msg.accountUpdateMultiEnd(reqId))

    async def cancelAccountUpdatesMulti(self, f: Fields) -> None:
        f.text()
        self.accountMulti.discard(f.int())

    async def accountSummary(self, f: Fields) -> None:
        f.text()
        reqId = f.int()
        f.text()  # group
        tags = frozenset(t for t in f.text().split(",") if t)
        if any(t.startswith("$LEDGER") for t in tags):  # the ledger's values by currency
            tags |= LEDGER_TAGS
        self.summaries[reqId] = tags
        for value in self.model.accountSummary():
            if value.tag in tags:
                self.send(msg.accountSummary(reqId, value))
        self.send(msg.accountSummaryEnd(reqId))

    async def cancelAccountSummary(self, f: Fields) -> None:
        f.text()
        self.summaries.pop(f.int(), None)

    def onAccountValue(self, value) -> None:
        if self.followsAccount:
            self.send(msg.accountValue(value))
        for reqId in self.accountMulti:
            self.send(msg.accountUpdateMulti(reqId, value))

    def onSummaryValue(self, value) -> None:
        for reqId, tags in self.summaries.items():
            if value.tag in tags:
                self.send(msg.accountSummary(reqId, value))

    def onPortfolio(self, item) -> None:
        if not self.followsAccount:
            return
        shown = msg.portfolioFigures(item)
        if self.portfolioSent.get(item.contract.conId) != shown:
            self.portfolioSent[item.contract.conId] = shown
            self._tellPosition(msg.portfolioValue(item))

    async def positionsRequest(self, f: Fields) -> None:
        self.positions = True
        self._positionsTold = set()
        try:
            if await self.sendSliced(self._positionsAnswer(self.model.positions())):
                self.send(msg.positionEnd())
        finally:
            self._positionsTold = None

    def _positionsAnswer(self, positions):
        """The positions as they stood when asked, a message each, for `sendSliced`: one the
        account told again between two slices went out newer (`onPosition`) and is not sent
        after it as it stood."""
        for p in positions:
            if p.contract.conId not in self._positionsTold:
                yield msg.position(p)

    async def cancelPositions(self, f: Fields) -> None:
        self.positions = False

    def onPosition(self, p) -> None:
        if self.positions:
            if self._positionsTold is not None:  # the answer to the request is being sent
                self._positionsTold.add(p.contract.conId)
            self._tellPosition(msg.position(p))

    def _tellPosition(self, message: list) -> None:
        """A change of a position, told after POSITION_DELAY as it stood (later changes follow it
        in their order)."""
        delay = POSITION_DELAY
        if delay > 0:
            self._loop.call_soon_threadsafe(self._loop.call_later, delay, self.send, message)
        else:
            self.send(message)

    async def pnlRequest(self, f: Fields) -> None:
        reqId, account, modelCode = f.int(), f.text(), f.text()
        self.pnls[reqId] = account
        self.onPnL(self.model.reqPnL(account or self.model.account, modelCode))

    async def cancelPnL(self, f: Fields) -> None:
        self.pnls.pop(f.int(), None)

    def onPnL(self, p) -> None:
        if p.dailyPnL == p.dailyPnL:  # nothing to send until the model has figures
            for reqId in self.pnls:
                self.send(msg.pnl(reqId, p))

    async def pnlSingleRequest(self, f: Fields) -> None:
        reqId, account, modelCode, conId = f.int(), f.text(), f.text(), f.int()
        self.cancelPnLSingleOf(reqId)
        self.pnlSingles[reqId] = conId
        self._pnlSinglesOf.setdefault(conId, {})[reqId] = None
        self.onPnLSingle(self.model.reqPnLSingle(account or self.model.account, modelCode, conId))

    async def cancelPnLSingle(self, f: Fields) -> None:
        self.cancelPnLSingleOf(f.int())

    def cancelPnLSingleOf(self, reqId: int) -> None:
        conId = self.pnlSingles.pop(reqId, None)
        if conId is None:
            return
        asked = self._pnlSinglesOf.get(conId)
        if asked is not None:
            asked.pop(reqId, None)
            if not asked:
                del self._pnlSinglesOf[conId]

    def onPnLSingle(self, p) -> None:
        """A position's P&L to the requests that follow it, when its figures changed (the model
        tells every position's on each move of the account; an account of many positions would
        otherwise send each one again for every fill)."""
        if p.dailyPnL != p.dailyPnL:
            return
        asked = self._pnlSinglesOf.get(p.conId)
        if not asked:
            return
        figures = (p.position, p.dailyPnL, p.unrealizedPnL, p.realizedPnL, p.value)
        for reqId, sent in asked.items():
            if sent != figures:
                asked[reqId] = figures
                self.send(msg.pnlSingle(reqId, p))
