"""The host's live quote table: rows, keys, quotes started from symbol and spread texts, and
the combination links between entries."""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import itertools
import math
import re
import time
import weakref
from collections import deque

from ib_async import Bag, ComboLeg, Contract
from loguru import logger
from velkor.helpers import boundSetting, secondsSetting, tableChanges

from ..quotes import ITicker
from ..symbols import contractForName, lookupKey, spreadLegs
from .lines import Feed, MarketDataLines, shortList
from .line_marks import MAKING, noteCause
from .pacing import LINE

# Seconds the quote table digests the quotes of a broker batch before the loop gets a turn, and
# the pause before it goes on with what is left: a market step of thousands of quotes is digested
# in slices, and a line typed meanwhile is not held by it. Each slice digests DIGEST_AT_LEAST
# quotes before it looks at the time, and a batch digests that many as it comes, so a batch of a
# few quotes is digested whole at once. Read at each slice. Many contracts entered at once
# (`_enterMany`: a long `add`, the options `positions` lists, a snapshot `bivorant` loads) are
# entered in the same slices.
DIGEST_SLICE = 0.01
DIGEST_PAUSE = 0.001
DIGEST_AT_LEAST = 100

# The quote table's headings: row, quote, bid, ask, price (last trade, or the midpoint when the
# last trade lies outside the book) and its change against the previous session's close.
QUOTE_HEADINGS = ("row", "quote", "bid", "ask", "price", "vs close")
TOOLBAR_QUOTES = 8  # the first rows the toolbar shows
# The instrument types that have no book: their bid and ask never come, and are left blank
# rather than shown as awaited.
NO_BOOK = frozenset({"IND"})
# The commands whose quotes the trader did not ask for: `positions` starts one to value each
# option it lists. They give their market-data lines to what the trader asks (`lines`).
UNASKED_WORDS = frozenset({"positions"})
# Seconds between the lines that say how far a long `add` has got (none for a shorter one).
PROGRESS_EVERY = 2.0
# Seconds a new row's first data is awaited, from its entry, by a command that reports it
# (`quoteFirstData`: `info`): a symbol just entered is reported with the market's data, not as a
# row still empty; past it the row is said to have no data yet. Read at each use.
FIRST_DATA_WAIT = 3.0
# The prices whose first arrival is a row's first data (an index has no book: its last and close).
FIRST_PRICES = ("bid", "ask", "last", "close")


# The rows as the trader was shown them when the line running in this context began (set while
# it runs, `QuoteTable.rowsAsShown`): a ":N" of the line names the row shown then, however many
# rows the line itself has removed or added since.
_SHOWN: contextvars.ContextVar[list[tuple[str, ITicker]] | None] = contextvars.ContextVar(
    "_SHOWN", default=None
)


class RowMark:
    """The table's rows at a moment (`QuoteTable.rowMark`), telling the keys entered since at
    the cost of what changed, not of the table: a key entered goes to the end of the table, after
    every row that stood then and still stands, so the keys entered since are those after the
    last of these (a line at 10,000 quotes compared every key with a set of them all)."""

    __slots__ = ("keys", "entries")

    def __init__(self, keys: list[str], entries: list[ITicker]):
        self.keys, self.entries = keys, entries

    def entered(self, table: dict) -> list[str]:
        """The keys of `table` entered since, in table order, less those that stood at the mark
        (one taken off and entered again keeps its place among the rows that stood)."""
        last = next(
            (
                key
                for key, entry in zip(reversed(self.keys), reversed(self.entries))
                if table.get(key) is entry
            ),
            None,
        )
        after = list(itertools.takewhile(lambda key: key != last, reversed(table)))
        if not after:
            return []
        stood = set(self.keys)
        return [key for key in reversed(after) if key not in stood]


