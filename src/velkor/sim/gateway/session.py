"""One client of the simulated gateway: the greeting and version, the start of its API session
with its client id, then its requests, each answered by calling the market model, and the
subscriptions through which the model's events reach it.

Its requests are answered in three lanes beside each other (`lanes`): the order path (orders
and what tells of them), the histories and the rest, each in the order the requests
came, so that an order never waits behind the same client's long history.

Messages to the client are queued and written once per turn of the loop. A message that does not
follow the protocol is logged and closes this connection only; a client that stops reading is
dropped once `MAX_UNSENT_BYTES` wait for it. A request the model fails on is logged and answered
all the same (an error under its id, or the empty data of a request that carries none), so that
neither the client nor any other waits on it.

`Session` is the connection (`connection`: the greeting, framing, slices and their turns, the
request being answered) with the answers of each kind over it, a mixin each holding its own
subscriptions: `contracts`, `market_data`, `history`, `account` and `orders`. Here are the
table of requests (`HANDLERS`) and their dispatch. Each setting stands beside the code that
reads it and keeps its name here: `session.SLICE_SECONDS = 0.0` sets `connection`'s.
"""

from __future__ import annotations

import sys
import time
import types
from collections.abc import Callable
from typing import TYPE_CHECKING

from loguru import logger

from ..broker.orders import UNANSWERED
from . import connection, history, market_data, rate, wire
from . import messages as msg
from .account import AccountAnswers
from .connection import CURRENT, Connection, Turns
from .contracts import ContractAnswers
from .history import HistoryAnswers
from .market_data import MarketDataAnswers
from .orders import OrderAnswers
from .wire import Fields, MalformedMessage

if TYPE_CHECKING:  # at run time they are read where they live (below)
    from .connection import (
        GREETING_TIMEOUT,
        MAX_UNSENT_BYTES,
        MAX_VERSION,
        MIN_VERSION,
        SEND_BUFFER_BYTES,
        SLICE_SECONDS,
        START_TIMEOUT,
        UNREAD_SECONDS,
    )
    from .market_data import MAX_DEPTH_SUBSCRIPTIONS, MAX_MARKET_DATA_LINES
    from .rate import MAX_MESSAGES_PER_SECOND, MAX_REFUSED_MESSAGES, MESSAGE_BURST

__all__ = [
    "CURRENT",
    "GREETING_TIMEOUT",
    "HANDLERS",
    "MAX_DEPTH_SUBSCRIPTIONS",
    "MAX_MARKET_DATA_LINES",
    "MAX_MESSAGES_PER_SECOND",
    "MAX_REFUSED_MESSAGES",
    "MESSAGE_BURST",
    "MAX_UNSENT_BYTES",
    "MAX_VERSION",
    "MIN_VERSION",
    "SEND_BUFFER_BYTES",
    "SLICE_SECONDS",
    "START_TIMEOUT",
    "Session",
    "Turns",
    "UNREAD_SECONDS",
]

# Where each setting lives. `session.NAME` reads it there and sets it there, so that a setting
# keeps the name its table gives it, and the code that reads it at use sees what was set.
_HOMES = {
    name: module
    for module, names in (
        (connection, "MAX_UNSENT_BYTES UNREAD_SECONDS SEND_BUFFER_BYTES"),
        (connection, "GREETING_TIMEOUT START_TIMEOUT SLICE_SECONDS MIN_VERSION MAX_VERSION"),
        (market_data, "MAX_MARKET_DATA_LINES MAX_DEPTH_SUBSCRIPTIONS"),
        (rate, "MAX_MESSAGES_PER_SECOND MESSAGE_BURST MAX_REFUSED_MESSAGES"),
        (history, "_historyAnswer"),  # what a test holds back to see an order pass a history
    )
    for name in names.split()
}


class _Settings(types.ModuleType):
    """This module, each setting a property over its home's attribute."""


