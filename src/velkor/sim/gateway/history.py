"""Histories: bars made and framed in the gateway's worker while the loop serves on, paced by
client (`pacing`), a history kept up to date from each market step (`onStep`), and the head
time stamp."""

from __future__ import annotations

import functools
from collections.abc import Iterator
from dataclasses import dataclass
from datetime import datetime, timedelta

from ib_async import BarData

from ...sessions import EASTERN
from ..broker.history import VALIDATION, HistoryRefused
from . import checks, offloop, pacing, wire
from . import messages as msg
from . import requests as req
from .connection import CURRENT, Connection, Request
from .wire import Fields


@dataclass
class LiveBars:
    """A history kept up to date: the request and the last bar sent."""

    contract: object
    asked: dict
    last: BarData


def _historyAnswer(query, reqId: int, formatDate: int) -> bytes | None:
    """In the gateway's worker: the model's bars for a history request, framed as the message
    that answers it; None when there are none."""
    bars = offloop.complete(query())
    if not bars:
        return None
    return wire.frame(msg.historicalData(reqId, bars, formatDate))


class HistoryAnswers(Connection):
    """Histories, each under its pace, and the live ones by request id."""

    def _initState(self) -> None:
        super()._initState()
        self.liveBars: dict[int, LiveBars] = {}
        self.historyPace = pacing.Pace()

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
        for _ in self.onStepping():
            pass

    def onStepping(self) -> Iterator[None]:
        """`onStep` a piece of work between two yields (a live history each), so that a
        client keeping hundreds up to date holds no other client for all of them at once."""
        for reqId, live in list(self.liveBars.items()):
            if self.liveBars.get(reqId) is not live:  # cancelled meanwhile
                continue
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
            yield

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