class QuoteTable:
    """The live quote table (`quoteState`) and what reads it.

    `contracts` qualifies what the table starts and names and sizes what it shows; `state` is
    the host its entries answer to (an entry's `state`, whose clock stamps its statistics)."""

    def __init__(self, ib, contracts, state, lines: MarketDataLines):
        self.ib = ib
        self.contracts = contracts
        self.state = state
        self.lines = lines
        self._feeds: dict[ITicker, Feed] = {}  # what feeds each entry
        # the typed line each entry was made under (`line_marks.MAKING`), while it stands
        self.madeUnder: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
        self.quoteState: dict[str, ITicker] = {}
        self.contractIdsToQuoteKeysMappings: dict[int, str] = {}
        # Beside the table: each entry by its broker ticker's identity, and the combinations;
        # `_indexed` is the table as they were last brought in line with it.
        self._tickerEntries: dict[int, ITicker] = {}
        self._combinations: set[ITicker] = set()
        # each contract id of a leg -> the combinations holding it: a new entry finds its own
        # combinations, never walking every one of the table
        self._combinationsByLeg: dict[int, set[ITicker]] = {}
        self._indexed: dict[str, ITicker] = {}
        # The entries whose update waits for a later turn (each once), and that turn.
        self._queue: deque[ITicker] = deque()
        self._queued: set[ITicker] = set()
        self._resuming: asyncio.TimerHandle | None = None
        # The contract each typed symbol last resolved to (positionalQuoteRepopulate; a spread
        # text: its first leg), so that what is asked of a symbol afterwards (its multiplier) is
        # asked of that contract.
        self._resolved: dict[str, Contract] = {}
        # The new entries whose first data has not come yet, by identity (an entry put in the
        # table by hand may be any object), each with the future that it ends.
        self._arrivals: dict[int, _Arrival] = {}

    @property
    def quotesPositional(self) -> list[tuple[str, ITicker]]:
        """The quote rows in display order; row ":N" is the pair at position N. Rows keep the
        order they were added in: a new quote takes the next row, so that adding rows never
        renumbers the rows the trader was shown (a ":N" typed next names the row shown);
        removing a row moves the rows after it up, but not under a line that runs: there the
        rows are those shown when it began (`rowsAsShown`), so that `rm :0 :0` removes one row,
        not also the row that moved up."""
        shown = _SHOWN.get()
        return list(self.quoteState.items()) if shown is None else list(shown)

    def rowsNow(self) -> list[tuple[str, ITicker]]:
        """The rows as the table holds them now, whatever line runs (for `rowsAsShown`)."""
        return list(self.quoteState.items())

    @contextlib.contextmanager
    def rowsAsShown(self, rows: list[tuple[str, ITicker]]):
        """While the block runs (a command line, in the caller's context), its row references
        name `rows`, the table when the line began (`rowsNow`); a line run inside it by word
        (`runoplive`) shares them, a line of its own (`runop`) takes its own."""
        token = _SHOWN.set(rows)
        try:
            yield
        finally:
            _SHOWN.reset(token)

    def rowMark(self) -> RowMark:
        """The quotes the table holds now, for `placeNewRows` to tell the rows added since."""
        return RowMark(list(self.quoteState), list(self.quoteState.values()))

    def placeNewRows(self, mark: RowMark) -> list[str]:
        """The rows added since `mark` (`rowMark`), each as ":N" and its label, once put in order
        among themselves (by instrument type, then key) after the rows that stood before: a line
        that adds several at once (its commands run together) numbers them the same way each
        time, and never moves a row that stood before it."""
        table = self.quoteState
        new = [(key, table[key]) for key in mark.entered(table)]
        if new:  # (one alone too: a row that stood may have been entered again after it)
            new.sort(key=_rowOrder)
            indexed = self._indexed  # kept in the table's order: comparing them stays a pass
            for key, _ in new:  # each moves to the end, in order
                table[key] = table.pop(key)
                if key in indexed:
                    indexed[key] = indexed.pop(key)
        first = len(table) - len(new)
        return [f":{first + n} {self.quoteLabel(key, entry)}" for n, (key, entry) in enumerate(new)]

    def onTickers(self, tickers) -> None:
        """Digests a broker batch: each entry whose ticker moved takes its update and is
        announced. A batch costs its own size, not the table's (a table of thousands of quotes
        takes one update after each quote it starts while it fills), and the loop is never held
        for more than DIGEST_SLICE: what is left of a large batch waits for the next turns,
        queued once however many batches touch it meanwhile, and is digested at its latest."""
        queued = self._queued
        for ticker in tickers:
            entry = self._tickerEntries.get(id(ticker))
            if entry is not None and entry not in queued:
                queued.add(entry)
                self._queue.append(entry)
        if self._queue and self._resuming is None:
            # As it comes, only the first quotes: the rest in slices of their own, apart from
            # the broker client's decoding of the batch.
            self._digest(0.0)

    def _digest(self, seconds: float | None = None) -> None:
        self._resuming = None
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:  # no loop to give a turn to: all of it now
            loop = None
        pause = secondsSetting(__name__, "DIGEST_PAUSE")
        least = boundSetting(__name__, "DIGEST_AT_LEAST")
        if seconds is None:
            seconds = secondsSetting(__name__, "DIGEST_SLICE")
        ends = time.perf_counter() + seconds if loop is not None else math.inf
        queue, queued, announce = self._queue, self._queued, self.state.announcements.entryUpdated
        while queue:
            least -= 1
            entry = queue.popleft()
            queued.discard(entry)
            if self.quoteState.get(entry.name) is entry:
                try:
                    entry.processTicker(entry.ticker)
                except Exception:
                    logger.exception("[{}] The quote's update could not be digested", entry.name)
                else:
                    announce(entry)
                    if id(entry) in self._arrivals and hasFirstData(entry.ticker):
                        self._arrived(entry, True)
            if queue and least <= 0 and time.perf_counter() >= ends:
                # After a pause rather than at the next turn: a typed line's own turns, one after
                # another, go first.
                self._resuming = loop.call_later(pause, self._digest)
                return

    def quoteResolve(self, text: str) -> tuple[str | None, Contract | None]:
        """A row reference (":N") or quote key -> (quote key, contract); (None, None) for a missing
        row, or a row shown when the line began that is gone since (`rm :0 :0`: its second :0)."""
        text = text.strip()
        if text.startswith(":"):
            rows = self.quotesPositional
            row = rowNumber(text[1:])
            if row is None:
                return None, None
            if not 0 <= row < len(rows):
                return None, None
            key, entry = rows[row]
            if key not in self.quoteState:
                return None, None
            return key, entry.contract
        entry = self.quoteState.get(key := quoteKeyOf(text))
        return key, entry.contract if entry else None

    async def positionalQuoteRepopulate(self, sym: str) -> tuple[str | None, Contract | None]:
        """A row reference or symbol -> (quote key, qualified contract); (None, None) when nothing
        matches. The quote stands in the live quote table afterwards (started when missing); a
        command that reads its data awaits it with `quoteFirstData`."""
        if sym.strip().startswith(":"):
            found = self.quoteResolve(sym)
            if found[1] is None:
                noteCause(sym, self.noRow(sym.strip()))
            return found
        if (conId := rowNumber(sym)) is not None:  # a broker contract id (`plonter` -> `rm`)
            contract = Contract(conId=conId)
        else:
            contract = contractForName(sym)
        if not contract:
            await self._learnSpread(sym)
            noteCause(sym, f"{sym.strip()} is no symbol the terminal knows")
            return None, None
        (found,) = await self.contracts.qualify(contract)
        if not found or not (found.conId or isinstance(found, Bag)):
            noteCause(sym, f"{sym.strip()} found no contract")
            return None, None
        self.addQuoteFromContract(found)
        self._resolved[sym] = found
        return lookupKey(found), found

    async def quoteFirstData(self, key: str) -> bool:
        """Waits for the first data of the quote under `key` when it is new, at most what is left
        of FIRST_DATA_WAIT since it was entered, on its arrival; true once it has come (a quote
        that has had it, or none under the key, is answered at once). One still without it then is
        said once, and answered false, as is one whose line was refused or taken off meanwhile."""
        entry = self.quoteState.get(key)
        if entry is None:
            return True
        arrival = self._arrivals.get(id(entry))
        if arrival is None or arrival.entry is not entry:
            return True
        left = secondsSetting(__name__, "FIRST_DATA_WAIT") - (time.monotonic() - arrival.since)
        if left > 0 and not arrival.future.done():
            await asyncio.wait([arrival.future], timeout=left)
        if arrival.future.done():
            return arrival.future.result()
        if not arrival.said:
            arrival.said = True
            logger.warning(
                "[{}] No market data has arrived within {:g} s of asking (FIRST_DATA_WAIT); "
                "its row fills in once it comes",
                entry.name,
                secondsSetting(__name__, "FIRST_DATA_WAIT"),
            )
        return False

    def _awaitFirstData(self, entry: ITicker, feed: Feed) -> None:
        """Notes a new entry as awaiting its first data (none when its ticker came with it)."""
        if hasFirstData(entry.ticker):
            return
        try:
            future = asyncio.get_running_loop().create_future()
        except RuntimeError:  # entered with no loop running: nothing can wait on it
            return
        self._arrivals[id(entry)] = _Arrival(entry, future, time.monotonic())
        # A line refused or taken off before any data brings none: no one waits on it.
        feed.onSettled = lambda started: started or self._arrived(entry, False)

    def _arrived(self, entry: ITicker, came: bool) -> None:
        arrival = self._arrivals.get(id(entry))
        if arrival is None or arrival.entry is not entry:
            return
        del self._arrivals[id(entry)]
        if not arrival.future.done():
            arrival.future.set_result(came)

    async def addQuotes(self, symbols) -> list | None:
        """Starts live quotes for symbol texts; the contracts of those that started, in order
        (None where a symbol failed: unknown, or its line refused or not answered within
        `lines.FIRST_ANSWER_WAIT`, when its row is taken off again and said). A long run says how
        far it has got every PROGRESS_EVERY seconds."""
        wanted = [contractForName(s) or await self.spreadContract(s) for s in symbols]
        for text, contract in zip(symbols, wanted):
            if not contract and spreadLegs(text) is None:  # an unknown spread leg is logged by name
                logger.error("[{}] Not a symbol this terminal knows", text)
        asked = [c for c in wanted if c]
        looked = self.contracts.lookUps
        with _progress(
            lambda: f"Looking up {len(asked)} contracts: {self.contracts.lookUps - looked} answered"
        ):
            qualified = iter(await self.contracts.qualify(*asked))
        started: list = []
        entering: list[tuple[int, str]] = []  # (index in started, text) of each found
        for text, contract in zip(symbols, wanted):
            found = next(qualified) if contract else None
            if found and (found.conId or isinstance(found, Bag)):
                entering.append((len(started), text))
                started.append(found)
            else:
                if contract:
                    logger.error("[{}] Could not find a contract", text)
                started.append(None)
        entered = await self._enterMany([started[index] for index, _ in entering], wait=True)
        waits: list[tuple[int, str, ITicker, Feed]] = [
            (index, text, entry, feed)
            for (index, text), (entry, feed) in zip(entering, entered)
            if feed is not None
        ]
        if waits:
            futures = [feed.started for *_, feed in waits]
            with _progress(
                lambda: (
                    f"Starting {len(futures)} quotes: "
                    f"{sum(f.done() and f.result() for f in futures)} started, "
                    f"{sum(f.done() and not f.result() for f in futures)} refused"
                )
            ):
                await asyncio.gather(*futures)
        refused: dict[str, list[str]] = {}
        dropped: list[ITicker] = []
        for index, text, entry, feed in waits:
            if not feed.started.result():
                dropped.append(entry)
                started[index] = None
                refused.setdefault(feed.why or "it did not start", []).append(text)
                noteCause(text, f"{text} started no quote: {feed.why or 'it did not start'}")
        self._drop(dropped)
        for why, texts in refused.items():
            logger.warning(
                "No quote started for {} ({} in all): {}", shortList(texts), len(texts), why
            )
        return started if any(started) else None

    async def spreadContract(self, text: str) -> Bag | None:
        """The combination a spread text names ("BUY 1 <option> SELL 1 <option>"), its legs
        qualified; None when the text is no spread or a leg is unknown (logged)."""
        legs = spreadLegs(text)
        if not legs:
            return None
        found = await self.contracts.qualify(*[contract for _, _, contract in legs])
        if not all(f.conId for f in found):
            missing = [lookupKey(c) for (_, _, c), f in zip(legs, found) if not f.conId]
            logger.error("[{}] Unknown spread legs: {}", text, ", ".join(missing))
            return None
        first = found[0]
        exchange = "SMART" if all(f.secType != "FOP" for f in found) else first.exchange
        return Bag(
            symbol=first.symbol,
            exchange=exchange,
            currency=first.currency or "USD",
            comboLegs=[
                ComboLeg(conId=f.conId, ratio=ratio, action=action, exchange=exchange)
                for (action, ratio, _), f in zip(legs, found)
            ],
        )

    def addQuoteFromContract(self, contract: Contract) -> ITicker:
        """Enters a contract in the quote table under its quote key and starts its live quote
        (its market-data line, `lines`)."""
        entry, _ = self._enter(contract)
        return entry

    async def addQuotesFromContracts(self, contracts) -> None:
        """Enters many contracts as `addQuoteFromContract` does, at once (`_enterMany`)."""
        await self._enterMany(list(contracts))

    async def _enterMany(
        self, contracts: list[Contract], wait: bool = False
    ) -> list[tuple[ITicker, Feed | None]]:
        """Enters many contracts as `_enter` does, in order, each answered as `_enter` answers:
        in slices of DIGEST_SLICE seconds (at least DIGEST_AT_LEAST contracts each) with a
        DIGEST_PAUSE between them, so that thousands of quotes (the options `positions` lists,
        a long `add`, a snapshot of the last session) do not hold the loop while they start;
        the requests of each slice are handed to the lane together (`RequestLane.batch`), in
        the order entered, and are the line's requests still."""
        entered: list[tuple[ITicker, Feed | None]] = []
        count, lane = len(contracts), self.lines.lane
        while len(entered) < count:
            ends = time.perf_counter() + (secondsSetting(__name__, "DIGEST_SLICE") or 0.0)
            least = boundSetting(__name__, "DIGEST_AT_LEAST") or 0
            with lane.batch():
                while len(entered) < count and (least > 0 or time.perf_counter() < ends):
                    entered.append(self._enter(contracts[len(entered)], wait))
                    least -= 1
            if len(entered) < count:
                await asyncio.sleep(secondsSetting(__name__, "DIGEST_PAUSE") or 0.0)
        return entered

    def _enter(self, contract: Contract, wait: bool = False) -> tuple[ITicker, Feed | None]:
        """The table's entry for a contract, entered with its feed when it is new (the feed is
        None for an entry that stood there already). `wait`: the caller awaits the feed's
        `started`."""
        key = lookupKey(contract)
        entry = self.quoteState.get(key)
        if entry is not None:
            return entry, None
        line = LINE.get()
        trader = line is None or line.word not in UNASKED_WORDS
        holder: list[ITicker] = []
        feed = self.lines.open(
            contract,
            trader,
            wait=wait,
            onTicker=lambda ticker: self._retick(holder[0], ticker),
            wanted=lambda: not holder or self.quoteState.get(key) is holder[0],
        )
        entry = self.quoteState[key] = ITicker(feed.ticker, self.state, key)
        making = MAKING.get()
        if making is not None:
            self.madeUnder[entry] = making
        holder.append(entry)
        self._feeds[entry] = feed
        self._index(key, entry)
        self._awaitFirstData(entry, feed)
        if contract.conId:
            self.contracts.conIdCache.setdefault(contract.conId, contract)
        self._linkEntry(entry)
        return entry, feed

    def _retick(self, entry: ITicker, ticker) -> None:
        """The broker client's ticker for an entry replaces the one that stood in for it."""
        if self._tickerEntries.get(id(entry.ticker)) is entry:
            del self._tickerEntries[id(entry.ticker)]
        entry.ticker = ticker
        if self.quoteState.get(entry.name) is entry:
            self._tickerEntries[id(ticker)] = entry
            self.onTickers([ticker])

    def takeOff(self, keys: list[str]) -> None:
        """Takes the rows under `keys` off the table, their quotes' lines ended (the rows a line
        that failed had entered)."""
        self._drop([self.quoteState[key] for key in keys if key in self.quoteState])

    def _drop(self, entries: list[ITicker]) -> None:
        """Takes entries whose quotes did not start off the table again, the table's indexes
        brought in line once for them all (an add past the lines' cap drops hundreds)."""
        gone = False
        for entry in entries:
            feed = self._feeds.pop(entry, None)
            if feed is not None:
                self.lines.cancel(feed)
            if self.quoteState.get(entry.name) is entry:
                del self.quoteState[entry.name]
                gone = True
        if gone:
            self.complyITickersSharedState()

    def _index(self, key: str, entry: ITicker) -> None:
        self._indexed[key] = entry
        self._tickerEntries[id(entry.ticker)] = entry
        if entry.contract.conId:
            self.contractIdsToQuoteKeysMappings[entry.contract.conId] = key
        if isinstance(entry.contract, Bag):
            self._combinations.add(entry)
            for leg in entry.contract.comboLegs:
                self._combinationsByLeg.setdefault(leg.conId, set()).add(entry)

    def _forgetCombination(self, bag: ITicker) -> None:
        self._combinations.discard(bag)
        for leg in getattr(bag.contract, "comboLegs", ()):
            holding = self._combinationsByLeg.get(leg.conId)
            if holding is not None:
                holding.discard(bag)
                if not holding:
                    del self._combinationsByLeg[leg.conId]

    def resubscribeQuotes(self) -> None:
        """After a new connection: every quote's line is asked for again (the gateway ended its
        subscriptions with the old connection); an entry put in the table by hand is fed from
        then on like the others."""
        feeds = []
        for key, entry in self.quoteState.items():
            feed = self._feeds.get(entry)
            if feed is None:
                feed = self._feeds[entry] = self.lines.adopt(
                    entry.contract,
                    entry.ticker,
                    onTicker=lambda ticker, entry=entry: self._retick(entry, ticker),
                    wanted=lambda key=key, entry=entry: self.quoteState.get(key) is entry,
                )
            feeds.append(feed)
        self.lines.resubscribe(feeds)

    def _linkEntry(self, entry: ITicker) -> None:
        """Links one new entry with its legs (a combination) or with the combinations it is a
        leg of: the work of that entry alone, so that filling a table stays linear."""
        if isinstance(entry.contract, Bag):
            self._linkLegs(entry)
            return
        for bag in list(self._combinationsByLeg.get(entry.contract.conId, ())):
            if self.quoteState.get(bag.name) is not bag:
                self._forgetCombination(bag)  # removed from the table since
            else:
                self._linkLegs(bag)

    def _linkLegs(self, bag: ITicker) -> None:
        for _, old in bag.legs:
            if old is not None:
                old.bags.discard(bag)
        bag.legs.clear()
        for leg in bag.contract.comboLegs:
            legEntry = self.quoteState.get(self.contractIdsToQuoteKeysMappings.get(leg.conId))
            bag.legs.append((leg.ratio, legEntry))
            if legEntry is not None:
                legEntry.bags.add(bag)

    def complyITickersSharedState(self) -> None:
        """Brings the id-to-key map, the combo links and the ticker index in line with the quote
        table (after entries were taken out of it, or put in it by hand). It costs what changed
        and a native pass over the table beside what was indexed, in order (a line that takes
        one quote off a table of 10,000 rebuilt all of it)."""
        table, indexed = self.quoteState, self._indexed
        gone, entered, replaced = tableChanges(indexed, table)
        if not (gone or entered or replaced):
            return
        left = [(key, indexed[key]) for key in gone]
        came = [(key, table[key]) for key in entered]
        for key, entry in left:
            self._unindex(key, entry)
        for key, entry in came:
            self._index(key, entry)
        for key in replaced:  # an entry replaced under its own key
            old, new = indexed[key], table[key]
            self._unindex(key, old)
            self._index(key, new)
            left.append((key, old))
            came.append((key, new))
        if replaced:  # each went to the end of what was indexed: in the table's order again
            self._indexed = dict(table)
        # The links, again for every combination when one of them or a leg of one left or came.
        legs = self._combinationsByLeg
        touched = [entry for _, entry in (*left, *came)]
        if any(isinstance(e.contract, Bag) or e.contract.conId in legs for e in touched):
            for _, entry in left:
                for _, leg in entry.legs:
                    if leg is not None:
                        leg.bags.discard(entry)
                entry.bags.clear()
                entry.legs.clear()
            for bag in self._combinations:
                self._linkLegs(bag)

    def _unindex(self, key: str, entry: ITicker) -> None:
        del self._indexed[key]
        self._arrived(entry, False)
        self._feeds.pop(entry, None)
        if self._tickerEntries.get(id(entry.ticker)) is entry:
            del self._tickerEntries[id(entry.ticker)]
        conId = entry.contract.conId
        if conId and self.contractIdsToQuoteKeysMappings.get(conId) == key:
            del self.contractIdsToQuoteKeysMappings[conId]
        self._forgetCombination(entry)

    def quoteExists(self, contract: Contract) -> bool:
        return lookupKey(contract) in self.quoteState

    def currentQuote(self, key: str, show: bool = True) -> tuple[float | None, float | None]:
        """(bid, ask) of a quote key; None for a side the quote lacks."""
        entry = self.quoteState.get(key)
        if entry is None:
            return None, None
        bid, ask = entry.ticker.bid, entry.ticker.ask
        bid, ask = (None if v != v else v for v in (bid, ask))
        if show:
            logger.info("[{}] bid {} ask {}", key, bid, ask)
        return bid, ask

    def scanStringReplacePositionsWithSymbols(self, text: str) -> str:
        """Replaces row references (":N") in a text with the quote keys of those rows."""
        rows = self.quotesPositional

        def key(match):
            row = rowNumber(match.group(1))
            return rows[row][0] if row is not None and row < len(rows) else match.group(0)

        return _ROW_REFERENCE.sub(key, text)

    def noRow(self, ref: str) -> str:
        """That a row reference names no row, and the rows the table has."""
        rows = len(self.quotesPositional)
        held = f"rows :0 to :{rows - 1}" if rows > 1 else ("row :0" if rows else "no rows")
        return f"no row {ref} in the quote table (it has {held})"

    def missingRows(self, text: str) -> list[str]:
        """The row references (":N") of a text that name no row of the table, and the words
        typed as one that are none (":abc", ":1x")."""
        rows = len(self.quotesPositional)
        return [
            found[0]
            for found in _ROW_WORD.finditer(text)
            if (row := rowNumber(found[1])) is None or row >= rows
        ]

    def quoteTable(self, width: int | None = None) -> str:
        """The quote table under its headings: the row reference (":N"), the quote (a spread named
        by its legs' symbols; its key stays what `rm` and saved groups use), bid, ask, the price
        (the last trade when it lies between bid and ask, else the midpoint) and the price's
        change against the previous close. A value that has not arrived shows as "-"; one the
        instrument never has (an index's bid and ask) is blank. At `width` columns a quote too
        long for the row (a spread's legs) breaks inside its own column."""
        rows = []
        for row, (key, entry) in enumerate(self.quoteState.items()):  # as it stands now
            t = entry.ticker
            digits = self.contracts.decimals(entry.contract)
            last = t.marketPrice()
            change = (  # against the close's size: a credit spread's price is below zero
                f"{(last - t.close) / abs(t.close) * 100:.2f}%"
                if t.close and t.close == t.close and last == last
                else "-"
            )
            shown = self.quoteLabel(key, entry)
            bid, ask = priceCell(t.bid, digits), priceCell(t.ask, digits)
            if entry.contract.secType in NO_BOOK:
                bid = ask = ""
            rows.append([f":{row}", shown, bid, ask, priceCell(last, digits), change])
        if not rows:
            return ""
        rows.insert(0, list(QUOTE_HEADINGS))
        return quoteColumns(rows, width)

    def quoteLabel(self, key: str, entry: ITicker) -> str:
        """What the quote table and the toolbar call a quote: its key, or for a spread its legs'
        symbols (the key, of leg ids, stays what `rm` and saved groups use)."""
        return (
            self.contracts.nameForContract(entry.contract)
            if isinstance(entry.contract, Bag)
            else key
        )

    def contractName(self, conId) -> str | None:
        """What the quote table calls the contract of a broker contract id (an option by its OCC
        symbol, a future by its local symbol), quoted or not; None for one the host has not
        qualified."""
        contract = self.contracts.conIdCache.get(conId)
        if contract is None:
            return None
        key = lookupKey(contract)
        entry = self.quoteState.get(key)
        return self.quoteLabel(key, entry) if entry is not None else key

    def toolbarCells(self) -> list[str]:
        """The toolbar's quotes: the first rows, each its label and price."""
        cells = []
        for key, entry in itertools.islice(self.quoteState.items(), TOOLBAR_QUOTES):
            cells.append(
                f"{self.quoteLabel(key, entry)} "
                f"{priceCell(entry.ticker.marketPrice(), self.contracts.decimals(entry.contract))}"
            )
        return cells

    def multiplierForSymbol(self, symbol: str) -> float | None:
        """The multiplier of the instrument that a typed symbol (or row reference) names, read
        from its qualified contract in the quote table; None while it stands there unknown."""
        _, contract = self.quoteResolve(symbol)
        if contract is None:
            contract = self._resolved.get(symbol)
        if contract is None and not symbol.strip().startswith(":"):
            named = contractForName(symbol) or self._firstLeg(symbol)
            entry = self.quoteState.get(lookupKey(named)) if named else None
            contract = entry.contract if entry else None
        if isinstance(contract, Bag) and contract.comboLegs:
            contract = self.contracts.conIdCache.get(contract.comboLegs[0].conId)
        return None if contract is None else self.contracts.multiplier(contract)

    async def _learnSpread(self, sym: str) -> None:
        """A spread text names no one contract, and the resolver answers none for it; its first
        leg is qualified and kept for the text, so that what is asked of the text afterwards (its
        multiplier) is asked of a leg the host knows, quoted or not."""
        leg = self._firstLeg(sym)
        if leg is None:
            return
        (found,) = await self.contracts.qualify(leg)
        if found and found.conId:
            self._resolved[sym] = found

    @staticmethod
    def _firstLeg(text: str) -> Contract | None:
        """The first leg of a spread text, in the quote table's form ("BUY 1 X SELL 1 Y") or in
        `buy`'s ("X -2*Y", every word a leg): a spread's multiplier is its legs'."""
        legs = spreadLegs(text)
        if legs:
            return legs[0][2]
        words = text.strip().strip('"').split()
        if len(words) < 2:
            return None
        named = [contractForName(word.lstrip("+-").split("*")[-1]) for word in words]
        return named[0] if all(named) else None


