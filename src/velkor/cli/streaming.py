"""The host's live state fed to the data gateway's streamer.

`feedStreamer(host, streamer)` calls the gateway's `DataStreamer` with what the host announces
once it has digested the broker's events (each quote entry it brought up to date, each account
value that changed) and with the broker's P&L and connection events, which the host passes on
as they come: the account P&L, each position's P&L, the connection going up or down. The live
bars of each updated entry go out too (a finished bar of any period; a new close of the 60-second
bar). `stop()` of the feed it answers unhooks it again.

A streamer call runs at once, inside the announcement: a quote call only moves its key's pending
send, and a send that does not wait on a client is done when the call returns. Only a call that
must wait goes on as a task, so a broker batch costs the entries it updated, never the table,
and no task of its own per entry."""

from __future__ import annotations

import asyncio
import types
import weakref

from loguru import logger

from .host.announcements import repeats

CLOSE_PERIOD = 60  # the bar whose developing close re-runs the formulas


class StreamerFeed:
    """The listeners that call one streamer; `stop()` unhooks them."""

    def __init__(self, host, streamer):
        self.host = host
        self.streamer = streamer
        self.tasks: set[asyncio.Task] = set()  # the calls still waiting on a client
        # Per aggregator: the last finished bar and the developing close already reported.
        self._barsSeen: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
        # The broker repeats P&L unchanged; only changes go out.
        self._lastSent: dict = {}
        news, ib = host.announcements, host.ib
        self._hooks = [
            (news.entryUpdated, self.onEntry),
            (news.accountValueChanged, self.onAccountValue),
            (ib.pnlEvent, self.onPnL),
            (ib.pnlSingleEvent, self.onPnLSingle),
            # After the host's own handlers, which were connected when the host was made.
            (ib.connectedEvent, self.onConnection),
            (ib.disconnectedEvent, self.onConnection),
        ]
        for event, handler in self._hooks:
            event += handler

    def stop(self) -> None:
        for event, handler in self._hooks:
            event -= handler

    def _call(self, coro) -> None:
        """Runs a streamer call up to its first wait; only a call that waits becomes a task."""
        try:
            awaited = coro.send(None)
        except StopIteration:
            return
        except Exception:
            logger.exception("Gateway update failed")
            return
        task = asyncio.get_running_loop().create_task(_carryOn(coro, awaited))
        self.tasks.add(task)
        task.add_done_callback(self._done)

    def _done(self, task: asyncio.Task) -> None:
        self.tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.opt(exception=task.exception()).error("Gateway update failed")

    def _changed(self, key, values: tuple) -> bool:
        """Whether `values` differ from those last sent under `key` (NaN equals NaN here)."""
        before = self._lastSent.get(key)
        self._lastSent[key] = values
        return not repeats(before, values)

    def onEntry(self, entry) -> None:
        self._call(self.streamer.broadcast_quote(entry))
        self._reportBars(entry)

    def _reportBars(self, entry) -> None:
        for period, aggregator in entry.bars.items():
            history, current = aggregator.history, aggregator.current
            last = history[-1] if history else None
            close = current.close if current is not None else None
            seenLast, seenClose = self._barsSeen.get(aggregator, (None, None))
            if last is seenLast and close == seenClose:
                continue  # a quote without a trade print: the bars stand as they were
            self._barsSeen[aggregator] = (last, close)
            if last is not None and last is not seenLast:
                self._call(self.streamer.on_bar_complete_handler(entry, period))
            elif period == CLOSE_PERIOD and close is not None and close != seenClose:
                self._call(self.streamer.on_tick_close_change_handler(entry, close))

    def onAccountValue(self, tag: str, value: float) -> None:
        self._call(self.streamer.broadcast_account_field(tag, value))

    def onPnL(self, pnl) -> None:
        figures = {
            "DailyPnL": pnl.dailyPnL,
            "UnrealizedPnL": pnl.unrealizedPnL,
            "RealizedPnL": pnl.realizedPnL,
        }
        if self._changed(("pnl",), tuple(figures.values())):
            self._call(self.streamer.broadcast_pnl(figures))

    def onPnLSingle(self, pnl) -> None:
        figures = {
            "dailyPnL": pnl.dailyPnL,
            "unrealizedPnL": pnl.unrealizedPnL,
            "realizedPnL": pnl.realizedPnL,
            "position": pnl.position,
            "marketValue": pnl.value,
        }
        if self._changed(("pnlsingle", pnl.conId), tuple(figures.values())):
            self._call(self.streamer.broadcast_pnlsingle(pnl.conId, figures))

    def onConnection(self, *_args) -> None:
        self._call(self.streamer.broadcast_connection_status(self.host))


async def _carryOn(coro, awaited):
    """The rest of a streamer call whose first step ran already and now waits on `awaited`."""
    return await _resumed(coro, awaited)


@types.coroutine
def _resumed(coro, awaited):
    # Hands the pending wait to the task first, then passes every answer, error and
    # cancellation on to the call, as an `await` of it would have from the start.
    try:
        while True:
            try:
                answer = yield awaited
            except GeneratorExit:
                coro.close()
                raise
            except BaseException as error:
                awaited = coro.throw(error)
            else:
                awaited = coro.send(answer)
    except StopIteration as finished:
        return finished.value


def feedStreamer(host, streamer) -> StreamerFeed:
    """Feeds the host's news to `streamer` until the answered feed is stopped."""
    import velkor.formulas.indicators  # noqa: F401  (registers the built-in formulas the streamer runs)

    return StreamerFeed(host, streamer)
