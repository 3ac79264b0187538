"""The broker client's one holder beside the order gate, the host's session, and the calls it hands
the host's parts.

    session = BrokerSession(broker)
    lane = RequestLane(LaneCalls(session))       # the lane gets its calls, never the client

The broker client is the order gate's and the session's alone: a reference that led to it from
anything else a command reaches would let an order out unjudged. So a part that reads the
connection (the request lane, the market-data lines, the gateway's clock, the wire reader, the
broker port) is handed one of these: each offers the calls that one part makes and holds the
session, never the client, so that what a command reaches from `state` leads to the client only
through the session or the gate (tests/repo/test_gate_wall.py walks every reference). The
client's events reach the host as the session's relays (`BrokerNews`): an event the host owns,
which the client's event tells, and which holds its listeners only.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable

from .announcements import BrokerNews
from .follow import follow


class BrokerSession:
    """Holds the broker client (an `ib_async.IB`, or the simulated broker in this process) for the
    host's session: its parts reach it through the calls below, commands through the broker port,
    orders through the gate; `news` relays its events."""

    __slots__ = ("_client", "news", "_asked")

    def __init__(self, client):
        self._client = client
        self.news = BrokerNews(client)
        # The client's own coroutines in flight, by the plain future handed out for each.
        self._asked: dict[asyncio.Future, asyncio.Future] = {}

    def answer(self, awaitable: Awaitable) -> asyncio.Future:
        """A plain future of what the client's own coroutine answers: the coroutine (whose frame
        holds the client) runs as a task of the session's, so that the asker holds only the
        future; cancelling the future cancels the task."""
        task = asyncio.ensure_future(awaitable)
        answer = task.get_loop().create_future()
        self._asked[answer] = task
        task.add_done_callback(lambda done: _settle(answer, done))
        answer.add_done_callback(self._abandoned)
        return answer

    def _abandoned(self, answer: asyncio.Future) -> None:
        task = self._asked.pop(answer, None)
        if task is not None and answer.cancelled():
            task.cancel()


def _settle(answer: asyncio.Future, done: asyncio.Future) -> None:
    if answer.done():
        return
    if done.cancelled():
        answer.cancel()
    elif (error := done.exception()) is not None:
        answer.set_exception(error)
    else:
        answer.set_result(done.result())


class LaneCalls:
    """What the request lane reads of the library's low-level client (`ib.client`): its pace
    (read at each use: tests and benches change it), whether it holds messages back, and each
    message it is handed. A client without a pace (the simulated broker in this process, or
    none) is not paced."""

    __slots__ = ("_session", "throttleStart", "throttleEnd")

    def __init__(self, session: BrokerSession | None):
        self._session = session
        client = self._client
        self.throttleStart = getattr(client, "throttleStart", None)
        self.throttleEnd = getattr(client, "throttleEnd", None)

    @property
    def _client(self):
        return None if self._session is None else getattr(self._session._client, "client", None)

    @property
    def paced(self) -> bool:
        names = ("sendMsg", "MaxRequests", "RequestsInterval", "throttleStart")
        return all(hasattr(self._client, name) for name in names)

    @property
    def MaxRequests(self) -> int:
        return self._client.MaxRequests

    @property
    def RequestsInterval(self) -> float:
        return self._client.RequestsInterval

    def followSent(self, observer: Callable) -> None:
        """`observer(msg)` hears every message handed to the library (None: what it held back)."""
        follow(self._client, "sendMsg", observer)


class LineCalls:
    """What the market-data lines (and the quotes orders are valued at) ask of the broker client
    (`IB`, or the simulated broker in this process, which is not `wired`: it has no request ids
    and answers at once)."""

    __slots__ = ("_session", "errorEvent", "disconnectedEvent", "wired")

    def __init__(self, session: BrokerSession):
        self._session = session
        broker = session._client
        self.errorEvent = session.news.errorEvent
        self.disconnectedEvent = session.news.disconnectedEvent
        # read at every look-up of a line: the client is made with these or never has them
        self.wired = all(hasattr(broker, name) for name in ("client", "wrapper", "errorEvent"))

    @property
    def _client(self):
        return self._session._client

    @property
    def defaults(self):
        """What the library's tickers read for a value not there."""
        return self._client.wrapper.defaults

    def reqMktData(self, contract, *args, **kwargs):
        return self._client.reqMktData(contract, *args, **kwargs)

    def cancelMktData(self, contract):
        """The client's own cancellation by contract (the latest line of it)."""
        return self._client.cancelMktData(contract)

    def ticker(self, contract):
        return self._client.ticker(contract)

    def startQuote(self, contract) -> tuple[int, object]:
        """A new request id, and the ticker the library keeps for a quote under it, before the
        request goes out (the lane sends it: `sendQuote`)."""
        reqId = self._client.client.getReqId()
        return reqId, self._client.wrapper.startTicker(reqId, contract, "mktData")

    def sendQuote(self, reqId: int, contract, *asked) -> None:
        """Sends the quote started under `reqId`."""
        self._client.client.reqMktData(reqId, contract, *asked)

    def cancelLine(self, reqId: int) -> None:
        """Ends line `reqId` alone (the client's own call ends a contract's latest)."""
        self._client.client.cancelMktData(reqId)

    def tickerOf(self, reqId: int):
        """The ticker request `reqId` feeds; None when it feeds none (ended, or not wired)."""
        if not self.wired:
            return None
        return self._client.wrapper.reqId2Ticker.get(reqId)

    def lineOf(self, ticker) -> int:
        """The request id under which the library holds the line of `ticker` now; 0 for none."""
        if not self.wired:
            return 0
        return self._client.wrapper.ticker2ReqId["mktData"].get(ticker, 0)

    def endTicker(self, ticker) -> None:
        """The library forgets the line of `ticker`, as its own cancellation does."""
        self._client.wrapper.endTicker(ticker, "mktData")

    def followRequests(self, asked: Callable, cancelled: Callable) -> None:
        """`asked(reqId, contract, ...)` and `cancelled(reqId)` hear each request and its end."""
        follow(self._client.client, "reqMktData", asked)
        follow(self._client.client, "cancelMktData", cancelled)

    def followAnswers(self, answered: Callable, snapshotEnded: Callable) -> None:
        """`answered(reqId, ...)` hears a line's first answer, `snapshotEnded(reqId)` a
        snapshot's end."""
        wrapper = self._client.wrapper
        follow(wrapper, "tickReqParams", answered)
        follow(wrapper, "marketDataType", answered)
        follow(wrapper, "tickSnapshotEnd", snapshotEnded)