class _Arrival:
    """A new entry's wait for its first data: the entry, the future its first data (true) or its
    end (false) settles, when it was entered (monotonic seconds), whether its lateness was said."""

    __slots__ = ("entry", "future", "since", "said")

    def __init__(self, entry: ITicker, future: asyncio.Future, since: float):
        self.entry, self.future, self.since, self.said = entry, future, since, False


def hasFirstData(ticker) -> bool:
    """Whether a broker ticker holds any price yet (NaN, or a 0 the gateway sends for none,
    has not arrived)."""
    return any(
        (value := getattr(ticker, name, None)) is not None and value == value and value != 0
        for name in FIRST_PRICES
    )


# The order of the rows one line adds, among themselves: by instrument type, then by key.
TYPE_ORDER = {"IND": 0, "STK": 1, "FUT": 2, "CONTFUT": 2, "OPT": 3, "FOP": 3, "BAG": 4}


@contextlib.contextmanager
def _progress(say):
    """Says `say()` every PROGRESS_EVERY seconds while the block runs (nothing when it ends
    sooner)."""
    progress = _Progress(say)
    try:
        yield
    finally:
        progress.cancel()


class _Progress:
    """The timer of `_progress`. It holds its timer and the timer its method only until it is
    cancelled (a cancelled timer lets go of its callback): what it leaves is freed at once, not
    a cycle for the collector (a function that named itself to call again was one, with the
    line's context, after every `add`)."""

    __slots__ = ("say", "timer")

    def __init__(self, say):
        self.say = say
        self.timer = None
        self._later()

    def _later(self) -> None:
        every = secondsSetting(__name__, "PROGRESS_EVERY") or 0.0
        self.timer = asyncio.get_running_loop().call_later(every, self._tell)

    def _tell(self) -> None:
        logger.info("{}", self.say())
        self._later()

    def cancel(self) -> None:
        self.timer.cancel()


