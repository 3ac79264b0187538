"""The terminal's host: the state object that every command reaches as `state`.

`VUZADevovidEdi` keeps the broker session (the simulated broker by default, or a real
`ib_async.IB` connected with `--ibkr HOST:PORT`, which commands reach as `ib`, the broker port
of `host/broker_port.py`: its orders and changes, the host's own and the commands', go to the
order gate `velkor.ordergate.OrderGate`, judged before they leave), the live quote table, the
account state, background tasks, session settings and the key-value cache, and runs command
lines through the command set's `Dispatch`. `python -m velkor.cli` is the terminal.
"""

from __future__ import annotations

import asyncio
import math
import os
import socket
import sys
from pathlib import Path
from typing import TYPE_CHECKING

from velkor import builtBehind

# The numerical library's BLAS starts a thread a core as numpy is imported (by the broker client,
# below), and at a start they spin for 0.7-1.5 s of CPU between them; a trader's terminal does no
# large linear algebra. Started as the terminal (`python -m velkor.cli`: the interpreter names the
# program "-m" while it imports the package), the process holds them to BLAS_THREADS, as does the
# simulated gateway's process it starts (which inherits its environment), unless the environment
# names a count of its own in one of BLAS_COUNTS (the variables BLAS reads, first to last): that
# one is kept.
BLAS_THREADS = 1
BLAS_COUNTS = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")
if sys.argv[:1] == ["-m"] and not any(os.environ.get(name) for name in BLAS_COUNTS):
    os.environ[BLAS_COUNTS[0]] = str(BLAS_THREADS)

# A development tree whose native modules are older than its sources fails here. Started as the
# terminal (`python -m velkor.cli`: the interpreter names the program "-m" while it imports the
# package) that is said in one line and the terminal is not started; an importer gets the import
# error, with what to do noted under it.
try:
    from halvix.mirrolet import Mirrolets
    from loguru import logger
    from velkor.helpers import boundSetting, secondsSetting
    from velkor.ordergate import OrderGate

    from .host import Account, Clock, Contracts, Orders, QuoteTable, Session
    from .host.clock import SchedulesClock
    from .host.announcements import HostAnnouncements
    from .host.event_times import EventTimes
    from .host import line_marks
    from .host.forwarded import Forwarded
    from .host.broker_calls import BrokerSession, ClockCalls, LaneCalls, LineCalls, ReaderCalls
    from .host.broker_port import BrokerPort
    from .host.lines import MarketDataLines
    from .host.order_quotes import OrderQuotes
    from .host.pacing import RequestLane
    from .host.quote_table import priceCell
    from .host.session import CacheUnusable, CommandSetMissing
    from .services import PredicateStore, paperLog
except ImportError as error:
    if (behind := builtBehind(error)) is None:
        raise
    if sys.argv[:1] == ["-m"]:
        raise SystemExit(behind) from None
    error.add_note(behind)
    raise

if TYPE_CHECKING:
    from collections.abc import Awaitable

    from ..sim.broker import SimClock
    from .host.gateway_clock import GatewayClock
    from .host.wire_reader import WireReader

__all__ = [
    "VUZADevovidEdi",
    "CacheUnusable",
    "ClientIdInUse",
    "CommandSetMissing",
    "dataDirectory",
]

# Seconds a gateway has to accept a connection and deliver the account before connecting fails.
CONNECT_TIMEOUT = 10.0


# Bytes the system may hold unread on the broker connection (its socket's receive buffer, which
# the system doubles for its own use); None keeps the system's own, which grows to megabytes. The
# client library decodes at once all that one turn of the loop reads, so a large answer (a chain's
# thousands of contract details) waiting whole held the loop for hundreds of milliseconds; this
# bounds a turn's share to a few tens. Read at each connect.
READ_BUFFER_BYTES = 64 * 1024
# The most a socket option holds (a C int).
_LARGEST_SOCKET_BUFFER = 2**31 - 1


def boundReads(broker) -> None:
    """Bounds what the connection of the broker client `broker` holds unread to
    `READ_BUFFER_BYTES`."""
    size = boundSetting(__name__, "READ_BUFFER_BYTES", most=_LARGEST_SOCKET_BUFFER, none=True)
    transport = broker.client.conn.transport
    sock = transport.get_extra_info("socket") if transport is not None else None
    if size is not None and sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


# The gateway's error for a client id that another connection holds.
CLIENT_ID_IN_USE = 326