class ClockCalls:
    """What the gateway's clock asks of the broker client: its time, and every message queued
    and clock answer read."""

    __slots__ = ("_session", "disconnectedEvent")

    def __init__(self, session: BrokerSession):
        self._session = session
        self.disconnectedEvent = session.news.disconnectedEvent

    @property
    def _client(self):
        return self._session._client

    def reqCurrentTime(self) -> None:
        self._client.client.reqCurrentTime()

    def followSent(self, observer: Callable) -> None:
        follow(self._client.client, "sendMsg", observer)

    def followTime(self, observer: Callable) -> None:
        follow(self._client.wrapper, "currentTime", observer)

    def followOrderAnswers(self, answered: Callable, listed: Callable) -> None:
        """`answered(orderId)` at each answer under an order's id (its status, its open order,
        an error); `listed()` at the end of each list of open orders."""
        wrapper = self._client.wrapper
        for name in ("orderStatus", "openOrder", "error"):
            follow(wrapper, name, lambda orderId, *_: answered(orderId))
        follow(wrapper, "openOrderEnd", lambda *_: listed())


class ReaderCalls:
    """What the wire reader does with the library's low-level client (`ib.client`): takes the
    reading of its connection from it (and gives it back), hands it what it read, and pauses and
    resumes the reading; the connection itself is never handed out."""

    __slots__ = ("_session",)

    def __init__(self, session: BrokerSession):
        self._session = session

    @property
    def _client(self):
        return self._session._client.client

    def take(self, received: Callable, dropped: Callable) -> None:
        conn, client = self._client.conn, self._client
        conn.hasData -= client._onSocketHasData
        conn.disconnected -= client._onSocketDisconnected
        conn.hasData += received
        conn.disconnected += dropped

    def giveBack(self, received: Callable, dropped: Callable) -> None:
        conn, client = self._client.conn, self._client
        conn.hasData -= received
        conn.disconnected -= dropped
        conn.hasData += client._onSocketHasData
        conn.disconnected += client._onSocketDisconnected

    def hand(self, data: bytes) -> None:
        """The client decodes `data`, as its own reading would hand it."""
        self._client._onSocketHasData(data)

    def dropped(self, message: str) -> None:
        self._client._onSocketDisconnected(message)

    def isConnected(self) -> bool:
        return self._client.isConnected()

    def pauseReading(self) -> bool:
        """Pauses the reading of the connection; false when there is none to pause."""
        transport = self._client.conn.transport
        if transport is None or transport.is_closing():
            return False
        transport.pause_reading()
        return True

    def resumeReading(self) -> None:
        transport = self._client.conn.transport
        if transport is not None and not transport.is_closing():
            transport.resume_reading()
