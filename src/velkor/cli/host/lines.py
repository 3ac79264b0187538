"""The market-data lines this client holds, and who gets one when they run out.

A gateway serves an account a number of market-data lines, live quote subscriptions
(`MARKET_DATA_LINES`: 100, what a broker account gets by default), and refuses the one past them
(error 101). What the trader asks for (an order's price, a `quote`, an `add`, the quotes of the
last session) is served first:

- quotes the trader did not ask for (`positions` starts one to value each option it lists) take
  at most `MARKET_DATA_LINES` less `TRADER_LINES` of this terminal's lines, so that a quote typed
  here or in another terminal on the account finds one; past that a snapshot stands in for each;
- a line of the trader's that the gateway refuses for want of a line takes the line of such a
  quote, which keeps its last values and waits for a line;
- when there is none to take, a snapshot stands in for the trader's quote and it waits for a line
  (said, naming the cap); a quote whose caller waits to know it started (`addQuotes`) is answered
  as refused instead, and the caller drops it; once answered, the row is the lines' own: its line
  asked again after a new connection (`resubscribe`) waits behind a snapshot like any other;
- a line that frees (a quote taken off) goes to the quote that has waited longest, the trader's
  first: its request goes through the lane right behind the cancellation, and so does any line
  asked while the gateway still counts lines whose cancellations wait there; every other
  request of a running line goes ahead of those cancellations.

Every request goes out through the host's `RequestLane`, a command's own quote and its
cancellation too (the broker port passes them to `commandQuote` and `cancelQuote`): the sixty quotes of an
`expand quote` wait there behind an order. A command's quote that only a snapshot can serve
(every line of the account the trader's, or the gateway has none left) is a snapshot, which the
command can ask after (`snapshotFor`): a snapshot brings no generic ticks, and a command that
waits for them would wait in vain. What this client asks of the gateway (its own requests and
a command's) is followed on the client library (`follow`), never changed: each request by its
id, its first answer and its refusal.

Beside the lines: a command's own quotes (`command_quotes.py`), what the lines say
(`line_notices.py`), and what they keep of each quote and request (`line_feeds.py`).
"""

from __future__ import annotations

import asyncio
import functools
from collections import deque

from ib_async import Ticker
from ib_async.ticker import TickerUpdateEvent
from loguru import logger
from velkor.helpers import boundSetting, secondsSetting, tickFieldsForContract

from .command_quotes import CommandQuotes
from .line_feeds import Feed, Request, contractName, feedName, isNotice, shortList
from .line_notices import NO_LINE_LEFT, LineNotices, SaidHere, capText
from .pacing import LINE

__all__ = ["Feed", "MarketDataLines", "shortList"]

# The market-data lines the account's gateway serves (a broker account's default), and the lines
# of them that quotes the trader did not ask for leave free. Read at each use.
MARKET_DATA_LINES = 100
TRADER_LINES = 10
# Seconds a quote whose caller waits to know it started (`add`) waits for the gateway's first
# answer or refusal after its request went out; a line not answered by then is taken off.
FIRST_ANSWER_WAIT = 10.0


