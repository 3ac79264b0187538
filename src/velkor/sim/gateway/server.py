"""The simulated gateway: a server on the broker API's wire protocol in front of the market model
(`SimBroker` over `SimMarket`), so that the real client library talks to the same market the
in-process face is. Requests are answered by calling the model; the model's events (quotes,
order status, fills, commissions, positions, account values, P&L, errors) become messages to the
clients they concern: an order's events go to the client that placed it, account and market data
to the clients that subscribed. One model serves every client, so two clients see one market,
one account and each other's orders, as on a real gateway."""

from __future__ import annotations

import asyncio
import resource
import time
from pathlib import Path

from loguru import logger

from ..broker import SimBroker, SimClock
from . import session as _session
from .kept import KeptAccount
from .offloop import Worker
from .session import CURRENT, Session, Turns

# Connections served at once (greeted or not); one more is closed at once. The cap stays below
# the process's descriptor limit (less RESERVED_DESCRIPTORS), so that silent peers cannot take
# every descriptor and lock the clients out.
MAX_CONNECTIONS = 64
RESERVED_DESCRIPTORS = 32
# Connections one peer address holds at once: a share of the cap, so that one host's sockets
# never fill it. Past either bound, a connection of that peer (or, at the cap, of any peer) that
# has not started its API session gives way, the oldest first; failing one, a started client
# without an order working that does not read what it is sent (more than SILENT_UNREAD_BYTES
# waited for it at the last look), the one that has left its bytes longest first; failing one, a
# started client that has sent nothing for SILENT_SECONDS, holds no subscription and never
# traded, the longest silent first.
MAX_CONNECTIONS_PER_PEER = 16
SILENT_SECONDS = 20.0
SILENT_UNREAD_BYTES = 1 << 20
# Every UNREAD_CHECK_SECONDS the gateway looks at what each started client has left unread (its
# socket queues, `Session.unreadFor`); one that has taken none of what waits for it for
# SILENT_SECONDS is disconnected, whatever it has working (its orders keep working, as at a broker
# when a client goes). A client that takes some between two looks reads at its own pace, however
# much waits for it. The look is the only place the sockets are asked: a connection at the cap is
# refused or let in on what the last look saw, at a cost that does not grow with the clients.
UNREAD_CHECK_SECONDS = 1.0
# Turns of the loop a hurried market step rests between two slices (see `tick`).
HURRIED_REST_TURNS = 4
# A refused connection, and a failed market step, are logged at most once per this many seconds.
LOG_INTERVAL = 10.0
# Seconds from a change of the account (an order, a step) to its write to the data directory.
KEEP_DELAY = 0.1


class _Every:
    """Lets a repeated message through once per `LOG_INTERVAL`, with the count of those held."""

    def __init__(self):
        self._last = -float("inf")
        self.held = 0

    def due(self) -> bool:
        now = time.monotonic()
        if now - self._last < LOG_INTERVAL:
            self.held += 1
            return False
        self._last = now
        return True

    def take(self) -> int:
        held, self.held = self.held, 0
        return held


