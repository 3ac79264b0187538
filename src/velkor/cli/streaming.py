"""The host's live events fed to the data gateway's streamer.

`feedStreamer(host, streamer)` calls the gateway's `DataStreamer` from the broker's events:
every refreshed quote entry, each account value, the account P&L, each position's P&L, the
connection going up or down, and the live bars of the entries (a finished bar of any period; a
new close of the 60-second bar). `stop()` of the feed it answers unhooks it again."""

from __future__ import annotations

import asyncio
import weakref

from loguru import logger

CLOSE_PERIOD = 60  # the bar whose developing close re-runs the formulas


class StreamerFeed:
    """The broker-event handlers that call one streamer; `stop()` unhooks them."""

    def __init__(self, host, streamer):
        self.host = host
        self.streamer = streamer
        self.tasks: set[asyncio.Task] = set()
        # Per aggregator: the last finished bar and the developing close already reported.
        self._barsSeen: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
        # The broker repeats account values and P&L unchanged; only changes go out.
        self._lastSent: dict = {}
        ib = host.ib
        self._hooks = [
            (ib.pendingTickersEvent, self.onTickers),
            (ib.accountValueEvent, self.onAccountValue),
            (ib.pnlEvent, self.onPnL),
            (ib.pnlSingleEvent, self.onPnLSingle),
            (ib.connectedEvent, self.onConnection),
            (ib.disconnectedEvent, self.onConnection),
        ]
        # After the host's own handlers, which were connected when the host was made.
        for event, handler in self._hooks:
            event += handler

    def stop(self) -> None:
        for event, handler in self._hooks:
            event -= handler

    def _spawn(self, coro) -> None:
        task = asyncio.get_running_loop().create_task(coro)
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
        return (
            before is None
            or len(before) != len(values)
            or any(a != b and not (a != a and b != b) for a, b in zip(before, values))
        )

    def onTickers(self, tickers) -> None:
        for entry in list(self.host.quoteState.values()):
            if entry.ticker in tickers:
                self._spawn(self.streamer.broadcast_quote(entry))
                self._reportBars(entry)

    def _reportBars(self, entry) -> None:
        for period, aggregator in entry.bars.items():
            history, current = aggregator.history, aggregator.current
            last = history[-1] if history else None
            close = current.close if current is not None else None
            seenLast, seenClose = self._barsSeen.get(aggregator, (None, None))
            self._barsSeen[aggregator] = (last, close)
            if last is not None and last is not seenLast:
                self._spawn(self.streamer.on_bar_complete_handler(entry, period))
            elif period == CLOSE_PERIOD and close is not None and close != seenClose:
                self._spawn(self.streamer.on_tick_close_change_handler(entry, close))

    def onAccountValue(self, value) -> None:
        if value.currency not in ("USD", "BASE", ""):
            return
        try:
            number = float(value.value)
        except ValueError:
            return
        if self._changed(("account", value.tag), (number,)):
            self._spawn(self.streamer.broadcast_account_field(value.tag, number))

    def onPnL(self, pnl) -> None:
        figures = {
            "DailyPnL": pnl.dailyPnL,
            "UnrealizedPnL": pnl.unrealizedPnL,
            "RealizedPnL": pnl.realizedPnL,
        }
        if self._changed(("pnl",), tuple(figures.values())):
            self._spawn(self.streamer.broadcast_pnl(figures))

    def onPnLSingle(self, pnl) -> None:
        figures = {
            "dailyPnL": pnl.dailyPnL,
            "unrealizedPnL": pnl.unrealizedPnL,
            "realizedPnL": pnl.realizedPnL,
            "position": pnl.position,
            "marketValue": pnl.value,
        }
        if self._changed(("pnlsingle", pnl.conId), tuple(figures.values())):
            self._spawn(self.streamer.broadcast_pnlsingle(pnl.conId, figures))

    def onConnection(self, *_args) -> None:
        self._spawn(self.streamer.broadcast_connection_status(self.host))


def feedStreamer(host, streamer) -> StreamerFeed:
    """Feeds the host's events to `streamer` until the answered feed is stopped."""
    import velkor.formulas.indicators  # noqa: F401  (registers the built-in formulas the streamer runs)

    return StreamerFeed(host, streamer)