def _forwarded(home: types.ModuleType, name: str) -> property:
    return property(lambda _: getattr(home, name), lambda _, value: setattr(home, name, value))


for _name, _home in _HOMES.items():
    setattr(_Settings, _name, _forwarded(_home, _name))
sys.modules[__name__].__class__ = _Settings


class Session(
    ContractAnswers, MarketDataAnswers, HistoryAnswers, AccountAnswers, OrderAnswers, Connection
):
    """A connected client and its subscriptions."""

    def _initState(self) -> None:
        super()._initState()
        self.rate = rate.MessageRate()

    def liveIds(self) -> dict[int, str]:
        """The ids of what this client holds open now, with their kinds (`rate.OPENING`)."""
        live: dict[int, str] = {}
        for kind, held in (
            ("market data", self.quotes),
            ("market depth", self.books),
            ("historical data", self.liveBars),
            ("account summary", self.summaries),
            ("account updates", self.accountMulti),
            ("P&L", self.pnls),
            ("P&L single", self.pnlSingles),
        ):
            for reqId in held:
                live.setdefault(reqId, kind)
        return live

    def silent(self, seconds: float) -> bool:
        """A started client that has sent nothing for `seconds`, holds no subscription and has
        never traded: one that may give way to a newcomer when the gateway is full."""
        if self.clientId is None or self.traded:
            return False
        if time.monotonic() - self.heard < seconds:
            return False
        held = (
            self.quotes,
            self.books,
            self.followsAccount,
            self.accountMulti,
            self.summaries,
            self.positions,
            self.pnls,
            self.pnlSingles,
            self.liveBars,
        )
        if any(held):
            return False
        return not self.working()

    # ------------------------------------------------------------------ dispatch

    async def handle(self, fields: list[str]) -> None:
        f = Fields(fields)
        msgId = f.int()
        if self.clientId is None and msgId != 71:
            raise MalformedMessage(f"message {msgId} before the API session started")
        if msgId == 71 and self.clientId is not None:
            raise MalformedMessage("a second start of the API session on one connection")
        if self._closed:
            return  # read before it was closed: nothing more is served
        if self.clientId is not None:
            admitted = self.rate.admit()
            if admitted:
                self.error(requestId(msgId, fields), rate.RATE_EXCEEDED, rate.rateText())
                if admitted == "dropped":
                    logger.info(
                        "[simgateway] {} keeps on past the message rate: disconnected", self
                    )
                    self._flush()
                    self.hangUp()
                return
            where = rate.OPENING.get(msgId)
            if where is not None:
                reqId = wire.wholeNumber(fields[where[1]]) if len(fields) > where[1] else None
                refusal = rate.idRefusal(msgId, reqId, self.liveIds())
                if refusal is not None:
                    self.error(requestId(msgId, fields), *refusal)
                    return
        handler = HANDLERS.get(msgId)
        if handler is None:
            name = UNSERVED.get(msgId)
            if name is None:
                raise MalformedMessage(f"unknown message id {msgId}")
            self.error(
                requestId(msgId, fields),
                322,
                f"Error processing request: the simulated gateway does not serve {name}",
            )
            return
        if msgId in READS_ACCOUNT:
            await self.gateway.stepped()
        try:
            await handler(self, f)
            if msgId in CHANGES_ORDERS:
                self.gateway.keepAccount()
        except MalformedMessage:
            raise
        except Exception as error:  # the model failed on this request: said, and served on
            logger.opt(exception=error).error("[simgateway] {} on message {}", self, msgId)
            self.answerFailure(msgId, fields)

    def answerFailure(self, msgId: int, fields: list[str]) -> None:
        """The answer to a request the model failed on: the empty data of one that carries no
        id (no error can reach its caller), else an error under its id. The reason stays in the
        log; the client reads what failed, not how."""
        empty = EMPTY_ANSWERS.get(msgId)
        if empty is not None:
            for message in empty(self, fields):
                self.send(message)
            return
        self.error(requestId(msgId, fields), *UNANSWERED)

    # ------------------------------------------------------------------ session start

    async def startApi(self, f: Fields) -> None:
        f.text()  # version
        clientId = f.int()
        if not self.gateway.join(self, clientId):
            self.error(
                -1,
                326,
                "Unable to connect as the client id is already in use. Retry with a unique client id.",
            )
            self._flush()
            self.close()
            return
        self.clientId = clientId
        self.send(msg.nextValidId(self.gateway.nextOrderId(clientId)))
        self.send(msg.managedAccounts(self.model.managedAccounts()))
        for code, text in (
            (2104, "Market data farm connection is OK:usfarm"),
            (2106, "HMDS data farm connection is OK:ushmds"),
            (2158, "Sec-def data farm connection is OK:secdefnj"),
        ):
            self.error(-1, code, text)

    async def managedAccounts(self, f: Fields) -> None:
        self.send(msg.managedAccounts(self.model.managedAccounts()))

    async def nextIds(self, f: Fields) -> None:
        self.send(msg.nextValidId(self.gateway.nextOrderId(self.clientId)))

    async def currentTime(self, f: Fields) -> None:
        self.send(msg.currentTime(int(self.model.clock.now().timestamp())))

    async def ignored(self, f: Fields) -> None:
        """A request that changes nothing here (market data type, log level, news bulletins)."""

    async def emptyAnswer(self, f: Fields) -> None:
        """A request without an id for data this gateway has none of (news providers, depth
        exchanges, scanner parameters, family codes, advisor data): its data message, empty,
        since no error could reach the caller that waits on it."""
        fields = f.all()
        for message in EMPTY_ANSWERS[int(fields[0])](self, fields):
            self.send(message)

    async def cancelled(self, f: Fields) -> None:
        """The end of a one-time request (history, head time stamp, fundamentals, calculations):
        already answered; or of a subscription this gateway does not serve (`UNSERVED`), which
        its refusal ended."""


