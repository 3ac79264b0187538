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
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import contextvars
import functools
import itertools
import socket
import threading
import time
from collections.abc import Iterable
from dataclasses import astuple, dataclass, field
from datetime import UTC, datetime, timedelta

from ib_async import OrderState, OrderStatus, Trade
from loguru import logger

from . import checks
from . import messages as msg
from . import lanes, offloop, pacing
from . import requests as req
from . import unread as _unread
from . import wire
from ...sessions import EASTERN
from ..broker.history import VALIDATION, HistoryRefused
from ..broker.market_data import genericTicks
from ..broker.orders import UNANSWERED, notCancellable
from .ticks import changes, depthChanges, quoteState
from .wire import Fields, MalformedMessage

# A client that still leaves more than MAX_UNSENT_BYTES (8 MiB) unread UNREAD_SECONDS (5 s) after
# passing it is dropped.
MAX_UNSENT_BYTES = 8 << 20
UNREAD_SECONDS = 5.0
# The stretch of time the writes to a client are noted by (see `Session.unreadFor`), in seconds.
MARK_SECONDS = 0.25
# Bytes the system holds for a connection's socket beyond what the client has read (its send
# buffer): what a large answer has written waits in the gateway's own queue instead, so that a
# small answer made meanwhile (a contract look-up beside a chain's thousands of details) follows
# a few tens of kilobytes of it, not megabytes. None: the system's own. Read at each connection.
SEND_BUFFER_BYTES = 64 * 1024
# Seconds a new connection has to send its whole greeting and version range.
GREETING_TIMEOUT = 10.0
# Seconds a greeted connection has to start its API session (with its client id).
START_TIMEOUT = 10.0
# The account summary's ledger tags, sent when "$LEDGER" is asked for.
LEDGER_TAGS = frozenset(
    "CashBalance TotalCashBalance AccruedCash StockMarketValue OptionMarketValue "
    "FutureOptionValue FuturesPNL NetLiquidationByCurrency UnrealizedPnL RealizedPnL".split()
)
# Market-data lines (live quote subscriptions) open at once across every client of the gateway;
# the one past them is refused with error 101, as a gateway refuses it. Read at each request.
MAX_MARKET_DATA_LINES = 100
# Depth subscriptions one client holds at once; the one past them is refused with error 309.
# A broker's account starts with 3; the terminal holds one for each `depth` line running, and a
# few may run at once (started by `expand` or a schedule). Read at each request.
MAX_DEPTH_SUBSCRIPTIONS = 10
# Seconds of work a large answer (a chain's thousands of contract details, an account's
# positions or portfolio) does before what it made goes out and the loop gets a turn: other
# clients (and, in the terminal's own process, its typed lines and quotes) are served between the
# slices, and the client reads and decodes each slice as it comes instead of the whole answer at
# once. A market step (`SimGateway.tick`) works
# in slices of the same length. Read at each slice.
SLICE_SECONDS = 0.01
# Protocol versions this gateway speaks: a client offering none of them is refused.
MIN_VERSION, MAX_VERSION = 176, 178


class Turns:
    """The large answers of every client take turns, a slice each: one slice is made in a turn
    of the loop, however many clients pull chains at once, so that a client asking something
    small waits for about one slice, not for one of each puller. `take` waits for the turn,
    `give` hands the next turn of the loop to the answer that waited longest."""

    def __init__(self):
        self._waiting: collections.deque[asyncio.Future] = collections.deque()
        self._busy = False

    async def take(self) -> None:
        if not self._busy and not self._waiting:
            self._busy = True
            return
        turn = asyncio.get_running_loop().create_future()
        self._waiting.append(turn)
        try:
            await turn
        except asyncio.CancelledError:
            if turn.done() and not turn.cancelled():
                self.give()  # the turn came as the answer was cancelled: the next one has it
            else:
                self._waiting.remove(turn)
            raise

    def give(self) -> None:
        # Held to the end of this turn: an answer woken in the same turn waits for the next.
        asyncio.get_running_loop().call_soon(self._grant)

    def _grant(self) -> None:
        while self._waiting:
            turn = self._waiting.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self._busy = False


