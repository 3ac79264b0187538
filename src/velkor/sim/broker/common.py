"""What several areas of the simulated broker share: the position record and small helpers."""

from __future__ import annotations

import re
from datetime import UTC, date, datetime
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING

from eventkit import Event
from ib_async import Contract, Fill, Order, Trade

from ..market import SimClock, SimMarket

if TYPE_CHECKING:  # it stands on these helpers' records
    from .working import WorkingBook

from ...sessions import EASTERN

TIME_FORM = "yyyymmdd hh:mm:ss [zone]"


class Area:
    """What every area of the simulated broker stands on, for the type checker: the state and
    the calls one area reads of another (`SimBroker` combines them; each is declared here, made
    where its area makes it), and `_initState`, which each area extends. `BrokerCore` stands on
    it too, so that it comes last among the areas: an area's `super()._initState()` reaches the
    next area's."""

    market: SimMarket
    clock: SimClock
    account: str
    clientId: int
    cash: float
    positionEvent: Event
    openOrderEvent: Event
    _holdings: dict[int, _Holding]
    _account: Callable[[], dict[str, float]]
    _publishing: Callable[[], Iterator[None]]
    _accountNotice: Callable[..., None]
    _touch: Callable[[Contract, str], float | None]
    _mark: Callable[[Contract], float]
    _holding: Callable[[Contract], _Holding]
    _commission: Callable[[Contract, float, float], float]
    _applyToHolding: Callable[[_Holding, float, float, float], tuple[float, float]]
    _bookFill: Callable[[_Holding, float, float, float], tuple[float, float]]
    _fillFuture: Callable[[_Holding, float, float], None]
    _marginWith: Callable[..., tuple[float, float]]
    _fundsNeeded: Callable[..., tuple[float, float]]
    _closeAtMarket: Callable[[Contract, float, str], None]
    _keep: Callable[[Trade], None]
    _status: Callable[..., None]
    _endOrder: Callable[..., None]
    openTrades: Callable[[], list[Trade]]
    _trades: dict[int, Trade]
    _latest: dict[tuple[int, int], Trade]
    _fills: list[Fill]
    _highestOrderIds: dict[int, int]
    _orderId: int
    _permId: int
    _execSeq: int
    _usedOrderId: Callable[[Order], None]
    _enter: Callable[[Trade], None]
    errorEvent: Event
    execDetailsEvent: Event
    commissionReportEvent: Event
    _working: WorkingBook
    _refusing: set[int]
    _legsOf: Callable[[Contract, float], list[tuple[Contract, float]]]
    _fundsOfMoves: Callable[..., tuple[float, float]]
    _fundsOfSides: Callable[..., tuple[float, float]]
    _availableFunds: Callable[..., float]
    _take: Callable[..., list[tuple[float, float]]]
    _afterFill: Callable[[Trade, float], None]
    _publishAccount: Callable[[], None]
    _timeRefusal: Callable[[Order], tuple]
    _parentRefusal: Callable[[Order], tuple]
    _walkDue: Callable[[], bool]
    _noteTimeInForce: Callable[[Trade], None]
    _noteAuction: Callable[..., None]
    _refresh: Callable[[], None]
    _stepping: bool
    _readsAtOnce: Callable[[], bool]
    _workTakenInStep: Callable[[], int]
    _children: Callable[[Trade], list[Trade]]

    def _initState(self) -> None:
        pass

    def _stepBegins(self) -> None:
        pass


class _Holding:
    """One position: signed quantity, average cost per unit (multiplier and commissions included,
    as the broker reports it), realized P&L, and what the day's P&L is counted from: the position
    held at the start of the day (valued at the previous close) and the money paid for it since.

    Whatever changes it notes its contract's id in `changed` (the account's set of holdings to
    figure again), so that the account looks again at what changed and at nothing else."""

    def __init__(self, contract: Contract, changed: set[int] | None = None):
        self.__dict__["_changed"] = changed
        self.contract = contract
        self.position = 0.0
        self.avgCost = 0.0
        self.realized = 0.0
        self.day: date | None = None
        self.openingPosition = 0.0
        self.dayCost = 0.0
        # A future's last settlement price and day: its gain since then is not yet cash.
        self.settled: float | None = None
        self.settledOn: date | None = None

    def __setattr__(self, name: str, value) -> None:
        self.__dict__[name] = value
        if self._changed is not None:
            self._changed.add(self.contract.conId)

    def startDay(self, today: date) -> None:
        """On the first look of a new day, what is held becomes the day's opening position."""
        if self.day != today:
            self.day, self.openingPosition, self.dayCost = today, self.position, 0.0


class TimeTextError(ValueError):
    """A time a client wrote that a gateway cannot read; `part` is "form" or "zone"."""

    def __init__(self, part: str, text: str):
        super().__init__(text)
        self.part = part


def gatewayTime(text: str) -> datetime:
    """A time as a client writes it to a gateway: "yyyymmdd hh:mm:ss [zone]" (US/Eastern when
    no zone follows) or "yyyymmdd-hh:mm:ss" (UTC). `TimeTextError` says which part is wrong."""
    text = (text or "").strip()
    match = re.fullmatch(r"(\d{8})([ -])(\d{2}:\d{2}:\d{2})(?: (\S+))?", text)
    if match is None or (match.group(2) == "-" and match.group(4)):
        raise TimeTextError("form", text)
    try:
        when = datetime.strptime(f"{match.group(1)} {match.group(3)}", "%Y%m%d %H:%M:%S")
    except ValueError:
        raise TimeTextError("form", text) from None
    if match.group(2) == "-":
        return when.replace(tzinfo=UTC)
    if not match.group(4):
        return when.replace(tzinfo=EASTERN)
    try:
        return when.replace(tzinfo=ZoneInfo(match.group(4)))
    except (ZoneInfoNotFoundError, ValueError):
        raise TimeTextError("zone", match.group(4)) from None


def _isSet(value) -> bool:
    return value is not None and value == value and abs(value) < 1e300


def _multiplier(contract: Contract) -> float:
    try:
        return float(contract.multiplier or 1)
    except ValueError:
        return 1.0


class _Answered:
    """An awaitable that is answered already (the in-process face answers at once)."""

    def __init__(self, value=None):
        self.value = value

    def __await__(self):
        return self.value
        yield  # a generator, so that `await` takes it
