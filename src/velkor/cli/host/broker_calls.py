"""The broker client's calls, as the host's session hands them to its parts.

    lane = RequestLane(LaneCalls(ib.client))     # the lane gets its calls, never the client

The broker client is the order gate's and the host's session's alone: a public name that led to
it would let an order out unjudged. So a part that reads the connection (the request lane, the
market-data lines, the gateway's clock, the wire reader, the broker face's reads) is handed one
of these: each offers the calls that one part makes, and holds the client under a private name,
so that nothing a command reaches from `state` leads to the client
(tests/repo/test_gate_wall.py walks what it reaches). Events are handed as the client's own
objects: an event holds its listeners, never its owner.
"""

from __future__ import annotations

from collections.abc import Callable

from .follow import follow


class LaneCalls:
    """What the request lane reads of the library's low-level client (`ib.client`): its pace
    (read at each use: tests and benches change it), whether it holds messages back, and each
    message it is handed. A client without a pace (the simulated broker in this process, or
    none) is not paced."""

    __slots__ = ("_client", "throttleStart", "throttleEnd")

    def __init__(self, client):
        self._client = client
        self.throttleStart = getattr(client, "throttleStart", None)
        self.throttleEnd = getattr(client, "throttleEnd", None)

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

    __slots__ = ("_client", "errorEvent", "disconnectedEvent", "wired")

    def __init__(self, broker):
        self._client = broker
        self.errorEvent = getattr(broker, "errorEvent", None)
        self.disconnectedEvent = getattr(broker, "disconnectedEvent", None)
        # read at every look-up of a line: the client is made with these or never has them
        self.wired = all(hasattr(broker, name) for name in ("client", "wrapper", "errorEvent"))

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

    __slots__ = ("_client", "disconnectedEvent")

    def __init__(self, broker):
        self._client = broker
        self.disconnectedEvent = broker.disconnectedEvent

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
    reading of its connection from it (and gives it back), and hands it what it read."""

    __slots__ = ("_client",)

    def __init__(self, client):
        self._client = client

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

    def decode(self, data: bytes) -> None:
        self._client._onSocketHasData(data)

    def dropped(self, message: str) -> None:
        self._client._onSocketDisconnected(message)

    def isConnected(self) -> bool:
        return self._client.isConnected()

    def transport(self):
        return self._client.conn.transport


class ClientReads:
    """The broker client's names the broker face passes on (`names`), read at each use."""

    __slots__ = ("_client", "names")

    def __init__(self, client, names: frozenset[str]):
        self._client = client
        self.names = names

    def read(self, name: str):
        if name not in self.names:
            raise AttributeError(f"the broker face passes on no client name {name!r}")
        return getattr(self._client, name)