HANDLERS = {
    71: Session.startApi,
    17: Session.managedAccounts,
    8: Session.nextIds,
    49: Session.currentTime,
    59: Session.ignored,  # market data type: every quote here is live
    14: Session.ignored,  # server log level
    12: Session.ignored,  # news bulletins
    13: Session.ignored,
    15: Session.ignored,  # automatic binding of manual orders: there are none
    9: Session.contractDetails,
    81: Session.matchingSymbols,
    78: Session.optionParameters,
    91: Session.marketRule,
    52: Session.fundamentalData,
    53: Session.cancelled,
    1: Session.marketData,
    2: Session.cancelMarketData,
    10: Session.marketDepth,
    11: Session.cancelMarketDepth,
    54: Session.impliedVolatility,
    55: Session.optionPrice,
    56: Session.cancelled,
    57: Session.cancelled,
    20: Session.historicalData,
    25: Session.cancelHistoricalData,
    87: Session.headTimestamp,
    90: Session.cancelled,
    # the ends of the subscriptions it does not serve (refused when asked)
    **{msgId: Session.cancelled for msgId in (23, 51, 70, 75, 89, 98, 101, 103)},
    6: Session.accountUpdates,
    76: Session.accountUpdatesMulti,
    77: Session.cancelAccountUpdatesMulti,
    62: Session.accountSummary,
    63: Session.cancelAccountSummary,
    61: Session.positionsRequest,
    64: Session.cancelPositions,
    92: Session.pnlRequest,
    93: Session.cancelPnL,
    94: Session.pnlSingleRequest,
    95: Session.cancelPnLSingle,
    3: Session.placeOrder,
    4: Session.cancelOrder,
    58: Session.globalCancel,
    5: Session.openOrders,
    16: Session.allOpenOrders,
    99: Session.completedOrders,
    7: Session.executions,
    85: Session.emptyAnswer,
    82: Session.emptyAnswer,
    80: Session.emptyAnswer,
    24: Session.emptyAnswer,
    18: Session.emptyAnswer,
}