def connectionCap() -> int:
    """MAX_CONNECTIONS, within what the process's descriptor limit leaves."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return MAX_CONNECTIONS
    return max(1, min(MAX_CONNECTIONS, soft - RESERVED_DESCRIPTORS))


class SimGateway:
    """A gateway serving one market model on a local port."""

    def __init__(
        self,
        seed: int = 7,
        clock: SimClock | None = None,
        *,
        cash: float = 100_000.0,
        clientId: int = 0,
        masterClientId: int | None = None,
        model: SimBroker | None = None,
        dataDir: Path | str | None = None,
        fresh: bool = False,
    ):
        # `clientId`: the client the model's own orders (placed by test hooks) belong to.
        # `masterClientId`: the client shown every client's executions, by its filter's client
        # id, as a gateway's master API client is (None: none; each client sees its own alone).
        self.masterClientId = masterClientId
        self.model = model or SimBroker(seed, clock, cash=cash, clientId=clientId)
        self.clock = self.model.clock
        self.sessions: dict[int, Session] = {}
        self._connections: set[Session] = set()
        self._server: asyncio.Server | None = None
        self._quoteRefs: dict[object, int] = {}
        self._bookRefs: dict[object, int] = {}
        self._worker = Worker()
        # `dataDir`: where the account is kept across restarts (`kept`); `fresh`: a new account,
        # the one kept set aside
        self.kept = KeptAccount(dataDir) if dataDir is not None else None
        self._keeping: asyncio.TimerHandle | None = None
        if self.kept is not None:
            if fresh:
                if self.kept.path.exists():
                    self.kept.setAside("the gateway was started afresh (--fresh)")
            else:
                self.kept.restore(self.model)
        self.slices = Turns()  # one slice of a large answer a turn of the loop
        self.detailsKept: dict[tuple, bytes] = {}  # contract details framed (`contracts`)
        self._stepEnds: asyncio.Future | None = None  # while a tick's slices run: done at its end
        self._awaitingStep = 0  # requests waiting for that end
        self._refusedLog = _Every()
        self._gaveWayLog = _Every()
        self._stepLog = _Every()
        self._unreadLog = _Every()
        self._unreadLook: asyncio.TimerHandle | None = None
        self.model.connect(clientId=clientId)  # the model publishes its account from now on
        self._listen()

    def __repr__(self) -> str:
        return f"<SimGateway {self.address} seed={self.model.market.seed}>"

    # ------------------------------------------------------------------ serving

    async def start(self, host: str = "127.0.0.1", port: int = 0) -> tuple[str, int]:
        """Listens on `host`:`port` (0: a free port); answers the address it listens on."""
        self._server = await asyncio.start_server(self._serve, host, port)
        self._lookSoon()
        return self.address

    @property
    def address(self) -> tuple[str, int] | None:
        if self._server is None or not self._server.sockets:
            return None
        return self._server.sockets[0].getsockname()[:2]

    def keepAccount(self) -> None:
        """Writes the kept account soon (`KEEP_DELAY`: the changes of a burst of orders, and the
        fills their placement brings, in one write)."""
        if self.kept is None or self._keeping is not None:
            return
        self._keeping = asyncio.get_running_loop().call_later(KEEP_DELAY, self._writeKept)

    def _writeKept(self) -> None:
        self._keeping = None
        if self.kept is None:
            return
        try:
            self.kept.write(self.model)
        except OSError as error:
            logger.warning(
                "[simgateway] the account cannot be kept in {}: {}", self.kept.path, error
            )

    async def stop(self) -> None:
        """Stops listening and closes every connection (the account kept as it stands)."""
        if self._keeping is not None:
            self._keeping.cancel()
        self._writeKept()
        if self._server is not None:
            self._server.close()
        if self._unreadLook is not None:
            self._unreadLook.cancel()
            self._unreadLook = None
        for session in list(self._connections):
            session.close()
        if self._server is not None:
            await self._server.wait_closed()
            self._server = None
        self._worker.close()

    async def offLoop(self, fn, /, *args):
        """`fn(*args)` in the gateway's worker thread, the loop serving on meanwhile."""
        return await self._worker.run(fn, *args)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        if not self._admit(writer):
            self._refuse(writer)
            return
        session = Session(self, reader, writer)
        self._connections.add(session)
        try:
            await session.run()
        except Exception as error:  # one client's failure never stops the gateway
            logger.opt(exception=error).error("[simgateway] {} failed", session)
        finally:
            self._connections.discard(session)

    def _admit(self, writer: asyncio.StreamWriter) -> bool:
        """Whether a new connection is served: within its peer's share and the cap, or once a
        connection that has not started its API session gave way to it."""
        peer = _address(writer.get_extra_info("peername"))
        own = [s for s in self._connections if _address(s.peer) == peer]
        if len(own) >= MAX_CONNECTIONS_PER_PEER and not self._giveWay(own):
            return False
        return len(self._connections) < connectionCap() or self._giveWay(self._connections)

    def _giveWay(self, sessions) -> bool:
        """Closes the oldest of `sessions` that has not started its API session (greeted and
        silent, or not even greeted), else the started client without an order working that has
        left what it was sent unread longest (`Session.unreadFor`), else the longest silent of
        the started clients that hold nothing and never traded (`Session.silent`); false when
        there is none."""
        waiting = [s for s in sessions if s.clientId is None]
        seconds = SILENT_SECONDS
        if waiting:
            gone = min(waiting, key=lambda s: s.opened)
            why = "it had not started its API session"
        elif unreading := self._unreading(sessions, seconds):
            (bytes_, since), gone = min(unreading, key=lambda found: found[0][1])
            why = (
                f"it had left {bytes_} bytes unread, reading none of them for "
                f"{time.monotonic() - since:.0f} s "
                f"(SILENT_SECONDS, {seconds:g}; SILENT_UNREAD_BYTES, {SILENT_UNREAD_BYTES})"
            )
            if gone.silent(seconds):
                why = f"it had sent nothing for {time.monotonic() - gone.heard:.0f} s and {why[7:]}"
        else:
            silent = [s for s in sessions if s.silent(seconds)]
            if not silent:
                return False
            gone = min(silent, key=lambda s: s.heard)
            why = (
                f"it had sent nothing for {time.monotonic() - gone.heard:.0f} s "
                f"(SILENT_SECONDS, {seconds:g}) and held no subscription"
            )
        self._connections.discard(gone)
        gone.drop()
        if self._gaveWayLog.due():
            held = self._gaveWayLog.take()
            logger.info(
                "[simgateway] {} gave way to a new connection: {} ({} connections open){}",
                gone,
                why,
                len(self._connections),
                f" ({held} more gave way since the last report)" if held else "",
            )
        return True

    @staticmethod
    def _unreading(sessions, seconds: float) -> list:
        """((bytes unread, since when), session) of the started clients that the last look saw
        leave what they are sent unread, and that have no order working."""
        found = []
        for session in sessions:
            unread = session.unreadSeen
            if session.clientId is not None and unread is not None and not session.working():
                found.append((unread, session))
        return found

    def _lookSoon(self) -> None:
        wait = UNREAD_CHECK_SECONDS
        self._unreadLook = asyncio.get_running_loop().call_later(wait, self._lookAtUnread)

    def _lookAtUnread(self) -> None:
        """What each started client has left unread; one that has read none of what waits for
        it for SILENT_SECONDS is disconnected, its orders working on."""
        seconds = SILENT_SECONDS
        try:
            for session in list(self._connections):
                if session.clientId is None:
                    continue
                seen = session.unreadSeen = session.unreadFor(seconds, SILENT_UNREAD_BYTES)
                if seen is not None and time.monotonic() - seen[1] >= seconds:
                    self._disconnectUnreading(session, *seen, seconds)
        finally:
            self._lookSoon()

    def _disconnectUnreading(self, session: Session, bytes_: int, since: float, seconds) -> None:
        self._connections.discard(session)
        session.drop()
        if self._unreadLog.due():
            held = self._unreadLog.take()
            logger.warning(
                "[simgateway] {} disconnected: it does not read what it is sent (it had left {} "
                "bytes unread, reading none of them for {:.0f} s; SILENT_SECONDS, {:g}){}; its "
                "orders keep working",
                session,
                bytes_,
                time.monotonic() - since,
                seconds,
                f" ({held} more disconnected since the last report)" if held else "",
            )

    def _refuse(self, writer: asyncio.StreamWriter) -> None:
        writer.close()
        if self._refusedLog.due():
            held = self._refusedLog.take()
            logger.warning(
                "[simgateway] a connection from {} refused: {} are open (MAX_CONNECTIONS, "
                "MAX_CONNECTIONS_PER_PEER){}",
                writer.get_extra_info("peername"),
                len(self._connections),
                f" ({held} more refused since the last report)" if held else "",
            )

    def step(self, seconds: float = 1.0) -> None:
        """Moves the market one step at once (its quotes, orders and account follow, and the
        histories kept up to date). A fault in the model is logged and the market steps on: it
        never stops the gateway or its clients."""
        try:
            self.model.step(seconds)
        except Exception as error:
            self._stepFailed(error)
        self._stepped()

    async def tick(self, seconds: float = 1.0) -> None:
        """Moves the market one step as a ticking gateway does (`step`'s work, in slices):
        what follows the move (each live quote, each line of the account and what it tells the
        clients) is made SLICE_SECONDS at a time, the slices taking turns with the large answers
        of every client and the loop serving the clients between them, so that a step of an
        account of thousands of options holds no client for much longer than a slice. A request
        that reads the account meanwhile waits for the step's end (`stepped`), and the step
        makes its rest without resting between its slices."""
        work = self.model.stepping(seconds)
        ends = self._stepEnds = asyncio.get_running_loop().create_future()
        try:
            await self._inSlices(work)
        except Exception as error:
            self._stepFailed(error)
        finally:
            work.close()
            self._stepEnds = None
            ends.set_result(None)
        # The live histories follow, in slices too, once what reads the account has its turn.
        await self._inSlices(self._steppedPieces())

    async def _inSlices(self, work) -> None:
        """Runs `work`'s pieces SLICE_SECONDS at a time, taking turns with the large answers of
        every client and letting the loop serve the clients between two slices."""
        while True:
            await self.slices.take()
            began = time.perf_counter()
            try:
                done = _slice(work)
            finally:
                self.slices.give()
            if done:
                return
            if self._awaitingStep:
                # A request that reads the account waits for the step's end: the step hurries,
                # resting a few turns of the loop instead of a slice's time (turns the loop takes
                # at once when nothing else is ready), so that the request waits for the step's
                # work alone, while a request of another client, read, answered and written in as
                # many turns, still meets about one slice of it.
                for _ in range(HURRIED_REST_TURNS):
                    await asyncio.sleep(0)
                continue
            # A request takes a few turns of the loop to be read, answered and written: the step
            # rests as long as its slice took, so that a request meets one slice of it, not one
            # a turn.
            await asyncio.sleep(time.perf_counter() - began)

    async def stepped(self) -> None:
        """Returns once the market step in progress, if any, has ended. A request that reads
        the account (an order's checks and fill, the account's values, a P&L) waits for it:
        read halfway, the account would figure the rest of the step at once, holding every
        client as long as the whole step's work. The step hurries meanwhile, resting
        HURRIED_REST_TURNS turns of the loop between its slices instead of a slice's time: the
        request waits for the step's work, not its rests, and another client's still meets
        about one slice."""
        if self._stepEnds is not None:
            self._awaitingStep += 1
            try:
                await asyncio.shield(self._stepEnds)
            finally:
                self._awaitingStep -= 1

    def _stepFailed(self, error: Exception) -> None:
        """Says a failed step, with what the model did with what it had taken during it (the
        notes it added to the error)."""
        if self._stepLog.due():
            held = self._stepLog.take()
            said = "; ".join(getattr(error, "__notes__", ()))
            logger.opt(exception=error).error(
                "[simgateway] a market step failed: {}: {}{}{}",
                type(error).__name__,
                error,
                f"; {said}" if said else "",
                f" ({held} more failed since the last report)" if held else "",
            )

    def _stepped(self) -> None:
        for _ in self._steppedPieces():
            pass

    def _steppedPieces(self):
        """What follows a step (the kept account's write, soon; each client's live
        histories), a piece at a time."""
        self.keepAccount()
        for session in list(self._connections):
            try:
                yield from session.onStepping()
            except Exception as error:  # one client's live bars never stop the others'
                logger.opt(exception=error).error("[simgateway] {}: live bars failed", session)

    # ------------------------------------------------------------------ clients

    def join(self, session: Session, clientId: int) -> bool:
        """Registers a client id; false when another connection holds it."""
        if clientId in self.sessions:
            return False
        self.sessions[clientId] = session
        logger.debug("[simgateway] client {} connected from {}", clientId, session.peer)
        return True

    def leave(self, session: Session) -> None:
        """A connection ended: its subscriptions end; its orders keep working, as on a gateway."""
        for clientId in [c for c, held in self.sessions.items() if held is session]:
            del self.sessions[clientId]
            logger.debug("[simgateway] client {} disconnected", clientId)
        for quote in session.quotes.values():
            self.unsubscribeQuote(quote.contract)
        for book in session.books.values():
            self.unsubscribeBook(book.contract, book.smart)
        session.quotes.clear()
        session.quotesOf.clear()
        session.books.clear()

    def nextOrderId(self, clientId: int) -> int:
        """The next order id of a client: past every id it has used."""
        return self.model.highestOrderId(clientId) + 1

    # ------------------------------------------------------------------ subscriptions

    def subscribeQuote(self, session: Session, contract, generic: str):
        """The model's live ticker for a client's subscription, or None when refused."""
        ticker = self.model.reqMktData(contract, generic)
        key = self.model._key(contract)
        if self.model.ticker(contract) is not ticker:
            return None
        self._quoteRefs[key] = self._quoteRefs.get(key, 0) + 1
        return ticker

    def unsubscribeQuote(self, contract) -> None:
        key = self.model._key(contract)
        count = self._quoteRefs.get(key, 0) - 1
        if count > 0:
            self._quoteRefs[key] = count
            return
        self._quoteRefs.pop(key, None)
        self.model.cancelMktData(contract)

    def subscribeBook(self, session: Session, contract, rows: int, smart: bool):
        ticker = self.model.reqMktDepth(contract, rows, smart)
        if self.model.ticker(contract) is not ticker:
            return None
        key = self.model._key(contract)
        self._bookRefs[key] = self._bookRefs.get(key, 0) + 1
        return ticker

    def unsubscribeBook(self, contract, smart: bool) -> None:
        key = self.model._key(contract)
        count = self._bookRefs.get(key, 0) - 1
        if count > 0:
            self._bookRefs[key] = count
            return
        self._bookRefs.pop(key, None)
        self.model.cancelMktDepth(contract, smart)

    # ------------------------------------------------------------------ the model's events

    def _listen(self) -> None:
        m = self.model
        m.pendingTickersEvent += self._onTickers
        m.openOrderEvent += lambda trade: self._toOwner(trade, "onOpenOrder", trade)
        m.orderStatusEvent += lambda trade: self._toOwner(trade, "onStatus", trade)
        m.execDetailsEvent += lambda trade, fill: self._toOwnerAndMaster(trade, "onFill", fill)
        m.commissionReportEvent += lambda trade, fill, report: self._toOwnerAndMaster(
            trade, "onCommission", report
        )
        m.positionEvent += lambda p: self._toAll("onPosition", p)
        m.accountValueEvent += lambda v: self._toAll("onAccountValue", v)
        m.accountSummaryEvent += lambda v: self._toAll("onSummaryValue", v)
        m.updatePortfolioEvent += lambda item: self._toAll("onPortfolio", item)
        m.pnlEvent += lambda p: self._toAll("onPnL", p)
        m.pnlSingleEvent += lambda p: self._toAll("onPnLSingle", p)
        m.errorEvent += self._onError

    def _toOwner(self, trade, method: str, *args) -> None:
        session = self.sessions.get(trade.order.clientId)
        if session is not None:
            _tell(session, method, *args)

    def _toOwnerAndMaster(self, trade, method: str, *args) -> None:
        """An execution goes to its order's client and to the master client, as it happens."""
        self._toOwner(trade, method, *args)
        master = self.masterClientId
        if master is not None and master != trade.order.clientId:
            session = self.sessions.get(master)
            if session is not None:
                _tell(session, method, *args)

    def _toAll(self, method: str, *args) -> None:
        for session in list(self.sessions.values()):
            _tell(session, method, *args)

    def _onTickers(self, tickers) -> None:
        byKey = {self.model._key(t.contract): t for t in tickers}
        for session in list(self.sessions.values()):
            _tell(session, "onTickers", byKey)

    def _onError(self, reqId: int, code: int, text: str, contract) -> None:
        """An error of the model goes to the request it answers (now, or on a later turn of the
        loop that the request scheduled), under the id of the order it is about when the request
        is an order's (a bracket's last order transmits the others); one the market's own
        movement raises about an order (`model.errorOrder`) goes to that order's client, and
        one about the account (`model.errorAccount`) to every client. An order the model keeps
        working after its error is announced again by the model."""
        if self.model.errorAccount:
            for session in list(self.sessions.values()):
                session.error(reqId, code, text)
            return
        request = CURRENT.get()
        if request is not None:
            request.errors.append(code)
            request.session.error(reqId if request.order else request.reqId, code, text)
            return
        about = self.model.errorOrder
        session = self.sessions.get(about.order.clientId) if about is not None else None
        if session is not None:
            session.error(reqId, code, text)
        elif about is None:
            logger.info("[simgateway] error {} for request {}: {}", code, reqId, text)


def _slice(work) -> bool:
    """Runs `work`'s pieces for up to SLICE_SECONDS (read at each slice); true when it ended."""
    sliceEnd = time.perf_counter() + _session.SLICE_SECONDS
    for _ in work:
        if time.perf_counter() >= sliceEnd:
            return False
    return True


def _address(peer) -> object:
    """The host part of a peer's address (its port differs for each of its connections)."""
    return peer[0] if isinstance(peer, tuple) and peer else peer


def _tell(session: Session, method: str, *args) -> None:
    """One client's share of a model event: a fault in it is that client's, never the next's."""
    try:
        getattr(session, method)(*args)
    except Exception as error:
        logger.opt(exception=error).error("[simgateway] {} failed on {}", session, method)
