"""The terminal's host: the state object that every command reaches as `state`.

`VUZADevovidEdi` keeps the broker session (`ib`: the simulated broker by default, or a
real `ib_async.IB` connected with `--ibkr HOST:PORT`), the live quote table, the account
state, background tasks, session settings and the key-value cache, and runs command
lines through the command set's `Dispatch`. `python -m velkor.cli` is the terminal.
"""

from __future__ import annotations

import asyncio
import calendar
import copy
import functools
import math
import os
import re
import time
from datetime import date, datetime, timedelta
from fnmatch import fnmatch
from pathlib import Path

from ib_async import Bag, ComboLeg, Contract, FuturesOption, Option
from loguru import logger

from halvix.mirrolet import Mirrolets

from .quotes import ITicker
from .services import OrderLang, OrderMgr, PredicateStore, paperLog
from .simbroker import SimBroker, SimClock
from .symbols import contractForName, lookupKey, nameForContract, spreadLegs

__all__ = ["VUZADevovidEdi", "CommandSetMissing", "SimBroker", "SimClock", "dataDirectory"]

TYPE_ORDER = {"IND": 0, "STK": 1, "FUT": 2, "CONTFUT": 2, "OPT": 3, "FOP": 3, "BAG": 4}
TICK_FIELDS = {
    "STK": "100,101,104,105,106,165,221,225,233,236,293,294,295,318,411,595",
    "OPT": "100,101,104,105,106,165,221,225,233,293,294,295,318",
    "FUT": "100,101,104,105,106,165,221,225,233,293,294,295,318,588",
    "IND": "104,106,165,221,233,293,294,295,318",
}


class CommandSetMissing(RuntimeError):
    """The command set (`velkor.cmds.dispatch` and its commands) is not built yet."""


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


