"""A command's own quotes (`quote`'s, the order gate's pricing quotes: `ib.reqMktData`), beside the
quote table's lines: each sent through the lane with its line's requests, and, when every line of
the account is this terminal's and the trader's, a snapshot instead, which the command can ask
after (`snapshotFor`)."""

from __future__ import annotations

import asyncio
from collections.abc import Callable

from ib_async import Ticker

from .line_feeds import contractName
from .line_notices import LineNotices


class CommandQuotes:
    """The command quotes of one client's market-data lines, through their calls and lane;
    `traderRoom()` says whether a line could be had for the trader."""

    def __init__(self, calls, lane, notices: LineNotices, traderRoom: Callable[[], bool]):
        self.calls = calls
        self.lane = lane
        self.notices = notices
        self._traderRoom = traderRoom
        # The quotes waiting in the lane, by their request id: (contract, the request's other
        # arguments), in the order asked.
        self._unsent: dict[int, tuple] = {}
        # The tickers of quotes that a snapshot serves for want of a line, each with the future
        # of that snapshot's end.
        self._snapshots: dict[Ticker, asyncio.Future] = {}

    def ask(
        self,
        contract,
        genericTickList: str = "",
        snapshot: bool = False,
        regulatorySnapshot: bool = False,
        mktDataOptions=(),
    ):
        """The client library's ticker for the contract, answered at once as the library does,
        its request sent through the lane with its line's requests. When every line of the
        account is this terminal's and the trader's, a live quote would only be refused: a
        snapshot is asked instead, at once (`snapshotFor`)."""
        asked = [genericTickList, snapshot, regulatorySnapshot, list(mktDataOptions or [])]
        standIn = not (snapshot or regulatorySnapshot) and not self._traderRoom()
        if standIn:
            asked = ["", True, False, []]
        reqId, ticker = self.calls.startQuote(contract)
        self._unsent[reqId] = (contract, asked)
        if standIn:
            self.standIn(ticker, contractName(contract))
        self.lane.sendLater(lambda: self._send(reqId), f"[{contractName(contract)}] Its quote")
        return ticker

    def _send(self, reqId: int) -> None:
        unsent = self._unsent.pop(reqId, None)
        if unsent is not None:  # else cancelled before it went
            contract, asked = unsent
            self.calls.sendQuote(reqId, contract, *asked)

    def standIn(self, ticker, name: str, said: str = "") -> None:
        """A snapshot serves a command's quote for want of a line (`said`: the gateway's words)."""
        ended = self._snapshots.get(ticker)
        if ended is None or ended.done():
            self._snapshots[ticker] = asyncio.get_running_loop().create_future()
        self.notices.say(name, "snapshot", said)

    def snapshotFor(self, ticker) -> asyncio.Future | None:
        """For a command's quote (the ticker `ib.reqMktData` answered): the future of the end of
        the snapshot that serves it for want of a market-data line, None while it is (or may
        still be) a live line."""
        return self._snapshots.get(ticker)

    def snapshotDone(self, reqId: int) -> None:
        ticker = self.calls.tickerOf(reqId)
        ended = self._snapshots.get(ticker) if ticker is not None else None
        if ended is not None and not ended.done():
            ended.set_result(None)

    def takeUnsent(self, conId: int) -> bool:
        """Takes back the latest quote of contract `conId` still waiting in the lane (never sent:
        nothing to take off at the gateway); false when none waits."""
        reqId = next(
            (
                reqId
                for reqId, (contract, _) in reversed(self._unsent.items())
                if getattr(contract, "conId", 0) == conId
            ),
            None,
        )
        if reqId is None:
            return False
        del self._unsent[reqId]
        ticker = self.calls.tickerOf(reqId)
        if ticker is not None and self.calls.lineOf(ticker) == reqId:
            self.calls.endTicker(ticker)
        if ticker is not None:
            self._snapshots.pop(ticker, None)
        return True

    def endSnapshot(self, contract) -> bool:
        """Forgets the snapshot serving the quote of `contract` (it ends by itself); false when
        none does."""
        ticker = self.calls.ticker(contract)
        return ticker is not None and self._snapshots.pop(ticker, None) is not None

    def cancelled(self, reqId: int) -> None:
        self._unsent.pop(reqId, None)

    def dropped(self) -> None:
        """The connection ended: nothing waits to be sent, and every snapshot has ended."""
        self._unsent.clear()
        for ended in self._snapshots.values():
            if not ended.done():
                ended.set_result(None)