# A row reference (":N") in a typed text, not part of a word or a time ("10:30").
def rowNumber(text: str) -> int | None:
    """A row's number (or a contract id) as typed: ASCII digits alone, so that ":-0", ":+1",
    ":1_0" and digits of other scripts name no row, and no more than a count holds; None for
    anything else."""
    # Said without a refusal: every symbol an order line types is asked this first.
    if not (text.isascii() and text.isdigit()):
        return None
    digits = text.lstrip("0") or "0"  # however many zeros lead, never past the interpreter's bound
    return int(digits) if len(digits) <= _COUNT_DIGITS and int(digits) <= _LARGEST_COUNT else None


_LARGEST_COUNT = 2**63 - 1  # the largest count a typed number is (typedNumber's)
_COUNT_DIGITS = len(str(_LARGEST_COUNT))


_ROW_REFERENCE = re.compile(r"(?<![\w:]):([0-9]+)\b")
# A word typed where a row reference goes: a colon and letters or digits, or a signed number.
_ROW_WORD = re.compile(r"(?<![\w:]):(-?\w+)\b")


def _rowOrder(row: tuple[str, ITicker]) -> tuple[int, str]:
    key, entry = row
    return TYPE_ORDER.get(entry.contract.secType, 9), key


def quoteKeyOf(text: str) -> str:
    """The quote key a typed text looks up: an option in OCC form under the key the product files
    it by (blanks after the root dropped), any other text upper-cased."""
    named = contractForName(text)
    return lookupKey(named) if named and named.secType == "OPT" else text.upper()


