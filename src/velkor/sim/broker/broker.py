"""The simulated broker's core: construction, events, connection, request ids, and the market's
movement that every area follows."""

from __future__ import annotations

import asyncio
from collections.abc import Iterator
from datetime import UTC, datetime
from types import SimpleNamespace
from typing import Self

from eventkit import Event

from ..market import SimClock, SimMarket
from .common import Area

EVENTS = (
    "connectedEvent disconnectedEvent updateEvent pendingTickersEvent barUpdateEvent newOrderEvent "
    "orderModifyEvent cancelOrderEvent openOrderEvent orderStatusEvent execDetailsEvent "
    "commissionReportEvent updatePortfolioEvent positionEvent accountValueEvent accountSummaryEvent "
    "pnlEvent pnlSingleEvent errorEvent timeoutEvent"
).split()


class _Client:
    """The small part of the low-level client that callers read."""

    def __init__(self, broker: BrokerCore):
        self._broker = broker
        self.host, self.port = "sim", 0
        # no socket: nothing goes over a wire, and no connection is ever lost
        self.conn = SimpleNamespace(transport=None, disconnected=Event("disconnected"))

    @property
    def clientId(self) -> int:
        return self._broker.clientId

    def isConnected(self) -> bool:
        return self._broker.isConnected()


class BrokerCore(Area):
    """What every area stands on. An area keeps its own state: it extends `_initState` (and
    `_clearOverrides` for exact values a test set), calling `super()` first. The areas provide
    `_refreshingTickers`, `_publishing`, `_settlingExpired`, `_actingOnDeficit` and `_workOpenOrders`, which a market
    move runs in turn (after `_stepBegins`), and `_replyHeld`, which answers what waited for the move's end.

    A market move is a generator of its pieces of work (`stepping`, `_refreshing`): the
    in-process face runs it through at once, the gateway a slice at a time with turns of its
    loop between (what a request reads meanwhile is the market as it stands: a figure not yet
    brought up to date is figured when read)."""

    def __init__(
        self,
        seed: int = 7,
        clock: SimClock | None = None,
        *,
        account: str = "DU1234567",
        cash: float = 100_000.0,
        clientId: int = 0,
    ):
        self.market = SimMarket(seed, clock)
        self.clock = self.market.clock
        self.account = account
        self.clientId = clientId
        self.cash = cash
        self.client = _Client(self)
        for name in EVENTS:
            setattr(self, name, Event(name))
        self._connected = False
        self._reqId = 0
        self._hooked = 0
        self._initState()

    def _initState(self) -> None:
        pass

    def _stepBegins(self) -> None:
        """A market step is about to move the market (an area notes what it stood at)."""
        super()._stepBegins()

    def __repr__(self) -> str:
        return f"<SimBroker seed={self.market.seed} account={self.account} connected={self._connected}>"

    # ------------------------------------------------------------------ connection

    def connect(self, host: str = "sim", port: int = 0, clientId: int = 0, **_kw) -> Self:
        self.clientId = clientId or self.clientId
        if not self._connected:
            self._connected = True
            self._publishAccount()
            self.connectedEvent.emit()
        return self

    async def connectAsync(self, host: str = "sim", port: int = 0, clientId: int = 0, **kw) -> Self:
        return self.connect(host, port, clientId, **kw)

    def disconnect(self) -> str | None:
        if not self._connected:
            return None
        self._connected = False
        self.disconnectedEvent.emit()
        return "Disconnected from the simulated broker"

    def isConnected(self) -> bool:
        return self._connected

    def managedAccounts(self) -> list[str]:
        return [self.account]

    def reqCurrentTime(self) -> datetime:
        return self.clock.now().astimezone(UTC)

    async def reqCurrentTimeAsync(self) -> datetime:
        return self.reqCurrentTime()

    def _nextId(self) -> int:
        self._reqId += 1
        return self._reqId

    # ------------------------------------------------------------------ movement and test hooks

    def step(self, seconds: float = 1.0) -> None:
        """Moves the market one step: new prices, live tickers refreshed, resting orders worked."""
        for _ in self.stepping(seconds):
            pass

    def stepping(self, seconds: float = 1.0) -> Iterator[None]:
        """`step` a piece of work between two yields: the market moves at once, then what
        follows it (each live ticker, each line of the account and its events) a piece at a
        time. A step that fails (or is cut short) before its end still works the orders taken
        during it, as its end would have, and what waited for its end is answered."""
        self._stepping = True
        try:
            self._stepBegins()
            self.market.step(seconds)
            yield from self._refreshing()
        except BaseException as error:
            taken = self._workTakenInStep()
            if taken and isinstance(error, Exception):
                error.add_note(
                    f"{taken} order{'s' if taken != 1 else ''} taken during the step "
                    "worked at its failure"
                )
            raise
        finally:
            self._stepping = False
            self._replyHeld()

    def _quoteState(self) -> tuple:
        """What every quote of the market follows: its steps, the moment its prices are of, and
        the test hooks that set prices or quotes; equal states quote alike (what orders took
        from one book changes that contract's quote alone: `_takes`)."""
        return (self.market.steps, self.market.moment(), self._hooked)

    def _refresh(self) -> None:
        for _ in self._refreshing():
            pass

    def _refreshing(self) -> Iterator[None]:
        self._hooked += 1  # a hook may have set a price or a quote
        yield from self._refreshingTickers()
        # The account follows the move a piece at a time before expiries and orders are worked,
        # so that a fill or a settlement then publishes what it changed, not the whole account's
        # move in one piece.
        yield from self._publishing()
        yield from self._settlingExpired()
        yield from self._actingOnDeficit()
        self._workOpenOrders()

    def clearOverrides(self) -> None:
        self._clearOverrides()
        self._refresh()

    def _clearOverrides(self) -> None:
        pass

    async def settle(self) -> None:
        """Lets every pending broker reply (submissions, fills, cancels) arrive."""
        for _ in range(3):
            await asyncio.sleep(0)
