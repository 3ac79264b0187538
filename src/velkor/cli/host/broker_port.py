"""The broker as commands reach it (`state.ib`, each command's `ib`): the broker port.

    state.ib.positions()                           # reads: the client's own live objects
    state.ib.reqMktData(contract)                  # quotes: to the quotes orders are valued at
    await state.ib.ready(contract)                 # orders: to the order gate,
    trade = state.ib.placeOrder(contract, order)   # which judges every order, change and cancel

Each name is a method of the port's own: a read answers what the broker client answers (the
live ticker, the depth entry, the P&L object, the trades and their logs, the `Trade` the gate's
placeOrder answers), a request in numbers goes through the host's request lane, a quote request
to `OrderQuotes`, an order, a change or a cancel to `velkor.ordergate.OrderGate`; its events are
the host's relays of the client's (`BrokerNews`). The port holds the host's broker session and
the gate, never the client, and hands out no bound method of the client, its connection or its
decoder: tests/repo/test_gate_wall.py walks every reference from `state` and stops only at the
gate and the session.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Mapping
from types import MappingProxyType
from typing import Any

from eventkit import Event
from velkor.helpers import tradeOf

from .broker_calls import BrokerSession

# The reads a command awaits and an `expand` may ask by the hundred (`expand kline`: sixty
# histories): each goes through the host's request lane with its line's requests, so that an
# order after them waits behind none. (An instrument's details and tick rules are asked once for
# good, by an order too, and often outside any line: they go at once.)
LANED = frozenset({"reqHistoricalDataAsync", "reqFundamentalDataAsync"})


class BrokerPort:
    """What commands and the host's parts call the broker (`ib`): reads of the broker session's
    client, requests (those in LANED through `lane`), quote requests to `quotes` and order calls
    to `gate`, both given by `route` once the host has made the parts they stand on (which are
    made on this)."""

    # The client's events, relayed (`BrokerNews`).
    accountSummaryEvent: Event
    accountValueEvent: Event
    cancelOrderEvent: Event
    commissionReportEvent: Event
    connectedEvent: Event
    disconnectedEvent: Event
    errorEvent: Event
    execDetailsEvent: Event
    newOrderEvent: Event
    openOrderEvent: Event
    orderModifyEvent: Event
    orderStatusEvent: Event
    pendingTickersEvent: Event
    pnlEvent: Event
    pnlSingleEvent: Event
    positionEvent: Event
    updatePortfolioEvent: Event

    def __init__(self, session: BrokerSession, lane):
        self._session = session
        self._lane = lane  # the host's RequestLane, for the LANED reads
        self._quotes: Any = None
        self._gate: Any = None
        self._heldByConId: Mapping[int, tuple] | None = None  # this turn's (`portfolioByConId`)
        news = session.news
        for name in news.NAMES:
            setattr(self, name, getattr(news, name))
        # A position the in-process broker changes inside a turn is read afresh.
        self.positionEvent += self._forgetHeld

    def route(self, quotes, gate) -> None:
        """Quote requests go to `quotes` (`OrderQuotes`), order calls to `gate` (`OrderGate`)."""
        if self._gate is not None:
            raise RuntimeError("the broker port is routed once")
        self._quotes, self._gate = quotes, gate

    @property
    def _client(self):
        return self._session._client

    def _answer(self, answer):
        """What a request answers, held as a plain future when it is the client's own coroutine
        (whose frame holds the client)."""
        return self._session.answer(answer) if asyncio.iscoroutine(answer) else answer

    def _laned(self, ask) -> Awaitable:
        return _inTurnOfItsOwn(self._lane.ask(lambda: self._answer(ask())))

    # ---- what the client keeps of the account, the orders and the quotes

    def accountValues(self, account: str = "") -> list:
        return self._client.accountValues(account)

    def fills(self) -> list:
        return self._client.fills()

    def isConnected(self) -> bool:
        return self._client.isConnected()

    def managedAccounts(self) -> list[str]:
        return self._client.managedAccounts()

    def portfolio(self, account: str = "") -> list:
        return self._client.portfolio(account)

    def portfolioByConId(self) -> Mapping[int, tuple]:
        """Contract id -> its portfolio items (every account's, in the portfolio's order), read
        once a turn of the loop: what a table asks row by row is a look-up, not a walk of the
        account (a thousand positions made a million looks). The client's lists change between
        turns, when its messages are read (a position of the broker in this process changes at
        once, and is read afresh)."""
        held = self._heldByConId
        if held is None:
            byConId: dict[int, list] = {}
            for item in self._client.portfolio():
                byConId.setdefault(item.contract.conId, []).append(item)
            held = MappingProxyType({conId: tuple(items) for conId, items in byConId.items()})
            try:
                asyncio.get_running_loop().call_soon(self._forgetHeld)
                self._heldByConId = held
            except RuntimeError:  # outside a loop there is no turn to keep it for
                pass
        return held

    def _forgetHeld(self, *_) -> None:
        self._heldByConId = None

    def positions(self, account: str = "") -> list:
        return self._client.positions(account)

    def ticker(self, contract):
        """The client's live ticker of `contract`, by the contract's own key (a combination's by
        its legs), or None: never a walk of every ticker held."""
        return self._client.ticker(contract)

    def tickers(self) -> list:
        return self._client.tickers()

    def trades(self) -> list:
        return self._client.trades()

    def tradeOf(self, clientId: int, orderId: int):
        """The trade of order `orderId` of client `clientId` (working or ended), or None: looked
        up where the client library keeps it, not found in a list of every trade of the session."""
        return tradeOf(self._client, clientId, orderId)

    # ---- requests

    def disconnect(self):
        return self._client.disconnect()

    def reqMktDepth(self, contract, numRows: int = 5, isSmartDepth: bool = False, *args):
        return self._client.reqMktDepth(contract, numRows, isSmartDepth, *args)

    def cancelMktDepth(self, contract, isSmartDepth: bool = False):
        return self._client.cancelMktDepth(contract, isSmartDepth)

    def reqPnL(self, account: str, modelCode: str = ""):
        return self._client.reqPnL(account, modelCode)

    def reqPnLSingle(self, account: str, modelCode: str, conId: int):
        return self._client.reqPnLSingle(account, modelCode, conId)

    def cancelPnLSingle(self, account: str, modelCode: str, conId: int):
        return self._client.cancelPnLSingle(account, modelCode, conId)

    def qualifyContractsAsync(self, *contracts, **options) -> Awaitable[list]:
        return self._answer(self._client.qualifyContractsAsync(*contracts, **options))

    def reqAccountSummaryAsync(self) -> Awaitable:
        return self._answer(self._client.reqAccountSummaryAsync())

    def reqContractDetailsAsync(self, contract) -> Awaitable[list]:
        return self._answer(self._client.reqContractDetailsAsync(contract))

    def reqCurrentTimeAsync(self) -> Awaitable:
        return self._answer(self._client.reqCurrentTimeAsync())

    def reqExecutionsAsync(self, execFilter=None) -> Awaitable[list]:
        return self._answer(self._client.reqExecutionsAsync(execFilter))

    def reqMarketRuleAsync(self, marketRuleId: int) -> Awaitable:
        return self._answer(self._client.reqMarketRuleAsync(marketRuleId))

    def reqHistoricalDataAsync(self, *args, **kwargs) -> Awaitable:
        return self._laned(lambda: self._client.reqHistoricalDataAsync(*args, **kwargs))

    def reqFundamentalDataAsync(self, *args, **kwargs) -> Awaitable[str]:
        return self._laned(lambda: self._client.reqFundamentalDataAsync(*args, **kwargs))

    # ---- quotes, to the quotes orders are valued at

    def reqMktData(self, contract, *args, **kwargs):
        return self._quotes.reqMktData(contract, *args, **kwargs)

    def cancelMktData(self, contract):
        return self._quotes.cancelMktData(contract)

    # ---- orders, changes and cancels, and the account's working orders: to the order gate

    def placeOrder(self, contract, order):
        return self._gate.placeOrder(contract, order)

    def cancelOrder(self, order, manualCancelOrderTime: str = ""):
        if manualCancelOrderTime:
            return self._gate.cancelOrder(order, manualCancelOrderTime)
        return self._gate.cancelOrder(order)

    def refusal(self, contract, order) -> str | None:
        return self._gate.refusal(contract, order)

    def limitRefusal(self, contract, action, quantity, limit=None, *, priced: bool = True):
        return self._gate.limitRefusal(contract, action, quantity, limit, priced=priced)

    def onlyReduces(self, contract, action, quantity) -> bool:
        return self._gate.onlyReduces(contract, action, quantity)

    def outgrown(self) -> list:
        return self._gate.outgrown()

    def ready(self, contract=None) -> Awaitable:
        return self._gate.ready(contract)

    def answerWithin(self, awaitable: Awaitable, seconds: float) -> Awaitable:
        """What `awaitable`, the gateway's answer to a request sent, answers within `seconds` of
        the client library letting the request out (the lane's `LibraryHold.within`);
        TimeoutError when none came."""
        hold = getattr(self._lane, "hold", None)
        if hold is None:
            return asyncio.wait_for(awaitable, seconds)
        return hold.within(awaitable, seconds)

    def listedSince(self, since: float) -> Awaitable:
        return self._gate.listedSince(since)

    def reqAllOpenOrdersAsync(self) -> Awaitable[list]:
        return self._gate.reqAllOpenOrdersAsync()

    def openTrades(self) -> list:
        return self._gate.openTrades()

    def onPlaced(self, listener) -> None:
        self._gate.onPlaced(listener)

    def onRefused(self, listener) -> None:
        self._gate.onRefused(listener)

    def closing(self, closes) -> None:
        self._gate.closing(closes)

    def lineStarts(self) -> None:
        self._gate.lineStarts()

    def learnWorkingOrders(self) -> None:
        self._gate.learnWorkingOrders()

    def __repr__(self) -> str:
        return "<BrokerPort: the broker's reads, quotes and the order gate>"


async def _inTurnOfItsOwn(answer):
    """The answer of a laned read, handed back once what waited for the loop has run. It comes in
    one message (years of bars, a company's filings), decoded in one turn; the asker's work on it
    would otherwise follow before anything waiting, the two one long stall."""
    answered = await answer
    # Two turns: in the first a timer that fell due meanwhile wakes its task, in the second that
    # task runs (a sleeping line, a scheduled one, a heartbeat); a quote's bytes come in either.
    for _ in range(2):
        await asyncio.sleep(0)
    return answered