class MarketDataLines:
    """The lines of one client, through its calls (`calls`: `LineCalls` of the client library's
    `IB`, or of the simulated broker in this process, which has no cap and answers at once),
    their requests sent through `lane`."""

    def __init__(self, calls, lane):
        self.calls = calls
        self.lane = lane
        self._requests: dict[int, Request] = {}  # by request id, while it stands
        # Their ids by the conId they were asked with (0: a contract asked without one), in the
        # order asked: a cancellation finds its contract's lines among a table of thousands.
        self._byConId: dict[int, dict[int, None]] = {}
        self._lines: set[int] = set()  # the ids of those that are lines (not snapshots)
        self._queued: set[Feed] = set()  # feeds whose line waits in the lane
        self._queuedUnasked: set[Feed] = set()  # those of them the trader did not ask for
        self._blank: tuple[object, type[StandIn]] | None = None  # (defaults, its `StandIn`)
        self._making: Feed | None = None  # the feed whose request is being sent
        self._ending: set[int] = set()  # lines whose cancellation waits in the lane
        self._waiting: deque[Feed] = deque()  # the trader's quotes waiting for a line
        self._waitingUnasked: deque[Feed] = deque()  # the others
        self.notices = LineNotices()  # what became of quotes without a line, said once a burst
        self.commands = CommandQuotes(calls, lane, self.notices, self._traderRoom)
        self.wired = calls.wired
        if self.wired:
            calls.followRequests(self._asked, self._cancelled)
            calls.followAnswers(self._answered, self._snapshotEnded)
            calls.errorEvent += self._error
            calls.disconnectedEvent += self._disconnected
            SaidHere.instances.add(self)

    @property
    def held(self) -> int:
        """The lines this client holds or has asked for (a snapshot holds none)."""
        return len(self._lines) + len(self._queued)

    @staticmethod
    def _share() -> int:
        """The lines this terminal holds before a quote the trader did not ask for gives way."""
        lines = boundSetting(__name__, "MARKET_DATA_LINES")
        return lines - boundSetting(__name__, "TRADER_LINES", most=lines)

    def _unaskedRoom(self) -> bool:
        return self.held < self._share()

    # ------------------------------------------------------------------ starting and ending

    def open(
        self, contract, trader: bool, *, wait: bool = False, onTicker=None, wanted=None
    ) -> Feed:
        """A feed for a new quote-table entry: its line asked for (for a quote the trader did not
        ask for, past its share, a snapshot instead). `feed.ticker` is the broker client's
        ticker, or a stand-in until the request goes out, when `onTicker(ticker)` is told.
        `wait`: the caller awaits `feed.started`; `wanted()` says whether the entry still stands."""
        feed = Feed(contract, trader, tickFieldsForContract(contract), onTicker=onTicker)
        feed.line = LINE.get()
        if wanted is not None:
            feed.wanted = wanted
        if wait:
            feed.answerWait = secondsSetting(__name__, "FIRST_ANSWER_WAIT")
            feed.started = asyncio.get_running_loop().create_future()
        self._start(feed)
        if feed.ticker is None:
            feed.ticker = self._standIn(contract)
        return feed

    def _standIn(self, contract) -> Ticker:
        """A blank ticker of `contract` standing in until its request goes out (`StandIn`),
        rather than one built field by field (a thousand quotes entered at once built a
        thousand)."""
        defaults = self.calls.defaults
        if self._blank is None or self._blank[0] is not defaults:
            self._blank = (defaults, StandIn.ofDefaults(defaults))
        kind = self._blank[1]
        ticker = kind.__new__(kind)
        ticker.contract = contract
        return ticker

    def adopt(self, contract, ticker, *, onTicker=None, wanted=None) -> Feed:
        """A feed for an entry that has a ticker but no feed of its own (put in the table by
        hand), its line not asked for yet (`resubscribe` asks)."""
        feed = Feed(contract, True, tickFieldsForContract(contract), ticker=ticker)
        feed.onTicker, feed.line = onTicker, LINE.get()
        if wanted is not None:
            feed.wanted = wanted
        return feed

    def _start(self, feed: Feed) -> None:
        if feed.trader and self.wired and not self._traderRoom():
            # every line of the account is this terminal's and the trader's: asking would only
            # be refused
            if self._awaited(feed):
                self._refuse(feed, capText())
            else:
                self._wait(feed)
                self.notices.say(feedName(feed), "waiting")
        elif feed.trader or not self.wired or self._unaskedRoom():
            self._ask(feed)
        else:
            self._wait(feed)
            self.notices.say(feedName(feed), "unasked")

    def _traderRoom(self) -> bool:
        """Whether a line could be had for the trader: the lines held are not all the trader's
        (a quote the trader did not ask for gives its line away)."""
        unasked = sum(
            1
            for reqId in self._lines
            if (feed := self._requests[reqId].feed) is not None and not feed.trader
        )
        unasked += len(self._queuedUnasked)
        return self.held - unasked < boundSetting(__name__, "MARKET_DATA_LINES")

    @staticmethod
    def _awaited(feed: Feed) -> bool:
        """Whether a caller waits to know the feed started (an `add` under way), and drops and
        says it if it does not. Once answered, what becomes of its line is the lines' to say:
        a line asked again after a new connection is no longer awaited."""
        return feed.started is not None and not feed.started.done()

    def _unqueue(self, feed: Feed) -> None:
        self._queued.discard(feed)
        self._queuedUnasked.discard(feed)

    def _refuse(self, feed: Feed, why: str) -> None:
        self._unqueue(feed)
        feed.state, feed.why = "off", why
        self._settle(feed, False)

    def resubscribe(self, feeds) -> None:
        """After a new connection: each feed's line is asked for again (the gateway ended them
        all with the old connection)."""
        self._waiting.clear()
        self._waitingUnasked.clear()
        with self.lane.batch():
            for feed in feeds:
                if feed.state != "off":
                    feed.reqId = None
                    self._start(feed)

    def _disconnected(self) -> None:
        for reqId in self._lines:
            feed = self._requests[reqId].feed
            if feed is not None and feed.reqId == reqId and feed.state == "asked":
                feed.state, feed.reqId = "new", None  # unanswered: asked again once connected
        self._requests.clear()
        self._byConId.clear()
        self._lines.clear()
        self._ending.clear()
        self.commands.dropped()

    def cancel(self, feed: Feed) -> None:
        """Takes the feed's line off (its entry leaves the table, or gives its line away)."""
        if feed.state in ("asked", "live") and feed.reqId is not None:
            self._end(feed.reqId, f"[{feedName(feed)}] A cancellation")
        self._unqueue(feed)
        feed.state = "off"
        self._settle(feed, False)

    def commandQuote(self, contract, *args, **kwargs):
        """A command's own market data (`ib.reqMktData`: `quote`'s, the order gate's pricing
        quote): `CommandQuotes.ask`."""
        return self.commands.ask(contract, *args, **kwargs)

    def snapshotFor(self, ticker) -> asyncio.Future | None:
        """For a command's quote: the future of the end of the snapshot that serves it for want
        of a line (`CommandQuotes.snapshotFor`)."""
        return self.commands.snapshotFor(ticker)

    def cancelQuote(self, contract) -> bool:
        """A command's cancellation of the market data of `contract` (`ib.cancelMktData`): the
        line it asked for itself (the latest), else the quote table's (`rm`), taken off through
        the lane, so that a hundred of them never hold up an order. True when there was one; a
        table's quote still without a line holds none and is taken off, true too. Else the
        client's own call, which answers false."""
        if not self.wired:
            return self.calls.cancelMktData(contract)
        conId = getattr(contract, "conId", 0)
        if conId and (self.commands.takeUnsent(conId) or self.commands.endSnapshot(contract)):
            return True
        table = None
        # The latest first; those asked without a conId may have been given one since.
        asked = [*self._byConId.get(conId, ()), *self._byConId.get(0, ())] if conId else []
        for reqId in sorted(asked, reverse=True):
            request = self._requests[reqId]
            if reqId not in self._lines or getattr(request.contract, "conId", 0) != conId:
                continue
            if request.feed is None:
                self._end(reqId, f"[{contractName(contract)}] A cancellation")
                return True
            if table is None and request.feed.reqId == reqId:
                table = request.feed
        if table is None and conId:
            unlined = (*self._queued, *self._waiting, *self._waitingUnasked)
            table = next(
                (f for f in unlined if f.state != "off" and f.contract.conId == conId), None
            )
        if table is None:
            return self.calls.cancelMktData(contract)
        self.cancel(table)
        return True

    def _end(self, reqId: int, what: str, *, freed: bool = True) -> None:
        """Takes line `reqId` off: its cancellation goes through the lane ahead of all but the
        running lines' own requests (a line asked after it that needs the line it frees goes
        right behind it), and the line is given at once
        to the quote that has waited longest (`freed`; false: it goes to a request asked again).
        The client library forgets the line at once too, as its own cancelMktData does: it keeps
        one ticker a contract, and a cancellation by contract that went later would take off
        whichever line of that contract was asked for last."""
        if reqId in self._lines:
            self._lines.discard(reqId)
            self._ending.add(reqId)
        ticker = self.calls.tickerOf(reqId)
        if ticker is not None and self.calls.lineOf(ticker) == reqId:
            self.calls.endTicker(ticker)
        self.lane.sendLater(lambda: self.calls.cancelLine(reqId), what, ahead=True)
        if freed:
            asyncio.get_running_loop().call_soon(self._lineFreed)

    def _ask(self, feed: Feed, first: bool = False) -> None:
        """Asks for the feed's line: behind the line being run for a quote the trader did not ask
        for, ahead of what waits with `first` (a line given to the trader's quote). A quote of
        the trader's past this terminal's share takes the line of one the trader did not ask
        for, so that what is typed in another terminal on the account finds a line too."""
        if feed.trader and self.wired and self.held >= self._share():
            self._giveWay()
        behind = self._behindCancellations()
        feed.state = "asked"
        feed.asks += 1
        asked = feed.asks
        self._queued.add(feed)
        if not feed.trader:
            self._queuedUnasked.add(feed)
        future = self.lane.send(
            lambda: self._request(
                feed, lambda: self.calls.reqMktData(feed.contract, feed.generic), asked
            ),
            later=False if first else (None if feed.trader else True),
            line=feed.line,
            ahead=behind is not None,
            behind=behind,
        )
        if future.done():
            self._failed(feed, future)
        else:
            future.add_done_callback(lambda done: self._failed(feed, done))

    def _behindCancellations(self) -> int | None:
        """How many of the cancellations still waiting in the lane a line asked now must follow:
        the gateway counts the lines it has not heard ended, and one of them must end first when
        they fill its count. None when it needs none: it goes ahead of them (`RequestLane`)."""
        if not self.wired or not self._ending:
            return None
        counted = len(self._lines) + len(self._ending) + len(self._queued)
        over = counted - boundSetting(__name__, "MARKET_DATA_LINES") + 1
        return over if over > 0 else None

    def _request(self, feed: Feed, make, asked: int | None = None):
        """Sends a request of the feed's (`make`), noting the request id it goes under; a line
        (`asked`: which of the feed's) that a later one replaced is not sent."""
        if asked is not None and asked != feed.asks:
            return None
        if feed.state == "off" or not feed.wanted():
            feed.state = "off"
            self._unqueue(feed)
            return None
        self._making = feed
        try:
            ticker = make()
        finally:
            self._making = None
            self._unqueue(feed)
        if ticker is not None and ticker is not feed.ticker:
            stood = feed.ticker is not None
            feed.ticker = ticker
            if stood and feed.onTicker is not None:
                feed.onTicker(ticker)
        if feed.state == "asked":
            if not self.wired:
                self._live(feed)  # a broker in this process answers at once
            elif self._awaited(feed):
                self._answerWithin(feed)
        return ticker

    def _failed(self, feed: Feed, done: asyncio.Future) -> None:
        if done.cancelled() or done.exception() is None:
            return
        if isinstance(done.exception(), ConnectionError):
            # The connection ended before its request went (the lane lets nothing wait past
            # it): asked again with the others once the connection is made again (`resubscribe`).
            # A caller waiting on it waits as long as for an answer.
            self._unqueue(feed)
            feed.state, feed.reqId = "new", None
            if self._awaited(feed):
                self._answerWithin(feed)
            return
        if not self._awaited(feed):
            logger.warning(
                "[{}] Its quote could not be asked for: {}", feedName(feed), done.exception()
            )
        self._refuse(feed, f"it could not be asked for ({done.exception()})")

    def _answerWithin(self, feed: Feed) -> None:
        """Ends the feed's line as unanswered unless its latest request is answered within
        `feed.answerWait` seconds. Known by which of the feed's requests it is, not by its id:
        the client library numbers requests afresh on each connection, and the line asked again
        after a reconnection may get the id this one had."""
        loop = asyncio.get_running_loop()
        loop.call_later(feed.answerWait, self._unanswered, feed, feed.asks)

    def _unanswered(self, feed: Feed, asked: int) -> None:
        if feed.asks != asked or feed.state not in ("asked", "new"):
            return
        if feed.state == "new":  # its connection ended before it was answered
            feed.why = (
                "the connection to the gateway ended before it started and was not back within "
                f"{feed.answerWait:g} s"
            )
        else:
            feed.why = f"the gateway did not answer within {feed.answerWait:g} s"
        self.cancel(feed)

    def _live(self, feed: Feed) -> None:
        feed.state = "live"
        self._settle(feed, True)

    @staticmethod
    def _settle(feed: Feed, started: bool) -> None:
        if feed.started is not None and not feed.started.done():
            feed.started.set_result(started)
        if feed.onSettled is not None:
            feed.onSettled(started)

    def _wait(self, feed: Feed) -> None:
        """No line for the feed now: a snapshot stands in, and it waits for one."""
        feed.state = "waiting"
        feed.reqId = None
        (self._waiting if feed.trader else self._waitingUnasked).append(feed)
        self.lane.sendLater(
            lambda: self._request(
                feed, lambda: self.calls.reqMktData(feed.contract, "", True, False, [])
            ),
            lambda: f"[{feedName(feed)}] A snapshot",
            later=None if feed.trader else True,
            line=feed.line,
        )

    # ------------------------------------------------------------------ what the gateway says

    def _asked(self, reqId, contract, genericTickList="", snapshot=False, regulatory=False, *rest):
        feed = self._making
        once = bool(snapshot or regulatory)
        options = list(rest[0]) if rest and rest[0] else []
        conId = getattr(contract, "conId", 0) or 0
        self._requests[reqId] = Request(contract, genericTickList, once, options, feed, conId)
        self._byConId.setdefault(conId, {})[reqId] = None
        if not once:
            self._lines.add(reqId)
            if feed is not None:
                feed.reqId = reqId
            elif self.held > self._share():  # a command's own quote (`quote`'s), past the share
                self._giveWay()

    def _forget(self, reqId) -> None:
        request = self._requests.pop(reqId, None)
        ids = self._byConId.get(request.conId) if request is not None else None
        if ids is not None:
            ids.pop(reqId, None)
            if not ids:
                del self._byConId[request.conId]

    def _answered(self, reqId, *_fields) -> None:
        request = self._requests.get(reqId)
        feed = request.feed if request is not None else None
        if feed is not None and feed.reqId == reqId and feed.state == "asked":
            self._live(feed)

    def _snapshotEnded(self, reqId) -> None:
        request = self._requests.get(reqId)
        if request is not None and request.snapshot:
            self._forget(reqId)
            self.commands.snapshotDone(reqId)

    def _cancelled(self, reqId) -> None:
        self.commands.cancelled(reqId)
        self._forget(reqId)
        self._ending.discard(reqId)  # given away when its cancellation was asked
        if reqId not in self._lines:
            return
        self._lines.discard(reqId)  # a cancellation sent around the lines (the client's own)
        # Once the cancellation has gone (this is heard just before it is sent): the gateway
        # frees the line when it reads it.
        asyncio.get_running_loop().call_soon(self._lineFreed)

    def _error(self, reqId, code, text, contract=None) -> None:
        request = self._requests.get(reqId)
        if request is None or isNotice(code):
            return
        self._forget(reqId)
        self._lines.discard(reqId)
        self._ending.discard(reqId)
        feed = request.feed
        if request.snapshot:
            self.commands.snapshotDone(reqId)
            return
        if feed is not None and feed.reqId != reqId:
            return  # a request of the feed's that a later one replaced
        if code == NO_LINE_LEFT:
            self._noLine(request, text)
        elif feed is not None:
            if not self._awaited(feed):
                logger.warning("[{}] The gateway refused its quote: {}", feedName(feed), text)
            self._refuse(feed, f"the gateway refused it (error {code}: {text})")

    def _noLine(self, request: Request, said: str) -> None:
        """The gateway has no line left for `request`: a quote the trader did not ask for gives
        its line to one the trader did; else a snapshot stands in, or the waiting caller is told."""
        feed = request.feed
        name = contractName(request.contract)
        if (feed is None or feed.trader) and self._giveWay():
            if feed is not None:
                self._ask(feed, first=True)
            else:  # a command's own quote, asked again as it was, once the line is free
                self.lane.sendLater(
                    lambda: self.calls.reqMktData(
                        request.contract, request.generic, False, False, request.options
                    ),
                    f"[{name}] Its quote",
                    later=False,
                    ahead=True,
                )
            return
        if feed is None:
            ticker = self.calls.ticker(request.contract)
            if ticker is not None:
                self.commands.standIn(ticker, name, said)
            else:
                self.notices.say(name, "snapshot", said)
            self.lane.sendLater(
                lambda: self.calls.reqMktData(request.contract, "", True, False, []),
                f"[{name}] A snapshot",
                later=False,
            )
        elif self._awaited(feed):
            self._refuse(feed, capText(f"{said}, error {NO_LINE_LEFT}"))  # its caller says it
        else:
            self._wait(feed)
            self.notices.say(name, "waiting" if feed.trader else "unasked", said)

    def _giveWay(self) -> bool:
        """Takes the line of a quote the trader did not ask for (the latest started), which then
        keeps its last values and waits for a line; false when there is none."""
        for reqId in reversed(list(self._requests)):
            feed = self._requests[reqId].feed
            if reqId not in self._lines or feed is None or feed.trader or feed.reqId != reqId:
                continue
            self._end(reqId, f"[{feedName(feed)}] A cancellation", freed=False)
            feed.reqId = None
            feed.state = "waiting"
            self._waitingUnasked.appendleft(feed)
            return True
        return False

    def _lineFreed(self) -> None:
        """A line freed: the quote that has waited longest gets it, the trader's first; a quote
        the trader did not ask for only within its share."""
        for queue in (self._waiting, self._waitingUnasked):
            while queue:
                feed = queue[0]
                if feed.state != "waiting" or not feed.wanted():
                    queue.popleft()  # taken off the table since
                    continue
                if queue is self._waitingUnasked and not self._unaskedRoom():
                    return
                queue.popleft()
                self._ask(feed, first=feed.trader)
                return

    def refusalSaid(self, reqId: int) -> bool:
        """Whether the refusal of request `reqId` is this client's to say (a line past the cap,
        said once for a burst), not the broker client's log line for each."""
        return reqId in self._requests and reqId in self._lines


class StandIn(Ticker):
    """A blank ticker standing in for the client library's until a quote's request goes out
    (`MarketDataLines._standIn`). Made without the library's set-up of every field: each field
    reads its class's blank value (`ofDefaults`) until it is set, its lists and maps and its
    update event (which nothing sends) made its own when first read."""

    @functools.cached_property
    def updateEvent(self) -> TickerUpdateEvent:
        return TickerUpdateEvent("updateEvent")

    @classmethod
    def ofDefaults(cls, defaults) -> type[StandIn]:
        """The stand-ins of a client whose tickers read `defaults` for a value not there: their
        class holds the fields of a blank ticker of the library's made with them."""
        blank = vars(Ticker(defaults=defaults))
        blank.pop("updateEvent", None)
        fields = {
            name: _OwnEmpty(type(value)) if isinstance(value, (list, dict)) else value
            for name, value in blank.items()
        }
        return type(cls.__name__, (cls,), fields)


class _OwnEmpty:
    """A class's field that gives each instance an empty list or map of its own at first read."""

    def __init__(self, kind: type):
        self.kind, self.name = kind, ""

    def __set_name__(self, owner, name: str) -> None:
        self.name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        value = instance.__dict__[self.name] = self.kind()
        return value