# The quote column keeps at least this many columns however narrow the terminal.
QUOTE_MIN_WIDTH = 12
# A spread's leg in its name: its signed ratio and its symbol ("+1 AAPL260116C00240000").
_LEG = re.compile(r"[+-]\d+ \S+|\S+")


def quoteColumns(rows: list[list[str]], width: int | None) -> str:
    """The quote table's rows in columns two apart (row and quote on the left, the numbers on
    the right). When a row is wider than `width`, the quote column takes what the others leave
    (at least QUOTE_MIN_WIDTH): a quote breaks inside it between a spread's legs, and a symbol
    still too long goes on over the column's next lines, every character kept; every other
    column keeps its line."""
    widths = [max(len(cells[i]) for cells in rows) for i in range(len(rows[0]))]
    if width:
        others = sum(widths) - widths[1] + 2 * (len(widths) - 1)
        widths[1] = min(widths[1], max(width - others, QUOTE_MIN_WIDTH))
    lines = []
    for cells in rows:
        quote = _quoteLines(cells[1], widths[1])
        for number, part in enumerate(quote):
            shown = cells if number == 0 else [""] * len(cells)
            lines.append(
                "  ".join(
                    (part if i == 1 else cell).ljust(w) if i < 2 else cell.rjust(w)
                    for i, (cell, w) in enumerate(zip(shown, widths))
                ).rstrip()
            )
    return "\n".join(lines)