class VUZADevovidEdi:
    """The host application object behind every command's `state`."""

    def __init__(self, ib, *, dataDir: Path | str | None = None, clientId: int | None = None, accountId: str | None = None):
        self.ib = ib
        self.exiting = False
        self.clientId = clientId if clientId is not None else getattr(ib.client, "clientId", 0)
        self.accountId = accountId or ""
        self.dataDir = Path(dataDir) if dataDir else dataDirectory()
        self._cache = None
        self._dispatch = None
        self._calc = None
        self.quoteState: dict[str, ITicker] = {}
        self.contractIdsToQuoteKeysMappings: dict[int, str] = {}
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
        self.paperLog = paperLog()
        self.speak = speechClient()
        self.answers: list = []  # prepared answers for `qask` (tests and scripts)
        self._wireEvents()

    # ------------------------------------------------------------------ construction

    @classmethod
    def simulated(cls, seed: int = 7, clock: SimClock | None = None, *, dataDir=None, cash: float = 100_000.0,
                  clientId: int = 1, connect: bool = True) -> "VUZADevovidEdi":
        """A host on the simulated broker (connected unless `connect` is false)."""
        broker = SimBroker(seed, clock, cash=cash, clientId=clientId)
        host = cls(broker, dataDir=dataDir, clientId=clientId, accountId=broker.account)
        if connect:
            broker.connect(clientId=clientId)  # the host loads the account on the connected event
        return host

    @classmethod
    async def gateway(cls, address: str, port: int, clientId: int = 1, *, dataDir=None) -> "VUZADevovidEdi":
        """A host on a real broker gateway (`--ibkr HOST:PORT`)."""
        from ib_async import IB

        ib = IB()
        await ib.connectAsync(address, port, clientId=clientId)
        host = cls(ib, dataDir=dataDir, clientId=clientId)
        host.onConnected()
        return host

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
        for value in self.ib.accountSummary():
            self._onSummaryValue(value)
        for position in self.ib.positions():
            self._onPosition(position)
        if self.accountId:
            self._onPnL(self.ib.reqPnL(self.accountId))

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

    def commissionHandler(self, trade, fill, report) -> None:
        """Books each commission report against the order manager's groups and logs the fill.
        Without a report argument the fill's own report is booked."""
        if report is None:
            report = fill.commissionReport
        self.ordermgr.recordCommission(trade, fill, report)
        logger.info(
            "[{}] {} {:g} @ {} (commission {:.2f}{})",
            nameForContract(fill.contract), fill.execution.side, fill.execution.shares, fill.execution.price,
            report.commission, f", realized {report.realizedPNL:,.2f}" if report.realizedPNL else "",
        )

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
    def opstate(self) -> "VUZADevovidEdi":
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

    # ------------------------------------------------------------------ quote table

    @property
    def quotesPositional(self) -> list[tuple[str, ITicker]]:
        """The quote rows in display order; row ":N" is the pair at position N."""
        return sorted(self.quoteState.items(), key=lambda kv: (TYPE_ORDER.get(kv[1].contract.secType, 9), kv[0]))

    def _onTickers(self, tickers) -> None:
        for entry in self.quoteState.values():
            if entry.ticker in tickers:
                entry.processTicker(entry.ticker)

    def quoteResolve(self, text: str) -> tuple[str | None, Contract | None]:
        """A row reference (":N") or quote key -> (quote key, contract); (None, None) for a missing row."""
        text = text.strip()
        if text.startswith(":"):
            rows = self.quotesPositional
            try:
                row = int(text[1:])
            except ValueError:
                return None, None
            if not 0 <= row < len(rows):
                return None, None
            key, entry = rows[row]
            return key, entry.contract
        key = text.upper().replace(" ", "") if re.fullmatch(r"[A-Za-z]{1,6}\s+\d{6}[CPcp]\d{8}", text) else text.upper()
        entry = self.quoteState.get(key)
        return key, entry.contract if entry else None

    async def positionalQuoteRepopulate(
        self, sym: str, exchange: str = "SMART", *, live: bool = False
    ) -> tuple[str | None, Contract | None]:
        """A row reference or symbol -> (quote key, qualified contract); (None, None) when nothing
        matches. With `live` the quote stands in the live quote table afterwards (added when missing)."""
        if sym.strip().startswith(":"):
            return self.quoteResolve(sym)
        if sym.strip().isdecimal():  # a broker contract id, as `plonter` hands them to `rm`
            contract = Contract(conId=int(sym.strip()))
        else:
            contract = contractForName(sym)
        if not contract:
            return None, None
        (found,) = await self.qualify(contract)
        if not found or not (found.conId or isinstance(found, Bag)):
            return None, None
        if live:
            self.addQuoteFromContract(found)
        return lookupKey(found), found

    async def addQuotes(self, symbols) -> list | None:
        """Starts live quotes for symbol texts; the contracts started (None where a symbol failed)."""
        wanted = [contractForName(s) or await self.spreadContract(s) for s in symbols]
        for text, contract in zip(symbols, wanted):
            if not contract and spreadLegs(text) is None:  # an unknown spread leg is logged by name
                logger.error("[{}] Not a symbol this terminal knows", text)
        qualified = iter(await self.qualify(*[c for c in wanted if c]))
        started = []
        for text, contract in zip(symbols, wanted):
            found = next(qualified) if contract else None
            if found and (found.conId or isinstance(found, Bag)):
                self.addQuoteFromContract(found)
                started.append(found)
            else:
                if contract:
                    logger.error("[{}] Could not find a contract", text)
                started.append(None)
        return started if any(started) else None

    async def spreadContract(self, text: str) -> Bag | None:
        """The combination a spread text names ("BUY 1 <option> SELL 1 <option>"), its legs
        qualified; None when the text is no spread or a leg is unknown (logged)."""
        legs = spreadLegs(text)
        if not legs:
            return None
        found = await self.qualify(*[contract for _, _, contract in legs])
        if not all(found):
            missing = [lookupKey(c) for (_, _, c), f in zip(legs, found) if not f]
            logger.error("[{}] Unknown spread legs: {}", text, ", ".join(missing))
            return None
        first = found[0]
        exchange = "SMART" if all(f.secType != "FOP" for f in found) else first.exchange
        return Bag(
            symbol=first.symbol, exchange=exchange, currency=first.currency or "USD",
            comboLegs=[ComboLeg(conId=f.conId, ratio=ratio, action=action, exchange=exchange)
                       for (action, ratio, _), f in zip(legs, found)],
        )

    def addQuoteFromContract(self, contract: Contract) -> ITicker:
        """Enters a contract in the quote table under its quote key and starts its live quote."""
        key = lookupKey(contract)
        entry = self.quoteState.get(key)
        if entry is not None:
            return entry
        ticker = self.ib.reqMktData(contract, self._tickFields(contract))
        entry = self.quoteState[key] = ITicker(ticker, self, key)
        if contract.conId:
            self.contractIdsToQuoteKeysMappings[contract.conId] = key
            self.conIdCache.setdefault(contract.conId, contract)
        self.complyITickersSharedState()
        return entry

    @staticmethod
    def _tickFields(contract: Contract) -> str:
        try:
            from velkor.helpers import tickFieldsForContract

            return tickFieldsForContract(contract)
        except ImportError:
            return TICK_FIELDS.get(contract.secType, TICK_FIELDS["OPT"])

    def complyITickersSharedState(self) -> None:
        """Brings the id-to-key map and the combo links in line with the quote table."""
        self.contractIdsToQuoteKeysMappings = {e.contract.conId: k for k, e in self.quoteState.items() if e.contract.conId}
        for entry in self.quoteState.values():
            entry.bags.clear()
            entry.legs.clear()
        for entry in self.quoteState.values():
            if isinstance(entry.contract, Bag):
                for leg in entry.contract.comboLegs:
                    legEntry = self.quoteState.get(self.contractIdsToQuoteKeysMappings.get(leg.conId))
                    entry.legs.append((leg.ratio, legEntry))
                    if legEntry is not None:
                        legEntry.bags.add(entry)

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

    # ------------------------------------------------------------------ contracts

    async def qualify(self, *contracts: Contract, overwrite: bool = False) -> list:
        """Qualified contracts in input order (None where one does not resolve); cached by id."""
        result: list = [None] * len(contracts)
        todo = []
        for i, contract in enumerate(contracts):
            if contract is None:
                continue
            if isinstance(contract, Bag):
                result[i] = contract if await self._qualifyLegs(contract) else None
            elif contract.conId and contract.conId in self.conIdCache and not overwrite:
                result[i] = self.conIdCache[contract.conId]
            else:
                todo.append(i)
        answers = await self.ib.qualifyContractsAsync(*[contracts[i] for i in todo]) if todo else []
        for i, found in zip(todo, answers):
            if found is None or isinstance(found, list) or not found.conId:
                continue
            if type(found) is not type(Contract.create(secType=found.secType)):
                found = Contract.recreate(found)
            self.conIdCache[found.conId] = found
            result[i] = found
            if found.conId not in self.detailsCache:
                details = await self.ib.reqContractDetailsAsync(found)
                if len(details) == 1:
                    self.detailsCache[found.conId] = details[0]
        return result

    async def _qualifyLegs(self, bag: Bag) -> bool:
        legs = [Contract(conId=leg.conId) for leg in bag.comboLegs]
        return bool(legs) and all(await self.qualify(*legs))

    def decimals(self, contract: Contract) -> int:
        """Price digits to show for a contract: those of its minimum tick, at least two."""
        details = self.detailsCache.get(contract.conId)
        tick = details.minTick if details else 0.01
        if not tick or tick != tick:
            return 2
        return max(2, -int(math.floor(math.log10(tick) + 1e-9)) if tick < 1 else 0)

    def multiplier(self, contract: Contract) -> float:
        try:
            return float(contract.multiplier or 1)
        except ValueError:
            return 1.0

    def nameForContract(self, contract: Contract) -> str:
        if isinstance(contract, Bag):
            parts = []
            for leg in contract.comboLegs:
                legContract = self.conIdCache.get(leg.conId)
                name = nameForContract(legContract) if legContract else str(leg.conId)
                parts.append(f"{'+' if leg.action.upper() == 'BUY' else '-'}{leg.ratio} {name}")
            return " ".join(parts)
        return nameForContract(contract)

    def tradingDays(self, count: int = 40) -> list[date]:
        """The next `count` trading days from today (weekends skipped)."""
        days, day = [], self._now().date()
        while len(days) < count:
            if day.weekday() < 5:
                days.append(day)
            day += timedelta(days=1)
        return days

    async def fetchContractExpirations(self, contract: Contract, fetchDates=None) -> dict[str, list[float]]:
        """The option expirations (YYYYMMDD, soonest first) of an underlying in the months
        `fetchDates` (YYYYMM texts), each with its strikes in ascending order, from the broker's
        contract details. `contract` is the underlying (a stock, index or future) or an option
        template of it (OPT/FOP); its trading class, when it is an option's, narrows the answer.
        Calls and puts list the same strikes, so the calls are asked for."""
        kinds = {"STK": "OPT", "IND": "OPT", "OPT": "OPT", "FUT": "FOP", "CONTFUT": "FOP", "FOP": "FOP"}
        kind = kinds.get(contract.secType)
        if kind is None:
            return {}
        months = list(fetchDates) if fetchDates else [""]
        found: dict[str, set[float]] = {}
        for month in months:
            template = Contract(
                secType=kind, symbol=contract.symbol, exchange=contract.exchange or "SMART", currency=contract.currency or "USD",
                lastTradeDateOrContractMonth=month, right="C",
                tradingClass=contract.tradingClass if isinstance(contract, (Option, FuturesOption)) else "",
            )
            for details in await self.ib.reqContractDetailsAsync(template):
                option = details.contract
                found.setdefault(option.lastTradeDateOrContractMonth[:8], set()).add(option.strike)
        return {expiry: sorted(found[expiry]) for expiry in sorted(found)}

    # ------------------------------------------------------------------ account

    def _onAccountValue(self, value) -> None:
        if value.currency not in ("USD", "BASE", ""):
            return
        try:
            self.accountStatus[value.tag] = float(value.value)
        except ValueError:
            return
        self._reportedTags.add(value.tag)
        self._deriveAccountValues()

    def _deriveAccountValues(self) -> None:
        """The figures the calculator reads beside the broker's own tags: buying power at 4x, 3x
        and 2x leverage, and the option market value and SMA where the broker reports none."""
        status = self.accountStatus
        power = status.get("BuyingPower")
        if power is not None:
            status["BuyingPower4"] = power
            status["BuyingPower3"] = round(power * 3 / 4, 2)
            status["BuyingPower2"] = round(power * 2 / 4, 2)
        if "OptionMarketValue" not in self._reportedTags:
            options = [i.marketValue for i in self.ib.portfolio() if i.contract.secType in ("OPT", "FOP")]
            status["OptionMarketValue"] = round(sum(options, 0.0), 2)
        if "SMA" not in self._reportedTags and "EquityWithLoanValue" in status:
            status["SMA"] = round(max(status["EquityWithLoanValue"] - status.get("InitMarginReq", 0.0), 0.0), 2)

    def _onPnL(self, pnl) -> None:
        if pnl.dailyPnL == pnl.dailyPnL:  # NaN: not arrived
            self.accountStatus["DailyPnL"] = pnl.dailyPnL

    def _onSummaryValue(self, value) -> None:
        try:
            self.summary[value.tag] = float(value.value)
        except ValueError:
            self.summary[value.tag] = value.value

    def _onPosition(self, position) -> None:
        conId = position.contract.conId
        if position.position and conId not in self.pnlSingle and self.accountId:
            self.pnlSingle[conId] = self.ib.reqPnLSingle(self.accountId, "", conId)

    def clockTime(self) -> float:
        """Epoch seconds on the broker's clock (the simulated market's, or the wall clock)."""
        clock = getattr(self.ib, "clock", None)
        return clock.now().timestamp() if clock is not None else time.time()

    def _now(self) -> datetime:
        from .simmarket import EASTERN

        return datetime.fromtimestamp(self.clockTime(), EASTERN)

    @functools.cached_property
    def idb(self):
        """The instrument database through which order prices are rounded to valid ticks."""
        from velkor.kabrenta import IInstrumentDatabase

        return IInstrumentDatabase(self)

    @property
    def now(self):
        """The current time, zoned US/Eastern (a whenever `ZonedDateTime`)."""
        from whenever import Instant

        return Instant.from_timestamp(self.clockTime()).to_tz("US/Eastern")

    @property
    def dim(self) -> int:
        """Days in the current month."""
        today = self._now()
        return calendar.monthrange(today.year, today.month)[1]

    @property
    def diy(self) -> int:
        """Days in the current year."""
        return 366 if calendar.isleap(self._now().year) else 365

    async def loadExecutions(self) -> None:
        await self.ib.reqExecutionsAsync()

    # ------------------------------------------------------------------ orders

    async def qask(self, questions):
        """Asks the questions; a map of question text to answer, or None when abandoned.

        Prepared answers (`answers`, one map per call) are used first, so scripts and tests
        can answer; otherwise it asks at the terminal when there is one."""
        if self.answers:
            return self.answers.pop(0)
        if not os.isatty(0):
            logger.warning("No terminal to ask on; the questions are left unanswered")
            return None
        import questionary

        answers = {}
        for q in questions:
            if hasattr(q, "ask_async"):
                answer = await q.ask_async()
                name = getattr(q, "name", None) or str(len(answers))
            else:
                name = getattr(q, "name", None) or getattr(q, "message", None) or str(q)
                choices = getattr(q, "choices", None)
                if getattr(q, "multiple", False):
                    # an empty checkbox has nothing to tick: answered at once, with nothing ticked
                    answer = await questionary.checkbox(name, choices=choices).ask_async() if choices else []
                elif choices is not None and not choices:
                    logger.warning("{}: nothing to choose from", name)
                    return None
                else:
                    prompt = questionary.select(name, choices=choices) if choices else questionary.text(name)
                    answer = await prompt.ask_async()
            if answer is None:
                return None
            answers[name] = answer
        return answers

    async def safeModify(self, contract: Contract, order, **changes):
        """A new order carrying the changes (`lmtPrice`, `stop`/`auxPrice`, `totalQuantity`);
        the same order back when nothing would change."""
        names = {"lmtPrice": "lmtPrice", "stop": "auxPrice", "auxPrice": "auxPrice", "totalQuantity": "totalQuantity"}
        update = {names[k]: float(v) for k, v in changes.items() if k in names and v is not None}
        unknown = set(changes) - set(names)
        if unknown:
            raise TypeError(f"safeModify() cannot change {', '.join(sorted(unknown))}")
        if not update or all(getattr(order, k) == v for k, v in update.items()):
            return order
        changed = copy.copy(order)
        for name, value in update.items():
            setattr(changed, name, value)
        return changed

    def contractsForPosition(self, sym: str, qty: float | None = None) -> list:
        """(contract, quantity to close signed as held, market price) for positions matching `sym`
        (a symbol, quote key, glob pattern or "*"); empty when none match."""
        pattern = sym.strip().upper()
        found = []
        for item in self.ib.portfolio():
            c = item.contract
            names = {lookupKey(c).upper(), c.symbol.upper(), (c.localSymbol or "").upper().replace(" ", "")}
            if not item.position or not (pattern == "*" or any(fnmatch(n, pattern) for n in names)):
                continue
            amount = item.position if qty is None else math.copysign(min(abs(qty), abs(item.position)), item.position)
            found.append((c, amount, item.marketPrice))
        return found

    def _mid(self, contract: Contract) -> float | None:
        entry = self.quoteState.get(lookupKey(contract))
        ticker = entry.ticker if entry else next((t for t in self.ib.tickers() if t.contract.conId == contract.conId), None)
        if ticker is None:
            return None
        price = ticker.midpoint()
        price = ticker.marketPrice() if price != price else price
        return None if price != price else price

    def orderPriceForContract(self, contract: Contract, position: float):
        """The price at which a closing order for the position would go: the quote's midpoint,
        rounded to the contract's tick (or the portfolio mark without a live quote)."""
        price = self._mid(contract)
        if price is None:
            item = next((i for i in self.ib.portfolio() if i.contract.conId == contract.conId), None)
            price = item.marketPrice if item else None
        if price is None:
            return None
        details = self.detailsCache.get(contract.conId)
        tick = details.minTick if details and details.minTick else 0.01
        return round(round(price / tick) * tick, self.decimals(contract))

    def orderPriceForSpread(self, contracts, qty) -> dict:
        """Midpoint value of a spread from its legs' held directions."""
        held = {i.contract.conId: i.position for i in self.ib.portfolio()}
        total = 0.0
        for contract in contracts:
            mid = self._mid(contract)
            if mid is None:
                return {"mid": None, "legs": len(contracts)}
            total += math.copysign(1, held.get(contract.conId, 1)) * mid
        return {"mid": round(total, 2), "legs": len(contracts), "qty": qty}

    def positionActiveLifecycleDoctrine(self, contract: Contract, request, tickLow: float, tickHigh: float):
        """Scale-in automation: a limit order that starts at the near side of the quote and is
        stepped by one tick towards the far side (at most `tickHigh` ticks) until it fills."""
        return self._scaleIn(contract, request, tickLow, tickHigh)

    async def _scaleIn(self, contract, request, tickLow, tickHigh, pause: float = 2.0):
        from ib_async import LimitOrder

        buy = request.qty > 0
        bid, ask = self.currentQuote(lookupKey(contract), False)
        start = bid if buy else ask
        if start is None:
            logger.error("[{}] No quote to scale in from", nameForContract(contract))
            return None
        details = self.detailsCache.get(contract.conId)
        tick = details.minTick if details and details.minTick else 0.01
        price = start + (tickLow or 0) * tick * (1 if buy else -1)
        trade = self.ib.placeOrder(contract, LimitOrder("BUY" if buy else "SELL", abs(request.qty), round(price, 6)))
        for _ in range(int(max(tickHigh or 0, 0))):
            await asyncio.sleep(pause)
            if trade.isDone():
                break
            price += tick if buy else -tick
            order = copy.copy(trade.order)
            order.lmtPrice = round(price, 6)
            trade = self.ib.placeOrder(contract, order)
        return trade

    # ------------------------------------------------------------------ predicates

    async def predicateSetup(self, predicate) -> None:
        """Starts the live quote that a stored predicate watches."""
        symbol = predicate.get("symbol") if isinstance(predicate, dict) else getattr(predicate, "symbol", None)
        if symbol and symbol not in self.quoteState:
            await self.addQuotes([symbol])

    def scanStringReplacePositionsWithSymbols(self, text: str) -> str:
        """Replaces row references (":N") in a text with the quote keys of those rows."""
        rows = self.quotesPositional

        def key(match):
            row = int(match.group(1))
            return rows[row][0] if row < len(rows) else match.group(0)

        return re.sub(r"(?<![\w:]):(\d+)\b", key, text)

    # ------------------------------------------------------------------ storage and display

    @property
    def cache(self):
        """The persistent key-value store (diskcache) in the data directory."""
        if self._cache is None:
            import diskcache

            self.dataDir.mkdir(parents=True, exist_ok=True)
            self._cache = diskcache.Cache(str(self.dataDir / "cache"))
        return self._cache

    def updateGlobalStateVariable(self, key: str, value) -> None:
        """Session settings: an empty key lists them, no value shows one, an empty value removes it,
        any other value is stored (numbers and true/false converted)."""
        if not key:
            for name, current in sorted(self.localvars.items()):
                logger.info("{} = {!r}", name, current)
            return
        if value is None:
            logger.info("{} = {!r}", key, self.localvars.get(key))
        elif value == "":
            self.localvars.pop(key, None)
        else:
            self.localvars[key] = _settingValue(value)

    def updateToolbarStyle(self, style) -> None:
        self.toolbarStyle = style

    @property
    def calc(self):
        """The expression calculator over this host."""
        if self._calc is None:
            try:
                from velkor.calc import Calculator
            except ImportError as error:
                raise CommandSetMissing(f"The calculator is not available in this build ({error})") from error
            self._calc = Calculator(self)
        return self._calc

    def quoteTable(self) -> str:
        """The quote table as text rows: row number, key, bid, ask, last and change."""
        lines = []
        for row, (key, entry) in enumerate(self.quotesPositional):
            t = entry.ticker
            digits = self.decimals(entry.contract)
            last = t.marketPrice()
            change = (last - t.close) / t.close * 100 if t.close and t.close == t.close and last == last else math.nan
            cells = [_price(v, digits) for v in (t.bid, t.ask, last)]
            lines.append(f":{row:<3} {key:<22} {cells[0]:>12} {cells[1]:>12} {cells[2]:>12} {change:>7.2f}%")
        return "\n".join(lines)


    def toolbarText(self) -> str:
        """One line for the terminal's toolbar: the first quotes and the net liquidation value."""
        cells = []
        for key, entry in self.quotesPositional[:8]:
            cells.append(f"{key} {_price(entry.ticker.marketPrice(), self.decimals(entry.contract))}")
        net = self.accountStatus.get("NetLiquidation")
        account = f"{self.accountId} {_price(net, 2)}" if net is not None else self.accountId
        state = "" if self.connected else "  [disconnected]"
        return "  ".join([account, *cells]) + state


def _price(value, digits: int) -> str:
    return "-" if value is None or value != value else f"{value:,.{digits}f}"


def _settingValue(text):
    if isinstance(text, str):
        lowered = text.lower()
        if lowered in ("true", "false"):
            return lowered == "true"
        for kind in (int, float):
            try:
                return kind(text)
            except ValueError:
                pass
    return text
