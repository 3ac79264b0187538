"""The broker client as commands get it (`state.ib`): one face over three owners, holding no
client.

    state.ib.positions()                    # READS: passed on to the broker client
    state.ib.reqMktData(contract)           # quotes: to the quotes orders are valued at
    await state.ib.ready(contract)          # ORDERS: to the order gate,
    trade = state.ib.placeOrder(contract, order)   # which judges every order and change

The reads, requests and events the commands (as their Parts call `ib`) and the host's parts use
are passed on to the client through `ClientReads`; a quote request goes to `OrderQuotes` (which
lends a row's line or a pricing quote rather than asking twice, and ends a quote through the
market-data lines); an order or a change, and what is read about the account's working orders,
goes to `velkor.ordergate.OrderGate`. Anything else (the client's low-level connection and
wrapper, its own placeOrder) is no name of the face's: the client is out of reach of every
public name (tests/repo/test_gate_wall.py).
"""

from __future__ import annotations

import asyncio

# The broker client's names passed on: what the client keeps of the account, the orders and the
# quotes; requests; events.
READS = frozenset(
    {
        *("accountValues", "accountSummary", "executions", "fills", "isConnected"),
        *("managedAccounts", "orders", "pnl", "pnlSingle", "portfolio", "positions", "ticker"),
        *("tickers", "trades"),
        *("cancelMktDepth", "cancelOrder", "cancelPnL", "cancelPnLSingle", "disconnect"),
        *("qualifyContractsAsync", "reqAccountSummaryAsync", "reqContractDetailsAsync"),
        *("reqCurrentTimeAsync", "reqExecutionsAsync", "reqFundamentalDataAsync"),
        *("reqHistoricalDataAsync", "reqMarketRuleAsync", "reqMktDepth", "reqPnL"),
        *("reqPnLSingle", "reqSecDefOptParamsAsync"),
        *("accountSummaryEvent", "accountValueEvent", "cancelOrderEvent"),
        *("commissionReportEvent", "connectedEvent", "disconnectedEvent", "errorEvent"),
        *("execDetailsEvent", "newOrderEvent", "openOrderEvent", "orderModifyEvent"),
        *("orderStatusEvent", "pendingTickersEvent", "pnlEvent", "pnlSingleEvent"),
        *("positionEvent", "updatePortfolioEvent"),
    }
)
# The reads a command awaits and an `expand` may ask by the hundred (`expand kline`: sixty
# histories): each goes through the host's request lane with its line's requests, so that an
# order after them waits behind none. (An instrument's details and tick rules are asked once for
# good, by an order too, and often outside any line: they go at once.)
LANED = frozenset({"reqHistoricalDataAsync", "reqFundamentalDataAsync"})
# The quote requests, to OrderQuotes.
QUOTES = frozenset({"reqMktData", "cancelMktData"})
# The order gate's names: orders and changes, and the account's working orders.
ORDERS = frozenset(
    {
        *("placeOrder", "refusal", "limitRefusal", "onlyReduces", "outgrown", "ready"),
        *("listedSince", "reqAllOpenOrdersAsync", "openTrades", "openOrders", "onPlaced"),
        *("onRefused", "closing", "lineStarts", "learnWorkingOrders"),
    }
)


class BrokerFace:
    """What commands and the host's parts call the broker client (`ib`): the client's listed
    reads (`reads`: `ClientReads`; those in LANED through `lane`), quote requests to `quotes` and
    order calls to `gate`, both given by `route` once the host has made the parts they stand on
    (which are made on this)."""

    READS = READS
    QUOTES = QUOTES
    ORDERS = ORDERS
    FORWARDED = READS | QUOTES | ORDERS

    def __init__(self, reads, lane):
        self._reads = reads
        self._lane = lane  # the host's RequestLane, for the LANED reads
        self._quotes = None
        self._gate = None

    def route(self, quotes, gate) -> None:
        """Quote requests go to `quotes` (`OrderQuotes`), order calls to `gate` (`OrderGate`)."""
        if self._gate is not None:
            raise RuntimeError("the broker face is routed once")
        self._quotes, self._gate = quotes, gate

    def __getattr__(self, name: str):
        if name in LANED:
            found, lane = self._reads.read(name), self._lane
            return lambda *args, **kwargs: _inTurnOfItsOwn(lane.ask(lambda: found(*args, **kwargs)))
        if name in READS:
            return self._reads.read(name)
        if name in ORDERS and self.__dict__.get("_gate") is not None:
            return getattr(self._gate, name)
        raise AttributeError(
            f"'BrokerFace' object has no attribute {name!r} (the broker face passes on only the "
            "broker client's names that commands use)"
        )

    def reqMktData(self, contract, *args, **kwargs):
        return self._quotes.reqMktData(contract, *args, **kwargs)

    def cancelMktData(self, contract):
        return self._quotes.cancelMktData(contract)

    def __repr__(self) -> str:
        return "<BrokerFace: the broker client's reads, quotes and the order gate>"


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