def _quoteLines(quote: str, width: int) -> list[str]:
    """A quote's text in a column `width` wide: whole legs on each line, a leg longer than the
    column broken over lines (an option's symbol before its right and strike, which tell one
    row from the next, so they are never cut off)."""
    if len(quote) <= width:
        return [quote]
    lines: list[str] = []
    joinable = False  # whether the last line holds whole legs, which the next may join
    for leg in _LEG.findall(quote):
        if len(leg) > width:
            lines.extend(_brokenLeg(leg, width))
            joinable = False
        elif joinable and len(lines[-1]) + 1 + len(leg) <= width:
            lines[-1] += " " + leg
        else:
            lines.append(leg)
            joinable = True
    return lines


# An option's symbol ends in its right and its strike ("C00590000").
_RIGHT_AND_STRIKE = re.compile(r"[CP]\d{8}$")


def _brokenLeg(leg: str, width: int) -> list[str]:
    """A leg longer than `width` on lines of at most `width`: an option's symbol broken before
    its right and strike when both parts fit, else at the width."""
    tail = _RIGHT_AND_STRIKE.search(leg)
    if tail and tail.start() <= width and len(tail[0]) <= width:
        return [leg[: tail.start()], tail[0]]
    return [leg[start : start + width] for start in range(0, len(leg), width)]


def priceCell(value, digits: int) -> str:
    """A price as the quote table and the toolbar show it; "-" for one not arrived."""
    return "-" if value is None or value != value else f"{value:,.{digits}f}"