# Requests that read the account as it is told (its figures, a P&L): each waits for a market
# step in progress to end (`SimGateway.stepped`), the requests after it on its connection behind
# it. An order does not wait, but when the account cannot be read at once (`placeOrder`): its
# checks read the last figures while the step figures new ones, and its answer comes at once.
READS_ACCOUNT = frozenset({6, 62, 76, 92, 94})  # account updates, summary, P&L

# Requests that change the orders (a placement, a change, a cancel): the account is kept after
# them.
CHANGES_ORDERS = frozenset({3, 4, 58})

# Requests of the protocol that this gateway answers with an error.
UNSERVED = {
    19: "financial advisor data",
    21: "option exercise",
    22: "market scanners",
    50: "real-time bars",
    65: "API verification",
    66: "API verification",
    67: "display groups",
    68: "display groups",
    69: "display groups",
    72: "API verification",
    73: "API verification",
    74: "positions by model",
    79: "soft dollar tiers",
    83: "smart components",
    84: "news articles",
    86: "historical news",
    88: "histograms",
    96: "historical ticks",
    97: "tick-by-tick data",
    100: "event calendars",
    102: "event calendars",
    104: "user information",
}
# Where a request carries its id (the index of the field; the message id is at 0), so that an
# error can answer it there.
REQUEST_ID = {
    **{msgId: 1 for msgId in (3, 20, 22, 78, 79, 81, 83, 84, 86, 87, 88, 89, 92, 94, 96, 97)},
    **{msgId: 1 for msgId in (98, 100, 101, 102, 103, 104)},
    **{msgId: 2 for msgId in (1, 4, 7, 9, 10, 21, 23, 50, 51, 52, 54, 55, 62, 67, 68, 69, 70)},
    **{msgId: 2 for msgId in (74, 75, 76)},
    19: 4,
}
SCANNER_PARAMETERS = '<?xml version="1.0" encoding="UTF-8"?><ScanParameterResponse/>'


def requestId(msgId: int, fields: list[str]) -> int:
    """The id a request carries, or -1 for one that carries none (or none the protocol
    writes)."""
    where = REQUEST_ID.get(msgId)
    if where is None or len(fields) <= where:
        return -1
    found = wire.wholeNumber(fields[where])
    return -1 if found is None else found


def _field(fields: list[str], at: int, default: str = "") -> str:
    return fields[at] if len(fields) > at else default


# The answers to requests that carry no id, each its data message (empty): what the client reads
# when the gateway has no data for it or failed to answer it.
EMPTY_ANSWERS: dict[int, Callable[[Session, list[str]], list[list]]] = {
    85: lambda s, f: [[85, 0]],  # news providers
    82: lambda s, f: [[80, 0]],  # depth exchanges
    80: lambda s, f: [[78, 0]],  # family codes
    24: lambda s, f: [[19, 1, SCANNER_PARAMETERS]],
    18: lambda s, f: [[16, 1, _field(f, 2, "1"), ""]],  # advisor data of a plain account
    91: lambda s, f: [msg.marketRule(int(_field(f, 1, "0") or 0), [])],
    49: lambda s, f: [msg.currentTime(int(s.model.clock.now().timestamp()))],
    17: lambda s, f: [msg.managedAccounts(s.model.managedAccounts())],
    8: lambda s, f: [msg.nextValidId(s.gateway.nextOrderId(s.clientId))],
    6: lambda s, f: [msg.accountDownloadEnd(s.model.account)],
    61: lambda s, f: [msg.positionEnd()],
    5: lambda s, f: [msg.openOrderEnd()],
    16: lambda s, f: [msg.openOrderEnd()],
    99: lambda s, f: [msg.completedOrdersEnd()],
}