class ClientIdInUse(ConnectionError):
    """The gateway serves another connection under the client id asked for."""

    def __init__(self, clientId: int):
        super().__init__(
            f"client id {clientId} is already in use on this gateway; start with --client-id N"
        )


class HandshakeClosed(ConnectionError):
    """The gateway closed the connection before the handshake was through."""

    def __init__(self):
        super().__init__("the gateway closed the connection during the handshake")


async def connectGateway(broker, address: str, port: int, clientId: int) -> None:
    """Connects the broker client `broker` to a gateway. A client id in use fails at once with
    `ClientIdInUse`, a connection the gateway closes before the handshake is through with
    `HandshakeClosed` (the client library would wait out its timeout and say nothing of why)."""
    timeout = secondsSetting(__name__, "CONNECT_TIMEOUT")
    loop = asyncio.get_running_loop()
    refused, closed = loop.create_future(), loop.create_future()

    def onError(reqId, code, text, contract):
        if code == CLIENT_ID_IN_USE and not refused.done():
            refused.set_result(None)

    conn = broker.client.conn
    # A connection still closing (dropped just before) ends first: its end is not this one's.
    ending = [conn.transport is not None]

    def onClosed(*_):
        if ending[0]:
            ending[0] = False
        elif not closed.done():
            closed.set_result(None)

    broker.errorEvent += onError
    conn.disconnected += onClosed
    connecting = asyncio.ensure_future(
        broker.connectAsync(address, port, clientId=clientId, timeout=timeout)
    )
    try:
        await asyncio.wait({connecting, refused, closed}, return_when=asyncio.FIRST_COMPLETED)
        if refused.done() or (closed.done() and not connecting.done()):
            connecting.cancel()  # which closes the client's connection
            await asyncio.wait({connecting})
            raise ClientIdInUse(clientId) if refused.done() else HandshakeClosed()
        try:
            connecting.result()
        except TimeoutError as error:  # the library's own has no words: the trader reads them
            if str(error):
                raise
            raise TimeoutError(
                f"no answer to the handshake within {timeout:g} s (CONNECT_TIMEOUT)"
            ) from error
        boundReads(broker)
    finally:
        broker.errorEvent -= onError
        conn.disconnected -= onClosed
        connecting.cancel()
        refused.cancel()
        closed.cancel()


def dataDirectory() -> Path:
    """The data directory: `VELKOR_DATA_DIR`, else ~/.velkor."""
    return Path(os.environ.get("VELKOR_DATA_DIR") or Path.home() / ".velkor").expanduser()


class LoggedVoice:
    """Speech stand-in: without a speech service the phrases go to the log."""

    async def say(self, *phrases, say: str | None = None, **_options) -> None:
        spoken = [*phrases, *([say] if say is not None else [])]
        logger.info("[say] {}", " ".join(str(p) for p in spoken))


def predicateTemplates(runtime):
    """The predicate engine's template store over the host's predicate runtime."""
    from mortiva.templates import CrandivTemplates

    return CrandivTemplates(runtime)


def speechClient():
    """The host's voice: the speech service's client when VELKOR_CHIRPA_URL names the
    service (an empty value names none), else the logged stand-in."""
    if os.environ.get("VELKOR_CHIRPA_URL"):
        from velkor.chirpa import ChirpaClient

        return ChirpaClient()
    return LoggedVoice()


