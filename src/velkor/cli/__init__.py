"""The terminal's host: the state object that every command reaches as `state`.

`VUZADevovidEdi` keeps the broker session (`ib`: the simulated broker by default, or a
real `ib_async.IB` connected with `--ibkr HOST:PORT`), the live quote table, the account
state, background tasks, session settings and the key-value cache, and runs command
lines through the command set's `Dispatch`. `python -m velkor.cli` is the terminal.
"""

from __future__ import annotations

import asyncio
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING

from halvix.mirrolet import Mirrolets
from ib_async import Contract
from loguru import logger

from .host import Account, Clock, Contracts, Orders, QuoteTable, Session
from .host.announcements import HostAnnouncements
from .host.session import CacheUnusable, CommandSetMissing
from .quotes import ITicker
from .services import OrderLang, OrderMgr, PredicateStore, paperLog

if TYPE_CHECKING:
    from ..sim.broker import SimClock

__all__ = [
    "VUZADevovidEdi",
    "CacheUnusable",
    "ClientIdInUse",
    "CommandSetMissing",
    "dataDirectory",
]

# Seconds a gateway has to accept a connection and deliver the account before connecting fails.
CONNECT_TIMEOUT = 10.0


# The gateway's error for a client id that another connection holds.
CLIENT_ID_IN_USE = 326


class ClientIdInUse(ConnectionError):
    """The gateway serves another connection under the client id asked for."""

    def __init__(self, clientId: int):
        super().__init__(
            f"client id {clientId} is already in use on this gateway; start with --client-id N"
        )


async def connectGateway(ib, address: str, port: int, clientId: int) -> None:
    """Connects `ib` to a gateway. A client id in use fails at once with `ClientIdInUse` (the
    client library would wait out its timeout and say nothing of why)."""
    refused = asyncio.get_running_loop().create_future()

    def onError(reqId, code, text, contract):
        if code == CLIENT_ID_IN_USE and not refused.done():
            refused.set_result(None)

    ib.errorEvent += onError
    connecting = asyncio.ensure_future(
        ib.connectAsync(address, port, clientId=clientId, timeout=CONNECT_TIMEOUT)
    )
    try:
        await asyncio.wait({connecting, refused}, return_when=asyncio.FIRST_COMPLETED)
        if refused.done():
            connecting.cancel()  # which closes the client's connection
            await asyncio.wait({connecting})
            raise ClientIdInUse(clientId)
        connecting.result()
    finally:
        ib.errorEvent -= onError
        connecting.cancel()
        refused.cancel()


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


class VUZADevovidEdi(QuoteTable, Contracts, Account, Clock, Orders, Session):
    """The host application object behind every command's `state`."""

    def __init__(
        self,
        ib,
        *,
        dataDir: Path | str | None = None,
        clientId: int | None = None,
        accountId: str | None = None,
    ):
        self.ib = ib
        self.gatewayClock = None  # the clock of a gateway reached over the wire
        self.exiting = False
        self.clientId = clientId if clientId is not None else getattr(ib.client, "clientId", 0)
        self.accountId = accountId or ""
        self.dataDir = Path(dataDir) if dataDir else dataDirectory()
        self._cache = None
        self._dispatch = None
        self._calc = None
        self.quoteState: dict[str, ITicker] = {}
        self.contractIdsToQuoteKeysMappings: dict[int, str] = {}
        # Beside the table: each entry by its broker ticker's identity, and the combinations.
        self._tickerEntries: dict[int, ITicker] = {}
        self._combinations: set[ITicker] = set()
        self.conIdCache: dict[int, Contract] = {}
        self.detailsCache: dict[int, object] = {}
        self.accountStatus: dict[str, float] = {}
        self._reportedTags: set[str] = set()
        self.summary: dict[str, object] = {}
        self.pnlSingle: dict[int, object] = {}
        self.localvars: dict[str, object] = {}
        self.toolbarStyle = None
        self.tasks = Mirrolets("tasks")
        self.scheduler = Mirrolets("scheduler")
        self.ordermgr = OrderMgr(self.multiplier)
        self.requestlang = OrderLang()
        self.crandivRuntime = PredicateStore()
        self.crandivTemplates = predicateTemplates(self.crandivRuntime)
        self.paperLog = paperLog(self.multiplierForSymbol)
        self.speak = speechClient()
        self.answers: list = []  # prepared answers for `qask` (tests and scripts)
        # What the host tells once it has digested the broker's events (the gateway's feed listens).
        self.announcements = HostAnnouncements()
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

        # An empty side of the book reads NaN, as every other value that is not there (the
        # client library's default is -1, which would pass for a price).
        return cls(IB(defaults=IBDefaults(emptyPrice=math.nan)), dataDir=dataDir, clientId=clientId)

    async def connectGateway(self, address: str, port: int) -> None:
        """Connects the broker client (a client id in use fails at once, `ClientIdInUse`); the
        connected event loads the account. The gateway's clock is read once here, then followed
        in the background (never per line)."""
        from .host.gateway_clock import GatewayClock

        await connectGateway(self.ib, address, port, self.clientId)
        self.gatewayClock = GatewayClock(self.ib)
        await self.syncClock()
        await self.ib.reqAccountSummaryAsync()  # its values arrive through the summary event

    def _wireEvents(self) -> None:
        ib = self.ib
        ib.pendingTickersEvent += self._onTickers
        ib.accountValueEvent += self._onAccountValue
        ib.accountSummaryEvent += self._onSummaryValue
        ib.execDetailsEvent += self.ordermgr.record
        ib.commissionReportEvent += self.commissionHandler
        ib.positionEvent += self._onPosition
        ib.pnlEvent += self._onPnL
        ib.connectedEvent += self.onConnected
        ib.disconnectedEvent += self._onDisconnected

    def onConnected(self) -> None:
        """Loads the account state and starts P&L updates for the held positions."""
        accounts = self.ib.managedAccounts()
        self.accountId = self.accountId or (accounts[0] if accounts else "")
        for value in self.ib.accountValues():
            self._onAccountValue(value)
        self.pnlSingle.clear()  # a connection's subscriptions end with it: asked for again
        self.resubscribeQuotes()
        for position in self.ib.positions():
            self._onPosition(position)
        if self.accountId:
            self._onPnL(self.ib.reqPnL(self.accountId))
        # The summary comes through its event; a client library that blocks on the summary's
        # first read (ib_async's `accountSummary()`) cannot be asked from inside the loop.
        self.ib.reqAccountSummaryAsync()

    def _onDisconnected(self) -> None:
        if self.exiting:
            logger.info("Disconnected from the broker")
        else:
            logger.warning("Broker connection lost")

    def close(self) -> None:
        """Stops background tasks and closes the cache."""
        for registry in (self.tasks, self.scheduler):
            for task in list(registry):
                task.stop()
        if self._cache is not None:
            self._cache.close()
            self._cache = None

    # ------------------------------------------------------------------ connection

    @property
    def connected(self) -> bool:
        return bool(self.ib.isConnected())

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
        """Runs one command by word; an awaitable of its result."""
        return self.dispatch.runop(word, text, self)

    async def buildAndRun(self, line: str):
        """Runs a stored command line ("word rest of the line")."""
        word, _, text = line.strip().partition(" ")
        if not word:
            return None
        return await self.runop(word, text.strip())

    def task_create(self, *args, **kw):
        """Starts a background task in `tasks`: a name, a coroutine (or an async function run on
        `schedule`), then the other arguments of `Mirrolet`."""
        return self.tasks.create(*args, **kw)

    def task_stop_id(self, taskId) -> bool:
        return self.tasks.stopId(taskId)
