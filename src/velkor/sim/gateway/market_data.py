"""Market data: quote lines (live, or a snapshot), depth of book, and option calculations. A
market step tells each client the tickers that moved (`onTickers`), and each subscription sends
what changed of its ticker since it last sent (`ticks`)."""

from __future__ import annotations

from dataclasses import dataclass, field

from ..broker.market_data import genericTicks
from . import messages as msg
from . import requests as req
from .connection import Connection
from .ticks import changes, depthChanges, quoteState
from .wire import Fields

# Market-data lines (live quote subscriptions) open at once across every client of the gateway;
# the one past them is refused with error 101, as a gateway refuses it. Read at each request.
MAX_MARKET_DATA_LINES = 100
# Depth subscriptions one client holds at once; the one past them is refused with error 309.
# A broker's account starts with 3; the terminal holds one for each `depth` line running, and a
# few may run at once (started by `expand` or a schedule). Read at each request.
MAX_DEPTH_SUBSCRIPTIONS = 10


@dataclass
class Quote:
    """A market-data subscription: what has been sent of the ticker, to send only changes."""

    contract: object
    key: object
    generic: frozenset
    sent: dict = field(default_factory=dict)


@dataclass
class Book:
    """A depth subscription: the rows sent, and the state of the book they show."""

    contract: object
    key: object
    smart: bool
    sent: dict = field(default_factory=dict)
    shown: object = None


class MarketDataAnswers(Connection):
    """Quote lines and depth subscriptions, each found by its request id and, for a step, by its
    contract's key."""

    def _initState(self) -> None:
        super()._initState()
        self.quotes: dict[int, Quote] = {}
        # The subscriptions of each contract key, in the order they came: a step tells a few
        # dozen tickers at a time, each found among the client's quotes by its key.
        self.quotesOf: dict[object, dict[int, Quote]] = {}
        self.books: dict[int, Book] = {}

    async def marketData(self, f: Fields) -> None:
        reqId, contract, asked, snapshot, regulatory = req.marketData(f)
        generic = genericTicks(asked)
        if reqId in self.quotes:  # the standing subscription stays as it is
            self.error(reqId, 322, "Error processing request.-'bw' : cause - Duplicate ticker id")
            return
        if (snapshot or regulatory) and generic:
            self.error(
                reqId,
                321,
                "Error validating request.-'bW' : cause - Snapshot market data subscription is "
                "not applicable to generic ticks",
            )
            self.send(msg.tickSnapshotEnd(reqId))  # a warning to the client: the request ends
            return
        lines = sum(len(session.quotes) for session in self.gateway._connections)
        if not (snapshot or regulatory) and lines >= MAX_MARKET_DATA_LINES:
            self.error(
                reqId,
                101,
                f"Max number of tickers has been reached ({MAX_MARKET_DATA_LINES} lines)",
            )
            return
        neutral = contract.deltaNeutralContract
        contract = self.resolved(reqId, contract, unqualifiedOnly=True)
        if contract is None:
            return
        contract.deltaNeutralContract = neutral
        with self.answering(reqId) as request:
            if snapshot or regulatory:
                ticker = self.model.reqMktData(contract, "", True)
                if not request.errors:
                    self._sendQuote(reqId, Quote(contract, None, frozenset()), ticker)
                    self.send(msg.tickSnapshotEnd(reqId))
                return
            quote = self.quotes[reqId] = Quote(contract, self.model._key(contract), generic)
            self.quotesOf.setdefault(quote.key, {})[reqId] = quote
            ticker = self.gateway.subscribeQuote(self, contract, ",".join(sorted(generic)))
        if ticker is None:  # refused (the error went out)
            self._dropQuote(reqId)
            return
        self.send(msg.marketDataType(reqId, 1))
        self.send(
            msg.tickReqParams(reqId, ticker.minTick if ticker.minTick == ticker.minTick else 0.01)
        )
        self._sendQuote(reqId, quote, ticker)

    def _sendQuote(self, reqId: int, quote: Quote, ticker) -> None:
        now = quoteState(ticker, quote.generic)
        for fields in changes(reqId, quote.sent, now, ticker.timestamp or 0.0):
            self.send(fields)
        quote.sent = now

    def _dropQuote(self, reqId: int) -> Quote | None:
        quote = self.quotes.pop(reqId, None)
        if quote is not None:
            same = self.quotesOf.get(quote.key, {})
            same.pop(reqId, None)
            if not same:
                self.quotesOf.pop(quote.key, None)
        return quote

    def onTickers(self, byKey: dict) -> None:
        for key, ticker in byKey.items():
            for reqId, quote in self.quotesOf.get(key, {}).items():
                self._sendQuote(reqId, quote, ticker)
        for reqId, book in self.books.items():
            ticker = byKey.get(book.key)
            if ticker is not None:
                self._sendDepth(reqId, book, ticker)

    def _sendDepth(self, reqId: int, book: Book, ticker) -> None:
        """The rows that changed since those sent; nothing while the book stands."""
        rows = getattr(ticker, "_depthOf", None)
        if rows is not None and rows == book.shown:
            return
        book.shown = rows
        for fields in depthChanges(reqId, book.sent, ticker, book.smart):
            self.send(fields)

    async def cancelMarketData(self, f: Fields) -> None:
        f.text()
        quote = self._dropQuote(f.int())
        if quote is not None:
            self.gateway.unsubscribeQuote(quote.contract)

    async def marketDepth(self, f: Fields) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(f)
        rows, smart = f.int(), f.bool()
        f.text()  # options
        if reqId in self.books:  # the standing subscription stays as it is
            self.error(reqId, 322, "Error processing request.-'bw' : cause - Duplicate ticker id")
            return
        if len(self.books) >= MAX_DEPTH_SUBSCRIPTIONS:
            self.error(
                reqId,
                309,
                f"Max number ({MAX_DEPTH_SUBSCRIPTIONS}) of market depth requests has been reached",
            )
            return
        contract = self.resolved(reqId, contract, unqualifiedOnly=True)
        if contract is None:
            return
        with self.answering(reqId):
            ticker = self.gateway.subscribeBook(self, contract, rows, smart)
        if ticker is None:
            return
        book = self.books[reqId] = Book(contract, self.model._key(contract), smart)
        self._sendDepth(reqId, book, ticker)

    async def cancelMarketDepth(self, f: Fields) -> None:
        f.text()
        book = self.books.pop(f.int(), None)
        f.bool()
        if book is not None:
            self.gateway.unsubscribeBook(book.contract, book.smart)

    async def optionCalculation(self, f: Fields, implied: bool) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(f)
        value, underPrice = f.float(), f.float()
        f.count()
        f.text()  # options
        contract = self.resolved(reqId, contract)
        if contract is None:
            return
        with self.answering(reqId) as request:
            if implied:
                comp = await self.model.calculateImpliedVolatilityAsync(contract, value, underPrice)
            else:
                comp = await self.model.calculateOptionPriceAsync(contract, value, underPrice)
        if comp is None:
            if not request.errors:  # else the model's error has ended the request
                self.error(reqId, 322, "Error processing request: the option model has no answer")
            return
        self.send(msg.tickOptionComputation(reqId, 13, comp))

    async def impliedVolatility(self, f: Fields) -> None:
        await self.optionCalculation(f, implied=True)

    async def optionPrice(self, f: Fields) -> None:
        await self.optionCalculation(f, implied=False)