class VUZADevovidEdi(Clock, Session):
    """The host application object behind every command's `state`.

    It is made of its parts: the contract look-ups (`contracts`), the live quote table
    (`quotes`), the account (`account`) and the orders (`orders`), each owning its state. The
    names the commands use for them stay on the host and reach the part's own objects."""

    # A host over the wire reads its connection a slice at a time (`overTheWire`).
    wireReader: WireReader

    # The contract look-ups.
    qualify = Forwarded("contracts")
    conIdCache = Forwarded("contracts")
    detailsCache = Forwarded("contracts")
    decimals = Forwarded("contracts")
    multiplier = Forwarded("contracts")
    nameForContract = Forwarded("contracts")
    fetchContractExpirations = Forwarded("contracts")

    # The live quote table.
    quoteState = Forwarded("quotes")
    contractIdsToQuoteKeysMappings = Forwarded("quotes")
    quotesPositional = Forwarded("quotes")
    quoteResolve = Forwarded("quotes")
    positionalQuoteRepopulate = Forwarded("quotes")
    quoteFirstData = Forwarded("quotes")
    addQuotes = Forwarded("quotes")
    spreadContract = Forwarded("quotes")
    addQuoteFromContract = Forwarded("quotes")
    addQuotesFromContracts = Forwarded("quotes")
    resubscribeQuotes = Forwarded("quotes")
    complyITickersSharedState = Forwarded("quotes")
    quoteExists = Forwarded("quotes")
    currentQuote = Forwarded("quotes")
    scanStringReplacePositionsWithSymbols = Forwarded("quotes")
    quoteTable = Forwarded("quotes")
    quoteLabel = Forwarded("quotes")
    contractName = Forwarded("quotes")
    rowMark = Forwarded("quotes")
    placeNewRows = Forwarded("quotes")
    missingRows = Forwarded("quotes")
    noRow = Forwarded("quotes")
    multiplierForSymbol = Forwarded("quotes")

    # The account.
    accountId = Forwarded("account")
    accountStatus = Forwarded("account")
    summary = Forwarded("account")
    pnlSingle = Forwarded("account")
    commissionHandler = Forwarded("account")
    loadExecutions = Forwarded("account")

    # The orders.
    ordermgr = Forwarded("orders")
    requestlang = Forwarded("orders")
    answers = Forwarded("orders")
    idb = Forwarded("orders")
    qask = Forwarded("orders")
    safeModify = Forwarded("orders")
    contractsForPosition = Forwarded("orders")
    closesOfLine = Forwarded("orders")
    orderPriceForContract = Forwarded("orders")
    orderPricesForContracts = Forwarded("orders")
    orderPriceForSpread = Forwarded("orders")
    positionActiveLifecycleDoctrine = Forwarded("orders")
    scaleInStarted = Forwarded("orders")

    def __init__(
        self,
        broker,
        *,
        dataDir: Path | str | None = None,
        clientId: int | None = None,
        accountId: str | None = None,
    ):
        # The broker client is the broker session's own (connecting, reconnecting, the gateway's
        # clock) and the order gate's; every part and command gets the broker port (`ib`), and
        # the lane, the lines and the clock the calls they make, which hold the session: nothing
        # else leads to the client (tests/repo/test_gate_wall.py).
        self._session = session = BrokerSession(broker)
        # The host's own requests in numbers go to the broker client through one lane, below its
        # pace, so that an order never waits behind them (a command's cancellations of quotes
        # too, through the lines); the quotes' market-data lines are followed on the client.
        self.pace = RequestLane(LaneCalls(session))
        lineCalls = LineCalls(session)
        lines = MarketDataLines(lineCalls, self.pace)
        self.ib = BrokerPort(session, self.pace)
        # The clock of a gateway reached over the wire.
        self.gatewayClock: GatewayClock | None = None
        self.exiting = False
        self.clientId = clientId if clientId is not None else getattr(broker.client, "clientId", 0)
        self.dataDir = Path(dataDir) if dataDir else dataDirectory()
        self._cache = None
        self._dispatch = None
        self._calc = None
        # The account summary asked for as the connection was made.
        self._summaryAsked: Awaitable | None = None
        # What the parts tell once they have digested the broker's events (the gateway's feed
        # listens).
        self.announcements = HostAnnouncements()
        ib = self.ib
        self.contracts = Contracts(ib, self.pace)
        self.quotes = QuoteTable(ib, self.contracts, self, lines)
        # The gate judges over what it is made with; the port's quotes and orders go to them.
        quotes = OrderQuotes(lineCalls, lines, self.quotes)
        gate = OrderGate(broker, quotes, self.contracts, lambda: self.idb, lambda: self.clientId)
        gate._hold = self.pace.hold  # its wait for the working orders counts from when they went
        ib.route(quotes, gate)
        self.orders = Orders(ib, self.contracts, self.quotes, self)
        self.contracts.tickRules = self.orders.loadTickRules
        self.account = Account(
            ib, self.orders.ordermgr, self.announcements, self.pace, accountId or ""
        )
        self.localvars: dict[str, object] = {}
        self.toolbarStyle = None
        self.tasks = Mirrolets("tasks")
        self.scheduler = Mirrolets("scheduler")
        # Scheduled lines read and wait by this host's clock, wherever the host runs.
        self._schedulesClock = SchedulesClock(self)
        self.crandivRuntime = PredicateStore()
        self.crandivTemplates = predicateTemplates(self.crandivRuntime)
        self.paperLog = paperLog(self.quotes.multiplierForSymbol)
        self.speak = speechClient()
        self._wireEvents()

    # ------------------------------------------------------------------ construction

    @classmethod
    def simulated(
        cls,
        seed: int = 7,
        clock: SimClock | None = None,
        *,
        dataDir=None,
        cash: float = 100_000.0,
        clientId: int = 1,
        connect: bool = True,
    ) -> VUZADevovidEdi:
        """A host on the simulated broker (connected unless `connect` is false)."""
        from ..sim.broker import SimBroker

        broker = SimBroker(seed, clock, cash=cash, clientId=clientId)
        host = cls(broker, dataDir=dataDir, clientId=clientId, accountId=broker.account)
        if connect:
            broker.connect(clientId=clientId)  # the host loads the account on the connected event
        return host

    @classmethod
    async def gateway(
        cls, address: str, port: int, clientId: int = 1, *, dataDir=None
    ) -> VUZADevovidEdi:
        """A host on a broker gateway reached over the wire through ib_async (`--ibkr
        HOST:PORT`, and the simulated gateway the terminal starts by default)."""
        host = cls.overTheWire(clientId, dataDir=dataDir)
        await host.connectGateway(address, port)
        return host

    @classmethod
    def overTheWire(cls, clientId: int = 1, *, dataDir=None) -> VUZADevovidEdi:
        """A host whose broker client is not connected yet (`connectGateway` connects it): the
        terminal prepares its start with it, before the broker is reached."""
        from ib_async import IB, IBDefaults

        from .host.wire_reader import WireReader

        # An empty side of the book reads NaN, as every other value that is not there (the
        # client library's default is -1, which would pass for a price).
        host = cls(IB(defaults=IBDefaults(emptyPrice=math.nan)), dataDir=dataDir, clientId=clientId)
        # The connection is read a slice at a time: a market step's burst never holds the loop.
        host.wireReader = WireReader(ReaderCalls(host._session))
        return host

    async def connectGateway(self, address: str, port: int) -> None:
        """Connects the broker client (a client id in use fails at once, `ClientIdInUse`); the
        connected event loads the account. The gateway's clock is read once here, then followed
        in the background (never per line): asked first as the API starts, so that what the
        gateway reports at connecting (fills, orders), which it answers after that, is told by
        its clock, not by this machine's."""
        from .host.gateway_clock import GatewayClock

        before, clock = self.gatewayClock, GatewayClock(ClockCalls(self._session))
        self.gatewayClock = clock
        started = self._broker.client.apiStart
        started += clock.ask
        try:
            await connectGateway(self._broker, address, port, self.clientId)
        except BaseException:
            self.gatewayClock = before
            raise
        finally:
            started -= clock.ask
        await self.syncClock()
        if self._summaryAsked is not None:  # asked once a connection, as it connects
            await self._summaryAsked  # its values arrive through the summary event

    @property
    def _broker(self):
        """The broker client, for the host's session (connecting, the clock): the session's own."""
        return self._session._client

    def _wireEvents(self) -> None:
        ib, account = self.ib, self.account
        ib.pendingTickersEvent += self.quotes.onTickers
        ib.accountValueEvent += account.onAccountValue
        ib.updatePortfolioEvent += account.onPortfolio
        ib.accountSummaryEvent += account.onSummaryValue
        ib.execDetailsEvent += self.orders.ordermgr.record
        ib.commissionReportEvent += account.commissionHandler
        ib.positionEvent += self._onPosition
        ib.pnlEvent += account.onPnL
        ib.connectedEvent += self.onConnected
        ib.disconnectedEvent += self._onDisconnected
        ib.disconnectedEvent += self.pace.dropped
        # Order events read in New York time on the host's clock.
        self.eventTimes = EventTimes(ib, self)

    def _onPosition(self, position) -> None:
        # What the account holds is known by its id from then on: no look-up asks for it again.
        self.contracts.learnHeld(position.contract)
        self.account.onPosition(position)

    def onConnected(self) -> None:
        """Loads the account state and starts P&L updates for the held positions."""
        accounts = self.ib.managedAccounts()
        self.accountId = self.accountId or (accounts[0] if accounts else "")
        self.account.readPortfolio()
        for value in self.ib.accountValues():
            self.account.onAccountValue(value)
        self.pnlSingle.clear()  # a connection's subscriptions end with it: asked for again
        self.quotes.resubscribeQuotes()
        self.account.loaded = False
        for position in self.ib.positions():
            self._onPosition(position)
        self.account.loaded = True
        if self.accountId:
            self.account.onPnL(self.ib.reqPnL(self.accountId))
        # The other clients' working orders, for the first `orders` (orders themselves learn them
        # afresh).
        self.ib.learnWorkingOrders()
        # The summary comes through its event; a client library that blocks on the summary's
        # first read (ib_async's `accountSummary()`) cannot be asked from inside the loop. Its
        # answer is what `connectGateway` waits for (asking again would hold two subscriptions).
        self._summaryAsked = self.ib.reqAccountSummaryAsync()

    def _onDisconnected(self) -> None:
        self.account.loaded = False
        # A connection that drops while the host stays is said by whoever connects it again
        # (the terminal's `Reconnection`), once, with the gateway's address.
        if self.exiting:
            logger.info("Disconnected from the broker")

    def close(self) -> None:
        """Stops background tasks and closes the cache."""
        for registry in (self.tasks, self.scheduler):
            for task in list(registry):
                task.stop()
        self._schedulesClock.release()
        self.orders.cancels.close()
        self.orders.changes.close()
        self.orders.outgrown.close()
        waits = getattr(self, "_clockWaits", None)
        if waits is not None:
            waits.close()
        if self._cache is not None:
            self._cache.close()
            self._cache = None

    # ------------------------------------------------------------------ connection

    @property
    def connected(self) -> bool:
        return bool(self.ib.isConnected())

    def snapshotFor(self, ticker) -> asyncio.Future | None:
        """For a command's own quote (the ticker `ib.reqMktData` answered `quote`): the future of
        the end of the snapshot that serves it for want of a market-data line, None while it has
        a line (`MarketDataLines.snapshotFor`)."""
        return self.quotes.lines.snapshotFor(ticker)

    def toolbarText(self, width: int | None = None) -> str:
        """One line for the terminal's toolbar: the account's net liquidation value, a lost
        gateway said right after it, then the first quotes, as many whole as `width` columns
        hold (the terminal cuts what passes its width, which took the lost gateway with it)."""
        from .drawing import cells

        net = self.accountStatus.get("NetLiquidation")
        line = f"{self.accountId} {priceCell(net, 2)}" if net is not None else self.accountId
        if not self.connected:
            line += "  [disconnected]"
        for cell in self.quotes.toolbarCells():
            if width is not None and cells(line) + 2 + cells(cell) > width:
                break
            line += "  " + cell
        return line

    # ------------------------------------------------------------------ dispatch and tasks

    @property
    def dispatch(self):
        """The command set's `Dispatch`, made on first use."""
        if self._dispatch is None:
            try:
                import velkor.cmds.ralvonet  # noqa: F401  (builds OP_MAP before the Dispatch reads it)
                from velkor.cmds.dispatch import Dispatch
            except ImportError as error:
                raise CommandSetMissing(
                    f"The command set is not available in this build ({error}). Run scripts/setup to build it."
                ) from error
            self._dispatch = Dispatch()
        return self._dispatch

    @property
    def opstate(self) -> VUZADevovidEdi:
        return self

    def runop(self, word: str, text: str = ""):
        """Runs one command by word, as a line of its own; an awaitable of its result."""
        return self._lineOfItsOwn(word, self.dispatch.runop(word, text, self))

    def _lineOfItsOwn(self, word: str, running):
        self.orders.lineStarts()
        return self._runLine(word, running, self.quotes.rowsNow())

    async def _runLine(self, word: str, running, rows):
        # What the line asks of the broker goes ahead of what no line asks (`pace`); its row
        # references name the rows shown when it began (`rows`).
        with self.pace.line(word), self.quotes.rowsAsShown(rows):
            return await running

    async def buildAndRun(self, line: str):
        """Runs a stored command line ("word rest of the line"), such as a scheduled one, whose
        answer no one reads: what it refuses, and a word that names nothing, is logged at error
        level naming the line (`Dispatch.runopUnattended`)."""
        word, _, text = line.strip().partition(" ")
        if not word:
            return None
        return await self._lineOfItsOwn(
            word, self.dispatch.runopUnattended(word, text.strip(), self)
        )

    def lineMark(self):
        """What the host holds of each kind a line can make, as a line begins (`takeBack`)."""
        return line_marks.lineMark(self)

    def takeBack(self, mark) -> list[str]:
        """Removes what was made since `mark` (a line that failed made it); answers it named."""
        return line_marks.takeBack(self, mark)

    def task_create(self, *args, **kw):
        """Starts a background task in `tasks`: a name, a coroutine (or an async function run on
        `schedule`), then the other arguments of `Mirrolet`."""
        return self.tasks.create(*args, **kw)

    def task_stop_id(self, taskId) -> bool:
        return self.tasks.stopId(taskId)
