"""A client's connection to the simulated gateway: its greeting and version, the reading of its
requests into their lanes (`lanes`), the writing of what it is sent (queued and written once a
turn of the loop, large answers in slices that take turns with every other client's, at the pace
the client reads), and the request being answered, to which the model's errors go. The answers
by kind stand on it (`contracts`, `market_data`, `history`, `account`, `orders`); `session`
composes them into the `Session` a connection is served by.

A message that does not follow the protocol is logged and closes this connection only; a client
that stops reading is dropped once `MAX_UNSENT_BYTES` wait for it.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import contextvars
import socket
import threading
import time
from collections.abc import Awaitable, Callable, Iterable
from dataclasses import dataclass, field
from typing import Any

from loguru import logger

from . import checks, lanes, wire
from . import messages as msg
from . import unread as _unread
from .wire import MalformedMessage

# A client that still leaves more than MAX_UNSENT_BYTES (8 MiB) unread UNREAD_SECONDS (5 s) after
# passing it is dropped.
MAX_UNSENT_BYTES = 8 << 20
UNREAD_SECONDS = 5.0
# Bytes the system holds for a connection's socket beyond what the client has read (its send
# buffer): what a large answer has written waits in the gateway's own queue instead, so that a
# small answer made meanwhile (a contract look-up beside a chain's thousands of details) follows
# a few tens of kilobytes of it, not megabytes. None: the system's own. Read at each connection.
SEND_BUFFER_BYTES = 64 * 1024
# Seconds a new connection has to send its whole greeting and version range.
GREETING_TIMEOUT = 10.0
# Seconds a greeted connection has to start its API session (with its client id).
START_TIMEOUT = 10.0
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

    session: Connection
    reqId: int
    order: bool = False  # the request places or cancels the order with the id `reqId`
    errors: list = field(default_factory=list)


# The request being answered, carried into the replies the model schedules for later turns.
CURRENT: contextvars.ContextVar[Request | None] = contextvars.ContextVar(
    "simgateway_request", default=None
)


class Connection:
    """A connected client: what the answers of every kind stand on. A kind keeps its own state:
    it extends `_initState`, calling `super()` first; `Session` provides `handle`, which answers
    one message."""

    # The gateway serving it (`server.SimGateway`, which stands above these modules) and its
    # market model (a `SimBroker`).
    gateway: Any
    model: Any
    # (bytes unread, since when it has read none of them) as the gateway's last look at its
    # unread bytes saw them (None: it reads what it is sent, or was not looked at yet).
    unreadSeen: tuple[int, float] | None = None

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
        self.version = 0
        self.clientId: int | None = None
        self._loop = asyncio.get_running_loop()
        self._loopThread = threading.get_ident()
        self._queue: list[bytes] = []
        self._closed = False
        self._unreadCheck: asyncio.TimerHandle | None = None
        self._written = 0  # bytes handed to the writer
        # What the looks at its unread bytes saw it take (the most), and since when they have
        # seen it take none of what waited for it (`unreadFor`).
        self._takenSeen = 0
        self._readingSince = self.opened
        self._initState()

    def _initState(self) -> None:
        pass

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

    async def sendSliced(self, messages: Iterable[list | bytes]) -> bool:
        """Sends `messages` (fields, or messages framed already) in their order, made as they
        are read: each `SLICE_SECONDS` of making them, what is made goes out and the loop gets
        a turn, and the next slice waits until the client has taken most of what is unsent
        (the answer goes at the pace the client reads it, never piling up for it); a client
        that takes nothing for UNREAD_SECONDS is dropped. False when the connection closed
        meanwhile (the rest is not made)."""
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
            if type(fields) is bytes:
                self.sendFramed(fields)
            else:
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
        """(bytes unread, since when it has taken none of them) when this client does not read
        what it is sent: more than `most` bytes wait for it, or it has taken none of what
        waits for `seconds`; else None. One look of the gateway's (`server.UNREAD_CHECK_SECONDS`
        apart): a client that took some of what waited since the last look reads at its own
        pace, however much is left, and the time is counted again from this look; the age of
        what waits says nothing (a client reading a large answer at its own pace reads bytes
        written long ago)."""
        if self.clientId is None:
            return None
        waiting = self.unread()
        taken = self._written - waiting
        now = time.monotonic()
        if not waiting or taken > self._takenSeen:
            self._readingSince = now
        self._takenSeen = max(self._takenSeen, taken)
        if waiting and (waiting > most or now - self._readingSince >= seconds):
            return waiting, self._readingSince
        return None

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self.writer.close()

    def hangUp(self) -> None:
        """Closes the connection once the client has taken what it was sent: the end of its
        sending is signalled after the last answer, and the socket closed UNREAD_SECONDS later
        (at once then, what it left unread with it: a close would wait on a client that does not
        read). A socket closed with the client's messages still unread in it is reset, and the
        reset throws away on the client's side the answers it had not read yet (the refusals
        that say why it goes)."""
        if self._closed:
            return
        self._closed = True
        if self.writer.can_write_eof():
            self.writer.write_eof()
        # the writer is held until then: a writer let go closes its socket at once, reset so
        self._loop.call_later(UNREAD_SECONDS, lambda: self.writer.transport.abort())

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

    # ------------------------------------------------------------------ answering

    # Answers one message: `Session.handle`, over the answers of every kind (the connection is
    # never made alone).
    handle: Callable[[list[str]], Awaitable[None]]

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