@dataclass
class Request:
    """The request being answered: errors the model raises while answering go to its sender."""

    session: Session
    reqId: int
    order: bool = False  # the request places or cancels the order with the id `reqId`
    errors: list = field(default_factory=list)


# The request being answered, carried into the replies the model schedules for later turns.
CURRENT = contextvars.ContextVar("simgateway_request", default=None)


@dataclass
class Quote:
    """A market-data subscription: what has been sent of the ticker, to send only changes."""

    contract: object
    key: object
    generic: frozenset
    sent: dict = field(default_factory=dict)


@dataclass
class LiveBars:
    """A history kept up to date: the request and the last bar sent."""

    contract: object
    asked: dict
    last: object


@dataclass
class Book:
    """A depth subscription: the rows sent, and the state of the book they show."""

    contract: object
    key: object
    smart: bool
    sent: dict = field(default_factory=dict)
    shown: object = None


class Session:
    """A connected client and its subscriptions."""

    def __init__(self, gateway, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.gateway = gateway
        self.model = gateway.model
        self.reader, self.writer = reader, writer
        self.peer = writer.get_extra_info("peername")
        sock = writer.get_extra_info("socket")
        if SEND_BUFFER_BYTES is not None and sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER_BYTES)
        self.opened = time.monotonic()
        self.heard = self.opened  # when it last sent a message
        self.traded = False  # it placed, changed or cancelled an order
        self.version = 0
        self.clientId: int | None = None
        self.quotes: dict[int, Quote] = {}
        # The subscriptions of each contract key, in the order they came: a step tells a few
        # dozen tickers at a time, each found among the client's quotes by its key.
        self.quotesOf: dict[object, dict[int, Quote]] = {}
        self.books: dict[int, Book] = {}
        self.accountUpdates = False
        self.accountMulti: set[int] = set()
        self.summaries: dict[int, frozenset[str] | None] = {}
        self.positions = False
        self._positionsTold: set[int] | None = None  # told while the positions are answered
        self.pnls: dict[int, str] = {}
        self.pnlSingles: dict[int, int] = {}  # reqId -> conId
        self._pnlSinglesOf: dict[int, dict[int, tuple | None]] = {}  # conId -> reqId -> sent
        self.portfolioSent: dict[int, tuple] = {}
        self.liveBars: dict[int, LiveBars] = {}
        self.historyPace = pacing.Pace()
        self._loop = asyncio.get_running_loop()
        self._loopThread = threading.get_ident()
        self._queue: list[bytes] = []
        self._closed = False
        self._unreadCheck: asyncio.TimerHandle | None = None
        self._written = 0  # bytes handed to the writer
        # [since, bytes handed to the writer by the end of that stretch] for stretches of
        # MARK_SECONDS with writes: how long what it was sent has waited for it to read.
        self._marks: collections.deque[list] = collections.deque(maxlen=512)

    def __repr__(self) -> str:
        return f"<client {self.clientId} at {self.peer}>"

    # ------------------------------------------------------------------ writing

    def send(self, fields: list) -> None:
        if threading.get_ident() != self._loopThread:  # the model answering in a worker thread
            self._loop.call_soon_threadsafe(self.send, fields)
            return
        if self._closed:
            return
        if not self._queue:  # the model may emit from outside a running loop (a test's hook)
            self._loop.call_soon(self._flush)
        self._queue.append(wire.frame(fields))

    async def sendSliced(self, messages: Iterable[list]) -> bool:
        """Sends `messages` in their order, made as they are read: each `SLICE_SECONDS` of
        making them, what is made goes out and the loop gets a turn, and the next slice waits
        until the client has taken most of what is unsent (the answer goes at the pace the
        client reads it, never piling up for it); a client that takes nothing for
        UNREAD_SECONDS is dropped. False when the connection closed meanwhile (the rest is not
        made)."""
        pending = iter(messages)
        while True:
            await self.gateway.slices.take()
            try:
                if self._closed:
                    return False
                done = self._slice(pending)
                self._flush()
            finally:
                self.gateway.slices.give()
            if done:
                return not self._closed
            await asyncio.sleep(0)
            if not self._closed and not await self._drained():
                return False

    def _slice(self, pending) -> bool:
        """Makes and queues messages for up to SLICE_SECONDS; true when none are left."""
        sliceEnd = time.perf_counter() + SLICE_SECONDS
        for fields in pending:
            self.send(fields)
            if time.perf_counter() >= sliceEnd:
                return False
        return True

    async def _drained(self) -> bool:
        """Waits until the client has taken most of what is unsent; drops it (false) when it
        takes nothing for UNREAD_SECONDS. A client that reads slowly is no client that does not
        read: each UNREAD_SECONDS in which the socket took some of the answer waits anew."""
        try:
            while True:
                taken = self._taken()
                try:
                    async with asyncio.timeout(UNREAD_SECONDS):
                        await self.writer.drain()
                    return True
                except TimeoutError:
                    if self._taken() == taken:
                        break
        except ConnectionError as error:  # the client went away: the rest is not made
            logger.info(
                "[simgateway] {} went away in the middle of an answer ({}); the rest is not sent",
                self,
                type(error).__name__,
            )
            self.drop()
            return False
        logger.warning(
            "[simgateway] {} does not read: an answer waited {} s (UNREAD_SECONDS); dropped",
            self,
            UNREAD_SECONDS,
        )
        self.drop()
        return False

    def _taken(self) -> int:
        """Bytes the socket has taken from the writer: once its buffers are full, only what the
        client reads makes room for more."""
        return self._written - self.writer.transport.get_write_buffer_size()

    def sendFramed(self, data: bytes) -> None:
        """A message framed already (by `wire.frame`)."""
        if self._closed:
            return
        if not self._queue:
            self._loop.call_soon(self._flush)
        self._queue.append(data)

    def _flush(self) -> None:
        if self._closed or not self._queue:
            return
        data, self._queue = b"".join(self._queue), []
        self.writer.write(data)
        self._written += len(data)
        now = time.monotonic()
        if self._marks and now - self._marks[-1][0] < MARK_SECONDS:
            self._marks[-1][1] = self._written
        else:
            self._marks.append([now, self._written])
        # A client is dropped for not reading, not for asking much: one answer may be larger than
        # the bound (a whole option chain's details), so the bound must still be passed once a
        # client that reads has had UNREAD_SECONDS to take it.
        if (
            self.writer.transport.get_write_buffer_size() > MAX_UNSENT_BYTES
            and not self._unreadCheck
        ):
            self._unreadCheck = self._loop.call_later(UNREAD_SECONDS, self._dropIfUnread)

    def _dropIfUnread(self) -> None:
        self._unreadCheck = None
        if self._closed:
            return
        unsent = self.writer.transport.get_write_buffer_size()
        if unsent > MAX_UNSENT_BYTES:
            logger.warning(
                "[simgateway] {} does not read: {} bytes wait, over MAX_UNSENT_BYTES ({}); dropped",
                self,
                unsent,
                MAX_UNSENT_BYTES,
            )
            self.drop()

    def error(self, reqId: int, code: int, text: str) -> None:
        self.send(msg.error(reqId, code, text))

    def unread(self) -> int:
        """Bytes this client was sent and has not read (`unread.unread`)."""
        if self._closed:
            return 0
        return _unread.unread(
            self.writer.get_extra_info("socket"), self.writer.transport.get_write_buffer_size()
        )

    def unreadFor(self, seconds: float, most: int) -> tuple[int, float] | None:
        """(bytes unread, since when) when this client does not read what it is sent: more than
        `most` bytes wait for it, or what it was sent `seconds` ago still does; else None."""
        if self.clientId is None or not self._marks:
            return None
        waiting = self.unread()
        if not waiting:
            return None
        taken = self._written - waiting
        now = time.monotonic()
        # The oldest byte waiting was written in the first stretch that ends past what was
        # taken: counted from that stretch's end, so that a client is never taken for one that
        # does not read (older than the stretches kept: from the oldest kept).
        since = next(
            (start for start, written in self._marks if written > taken), self._marks[0][0]
        )
        since = min(now, since + MARK_SECONDS)
        if waiting > most or now - since >= seconds:
            return waiting, since
        return None

    def working(self) -> bool:
        """Whether an order of this client is working."""
        return any(t.order.clientId == self.clientId for t in self.model.openTrades())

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
            self.accountUpdates,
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

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self.writer.close()

    def drop(self) -> None:
        """Closes the connection of a client that does not read, at once: a close would wait
        for it to take what is unsent, which it never does."""
        self._closed = True
        self.writer.transport.abort()

    # ------------------------------------------------------------------ the connection

    async def run(self) -> None:
        try:
            if not await self._bounded(self._greet(), GREETING_TIMEOUT, "its greeting"):
                return
            if not await self._bounded(self._start(), START_TIMEOUT, "the start of its API"):
                return
            await self._serve()
        except MalformedMessage as error:
            logger.warning("[simgateway] {}: {}; connection closed", self, error)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.close()
            self.gateway.leave(self)

    async def _serve(self) -> None:
        """Reads the client's requests into their lanes (`lanes`), which answer them beside
        each other, until the connection ends; what was read whole before its end is answered,
        a message cut short or broken included (the reading's failure is raised after)."""
        paths = lanes.Lanes(self.handle, lambda: SLICE_SECONDS)
        broken = None
        try:
            async with asyncio.TaskGroup() as group:
                for work in paths.work():
                    group.create_task(work)
                try:
                    while not self._closed and (fields := await self._read()) is not None:
                        await paths.hand(fields)
                except (asyncio.IncompleteReadError, ConnectionError, MalformedMessage) as error:
                    broken = error  # the orders read before it are a client's all the same
                await paths.end()
        except ExceptionGroup as failed:  # one lane's failure ends the session
            raise failed.exceptions[0] from None
        if broken is not None:
            raise broken

    async def _bounded(self, step, seconds: float, what: str) -> bool:
        """A step of the handshake within its time; a peer that takes longer is dropped."""
        try:
            async with asyncio.timeout(seconds):
                return await step
        except TimeoutError:
            logger.warning(
                "[simgateway] {} did not send {} within {} s; closed", self, what, seconds
            )
            return False

    async def _start(self) -> bool:
        """The first message, which must start the API session; answers whether it did."""
        return await self._next() and self.clientId is not None

    async def _next(self) -> bool:
        """Reads and handles one message; false at the end of the connection."""
        fields = await self._read()
        if fields is None:
            return False
        await self.handle(fields)
        return True

    async def _read(self) -> list[str] | None:
        """The next message's fields; None at the end of the connection."""
        try:
            prefix = await self.reader.readexactly(4)
        except (asyncio.IncompleteReadError, ConnectionError):
            return None
        payload = await self.reader.readexactly(wire.length(prefix))
        self.heard = time.monotonic()
        return wire.split(payload)

    async def _greet(self) -> bool:
        """The greeting and version range; answers whether the session goes on."""
        head = await self.reader.readexactly(len(wire.GREETING))
        if head != wire.GREETING:
            raise MalformedMessage(f"a connection that does not greet as a client: {head!r}")
        prefix = await self.reader.readexactly(4)
        low, high = wire.versionRange(await self.reader.readexactly(wire.length(prefix)))
        version = min(high, MAX_VERSION)
        if version < MIN_VERSION or low > MAX_VERSION:
            logger.warning("[simgateway] {} speaks v{}..{}: refused", self, low, high)
            self.error(
                -1,
                503,
                f"The API versions v{low}..{high} are not supported; "
                f"this gateway speaks v{MIN_VERSION} to v{MAX_VERSION}.",
            )
            self._flush()
            return False
        self.version = version
        greeting = wire.frame(msg.handshake(version, self.model.clock.now()))
        self.writer.write(greeting)
        self._written += len(greeting)
        return True

    # ------------------------------------------------------------------ dispatch

    async def handle(self, fields: list[str]) -> None:
        f = Fields(fields)
        msgId = f.int()
        if self.clientId is None and msgId != 71:
            raise MalformedMessage(f"message {msgId} before the API session started")
        if msgId == 71 and self.clientId is not None:
            raise MalformedMessage("a second start of the API session on one connection")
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

    @contextlib.contextmanager
    def answering(self, reqId: int, order: bool = False):
        """While the model answers `reqId`: errors it raises, now or on a later turn, go here,
        and the model takes this client for the one acting (whose orders it may change)."""
        token = CURRENT.set(Request(self, reqId, order))
        acting, self.model.clientId = self.model.clientId, self.clientId
        try:
            yield CURRENT.get()
        finally:
            self.model.clientId = acting
            CURRENT.reset(token)

    def resolved(self, reqId: int, contract, *, unqualifiedOnly: bool = False):
        """The listed contract a request means (a gateway takes an unqualified one that names a
        single listing), or None after answering `reqId` with the gateway's error. With
        `unqualifiedOnly`, a contract with an id (or a combination) goes to the model as sent,
        which answers an unlisted one in its own way."""
        if unqualifiedOnly and (contract.conId or contract.secType == "BAG"):
            return contract
        found = checks.resolve(self.model, contract)
        if isinstance(found, checks.Refusal):
            self.error(reqId, found.code, found.text)
            return None
        return found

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

    # ------------------------------------------------------------------ reference data

    async def contractDetails(self, f: Fields) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(f)
        contract.includeExpired = f.bool()
        contract.secIdType, contract.secId = f.text(), f.text()
        if self.version >= 176:
            contract.issuerId = f.text()
        with self.answering(reqId):
            found = self.model.contractDetailsOf(contract)
            first = next(found, None)
        if first is None:
            self.error(reqId, 200, "No security definition has been found for the request")
            return
        answer = itertools.chain([first], found)
        if await self.sendSliced(msg.contractDetails(reqId, details) for details in answer):
            self.send(msg.contractDetailsEnd(reqId))

    async def matchingSymbols(self, f: Fields) -> None:
        reqId, pattern = f.int(), f.text()
        with self.answering(reqId):
            found = await self.model.reqMatchingSymbolsAsync(pattern)
        self.send(msg.symbolSamples(reqId, found))

    async def optionParameters(self, f: Fields) -> None:
        reqId = f.int()
        symbol, exchange, secType, conId = f.text(), f.text(), f.text(), f.int()
        with self.answering(reqId):
            chains = await self.model.reqSecDefOptParamsAsync(symbol, exchange, secType, conId)
        for chain in chains:
            self.send(msg.optionParameters(reqId, chain))
        self.send(msg.optionParametersEnd(reqId))

    async def marketRule(self, f: Fields) -> None:
        ruleId = f.int()
        self.send(msg.marketRule(ruleId, await self.model.reqMarketRuleAsync(ruleId)))

    async def fundamentalData(self, f: Fields) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(
            f, "conId symbol secType exchange primaryExchange currency localSymbol".split()
        )
        reportType = f.text()
        f.count()
        f.text()  # options
        with self.answering(reqId):
            data = await self.model.reqFundamentalDataAsync(contract, reportType)
        if data:  # else the model's error has answered
            self.send(msg.fundamentalData(reqId, data))

    # ------------------------------------------------------------------ market data

    async def marketData(self, f: Fields) -> None:
        reqId, contract, generic, snapshot, regulatory = req.marketData(f)
        generic = genericTicks(generic)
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

    # ------------------------------------------------------------------ history

    async def historicalData(self, f: Fields) -> None:
        reqId = f.int()
        contract = req.contract(f)
        contract.includeExpired = f.bool()
        end, barSize, duration = f.text(), f.text(), f.text()
        useRTH, whatToShow, formatDate = f.bool(), f.text(), f.int(1)
        if contract.secType == "BAG":
            contract.comboLegs = req.comboLegs(f, full=False)
        keepUpToDate = f.bool()
        f.text()  # chart options
        contract = self.resolved(reqId, contract, unqualifiedOnly=True)
        if contract is None:
            return
        refusal = checks.historyEndRefusal(end) or self.historyPace.refusal()
        if refusal is not None:
            self.error(reqId, refusal.code, refusal.text)
            return
        asked = dict(
            endDateTime=end,
            durationStr=duration,
            barSizeSetting=barSize,
            whatToShow=whatToShow,
            useRTH=useRTH,
            keepUpToDate=keepUpToDate,
        )
        try:  # on the loop: nothing is drawn yet
            self.model.checkHistory(contract, **asked)
        except HistoryRefused as refused:
            self.error(reqId, refused.code, str(refused))
            if refused.code == VALIDATION:  # a warning to the client: the request ends here
                self.send(msg.historicalData(reqId, [], formatDate))
            return
        query = functools.partial(
            self.model.reqHistoricalDataAsync,
            contract,
            endDateTime=end,
            durationStr=duration,
            barSizeSetting=barSize,
            whatToShow=whatToShow,
            useRTH=useRTH,
            formatDate=formatDate,
        )
        # The bars are made and framed off the loop, so that other clients are served meanwhile.
        token = CURRENT.set(Request(self, reqId))
        try:
            framed = await self.gateway.offLoop(_historyAnswer, query, reqId, formatDate)
        except ValueError:
            self.error(
                reqId,
                162,
                "Historical Market Data Service error message:the request cannot be answered",
            )
            return
        finally:
            CURRENT.reset(token)
        if framed is None:
            self.error(
                reqId,
                162,
                "Historical Market Data Service error message:HMDS query returned no data",
            )
            return
        self.sendFramed(framed)
        if keepUpToDate:  # its last bar, to follow from (the days it spans are drawn by now)
            asked["formatDate"] = formatDate
            since = self.model.clock.now() - timedelta(days=1)
            last = self.model.historicalBars(contract, since=since, **asked)
            if last:
                self.liveBars[reqId] = LiveBars(contract, asked, last[-1])

    def onStep(self) -> None:
        """The market moved: each live history gets its last bar again when it changed (and
        the bar that follows it once it begins)."""
        for reqId, live in list(self.liveBars.items()):
            last = live.last
            since = (
                datetime.combine(last.date, datetime.min.time(), EASTERN)
                if not isinstance(last.date, datetime)
                else last.date.astimezone(EASTERN)
            )
            try:
                bars = self.model.historicalBars(live.contract, since=since, **live.asked)
            except HistoryRefused:
                continue
            for bar in bars:
                if bar != live.last or bar is not bars[0]:
                    self.send(msg.historicalDataUpdate(reqId, bar, live.asked["formatDate"]))
            if bars:
                live.last = bars[-1]

    async def cancelHistoricalData(self, f: Fields) -> None:
        f.text()  # version
        self.liveBars.pop(f.int(), None)

    async def headTimestamp(self, f: Fields) -> None:
        reqId = f.int()
        contract = req.contract(f)
        contract.includeExpired = f.bool()
        useRTH, whatToShow, formatDate = f.bool(), f.text(), f.int(1)
        contract = self.resolved(reqId, contract, unqualifiedOnly=True)
        if contract is None:
            return
        with self.answering(reqId):
            when = await self.model.reqHeadTimeStampAsync(contract, whatToShow, useRTH, formatDate)
        if when is None:
            self.error(
                reqId, 162, "Historical Market Data Service error message:No head time stamp"
            )
            return
        self.send(msg.headTimestamp(reqId, when, formatDate))

    async def cancelled(self, f: Fields) -> None:
        """The end of a one-time request (history, head time stamp, fundamentals, calculations):
        already answered; or of a subscription this gateway does not serve (`UNSERVED`), which
        its refusal ended."""

    # ------------------------------------------------------------------ account

    async def accountUpdates(self, f: Fields) -> None:
        f.text()
        self.accountUpdates = f.bool()
        f.text()  # account (there is one)
        if not self.accountUpdates:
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
        if self.accountUpdates:
            self.send(msg.accountValue(value))
        for reqId in self.accountMulti:
            self.send(msg.accountUpdateMulti(reqId, value))

    def onSummaryValue(self, value) -> None:
        for reqId, tags in self.summaries.items():
            if value.tag in tags:
                self.send(msg.accountSummary(reqId, value))

    def onPortfolio(self, item) -> None:
        if not self.accountUpdates:
            return
        shown = msg.portfolioFigures(item)
        if self.portfolioSent.get(item.contract.conId) != shown:
            self.portfolioSent[item.contract.conId] = shown
            self.send(msg.portfolioValue(item))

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
            self.send(msg.position(p))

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

    # ------------------------------------------------------------------ orders

    async def placeOrder(self, f: Fields) -> None:
        self.traded = True
        placed = req.placeOrder(f, self.version)
        contract, order = placed.contract, placed.order
        orderId = checks.orderId(placed.orderId)
        if orderId is None:  # no id a client tracks an order by: the error alone, under none
            self.error(-1, *astuple(checks.orderIdRefusal(placed.orderId)))
            return
        order.orderId, order.clientId = orderId, self.clientId
        existing = None if order.whatIf else self.model.orderOf(self.clientId, orderId)
        found = checks.resolve(self.model, contract)
        refusal = checks.orderIdRefusal(placed.orderId, placed.parentId, whatIf=order.whatIf)
        if refusal is None and existing is None and not order.whatIf:
            refusal = checks.duplicateRefusal(orderId, self.model.highestOrderId(self.clientId))
        if refusal is None and isinstance(found, checks.Refusal):
            refusal = found
        if refusal is None:
            contract = found
            refusal = checks.orderRefusal(self.model, contract, order)
        if refusal is not None:
            self._refuseOrder(contract, order, existing, refusal)
            return
        if order.whatIf:
            with self.answering(orderId):
                state = await self.model.whatIfOrderAsync(contract, order)
            if state is not None:  # else the error the order itself would meet has answered
                self.send(msg.openOrder(contract, order, state, self.version))
            return
        if existing is not None:
            order.permId = existing.order.permId  # the client does not send it back
        limit = order.lmtPrice
        logger.debug(
            "[simgateway] client {} {} order {}: {} {:g} {} {} {}{}",
            self.clientId,
            "changes" if existing is not None else "places",
            orderId,
            order.action,
            order.totalQuantity,
            contract.secType,
            contract.localSymbol or contract.symbol,
            order.orderType,
            f" @ {limit}" if limit == limit and abs(limit) < 1e300 else "",
        )
        with self.answering(orderId, order=True):
            self.model.placeOrder(contract, order)

    def _refuseOrder(self, contract, order, existing, refusal: checks.Refusal) -> None:
        """A refused order, change or what-if ends for the client as well as with the error:
        the client library takes some refusals (434, 321) for warnings that end nothing."""
        self.error(order.orderId, refusal.code, refusal.text)
        if order.whatIf:
            if refusal.code in WARNING_CODES:
                self.send(msg.openOrder(contract, order, self._unchanged(refusal), self.version))
        elif existing is not None and existing.orderStatus.status not in OrderStatus.DoneStates:
            self._sendOrder(existing)  # a refused change: the order works on as it was
        elif existing is None:
            status = OrderStatus(
                orderId=order.orderId, status=OrderStatus.Cancelled, clientId=self.clientId
            )
            self.send(msg.orderStatus(Trade(contract, order, status)))
            if order.orderId > 0:  # its group's untransmitted orders end with it
                with self.answering(order.orderId, order=True):
                    self.model.refusedOrder(order)

    def _unchanged(self, refusal: checks.Refusal) -> OrderState:
        """A what-if's answer for an order that would be refused: the account as it is."""
        values = self.model._account()
        init, maint = f"{values['InitMarginReq']:.2f}", f"{values['MaintMarginReq']:.2f}"
        equity = f"{values['EquityWithLoanValue']:.2f}"
        return OrderState(
            status=OrderStatus.Inactive,
            initMarginBefore=init,
            initMarginChange="0",
            initMarginAfter=init,
            maintMarginBefore=maint,
            maintMarginChange="0",
            maintMarginAfter=maint,
            equityWithLoanBefore=equity,
            equityWithLoanChange="0",
            equityWithLoanAfter=equity,
            warningText=refusal.text,
        )

    async def cancelOrder(self, f: Fields) -> None:
        self.traded = True
        f.text()
        orderId = f.int()
        f.text()  # manual cancel time
        trade = self.model.orderOf(self.clientId, orderId)
        if trade is None:
            self.error(
                orderId, 10147, f"OrderId {orderId} that needs to be cancelled is not found."
            )
            return
        if trade.orderStatus.status in OrderStatus.DoneStates:
            self.error(orderId, *notCancellable(trade))
            return
        with self.answering(orderId, order=True):
            self.model.cancelOrder(trade.order)

    async def globalCancel(self, f: Fields) -> None:
        self.traded = True
        self.model.reqGlobalCancel()

    def _sendOrder(self, trade, status: bool = True) -> None:
        state = OrderState(status=trade.orderStatus.status)
        self.send(msg.openOrder(trade.contract, trade.order, state, self.version))
        if status:
            self.send(msg.orderStatus(trade))

    async def openOrders(self, f: Fields) -> None:
        for trade in self.model.openTrades():
            if trade.order.clientId == self.clientId:
                self._sendOrder(trade)
        self.send(msg.openOrderEnd())

    async def allOpenOrders(self, f: Fields) -> None:
        for trade in self.model.openTrades():
            self._sendOrder(trade)
        self.send(msg.openOrderEnd())

    async def completedOrders(self, f: Fields) -> None:
        f.bool()  # orders of API clients only: every order here is
        for trade in self.model.trades():
            if trade.orderStatus.status not in OrderStatus.DoneStates:
                continue
            when = trade.log[-1].time if trade.log else self.model.clock.now()
            state = OrderState(
                status=trade.orderStatus.status,
                completedTime=msg._eastern(when.astimezone(UTC)),
                completedStatus=trade.log[-1].message if trade.log else trade.orderStatus.status,
            )
            self.send(msg.completedOrder(trade.contract, trade.order, state, self.version))
        self.send(msg.completedOrdersEnd())

    async def executions(self, f: Fields) -> None:
        f.text()
        reqId = f.int()
        with self.answering(reqId):  # the fills without the in-process face's events
            fills = self.model._executionsFor(req.executionFilter(f))
        if self.clientId != self.gateway.masterClientId:  # a client sees its own alone
            fills = [fill for fill in fills if fill.execution.clientId == self.clientId]
        for fill in fills:
            self.send(msg.execDetails(reqId, fill.contract, fill.execution, self.version))
            self.send(msg.commissionReport(fill.commissionReport))
        self.send(msg.execDetailsEnd(reqId))

    def onOpenOrder(self, trade) -> None:
        """An order accepted (its status follows from the model), a change taken, or an order
        the model announces."""
        self._sendOrder(trade, status=trade.orderStatus.status != OrderStatus.PendingSubmit)

    def onStatus(self, trade) -> None:
        self.send(msg.orderStatus(trade))

    def onFill(self, fill) -> None:
        self.send(msg.execDetails(-1, fill.contract, fill.execution, self.version))

    def onCommission(self, report) -> None:
        self.send(msg.commissionReport(report))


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

# Requests that read the account (its figures, an order's margin, a P&L): each waits for a
# market step in progress to end (`SimGateway.stepped`), the requests after it on its connection
# behind it.
READS_ACCOUNT = frozenset({3, 6, 62, 76, 92, 94})  # orders, account updates, summary, P&L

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
# The client library's warnings: an error with one of these codes ends neither a request nor an
# order, so a refusal said with one must end them by another message.
WARNING_CODES = frozenset({105, 110, 165, 321, 329, 399, 404, 434, 492, 10167})
SCANNER_PARAMETERS = '<?xml version="1.0" encoding="UTF-8"?><ScanParameterResponse/>'


def _historyAnswer(query, reqId: int, formatDate: int) -> bytes | None:
    """In the gateway's worker: the model's bars for a history request, framed as the message
    that answers it; None when there are none."""
    bars = offloop.complete(query())
    if not bars:
        return None
    return wire.frame(msg.historicalData(reqId, bars, formatDate))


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
EMPTY_ANSWERS = {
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
