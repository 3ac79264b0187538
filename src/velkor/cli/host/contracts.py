"""The host's contracts: qualification with an id cache, contract details (tick digits,
multiplier, names) and option expirations from the broker's contract details."""

from __future__ import annotations

import asyncio
import contextvars
import copy

from ib_async import Bag, Contract, FuturesOption, Option
from ib_async.util import dataclassUpdate

from velkor import helpers
from velkor.helpers import boundSetting

from ..symbols import nameForContract

# Look-ups of one qualification begun together, the next ones once these are answered: each is a
# task whose first step runs in the same turn of the loop as the others', so that thousands at
# once (an expiry's whole chain) held the loop for all of their first steps, 200-350 ms.
LOOKUPS_TOGETHER = 32


# The fields that say which contract a look-up asks for (those the broker client sends).
_ASKED_BY = (
    "conId",
    "symbol",
    "secType",
    "lastTradeDateOrContractMonth",
    "strike",
    "right",
    "multiplier",
    "exchange",
    "primaryExchange",
    "currency",
    "localSymbol",
    "tradingClass",
    "includeExpired",
    "secIdType",
    "secId",
)


def _asked(contract: Contract) -> tuple:
    return tuple(getattr(contract, name, None) for name in _ASKED_BY)


# Where an order for a held contract goes when the broker's account line names no exchange (its
# portfolio lines name only the listing's): its smart router for shares and options, the
# listing exchange itself for futures and their options. A held contract of any other type is
# looked up as any other.
_HELD_ROUTES = {"STK": "SMART", "OPT": "SMART", "WAR": "SMART", "FUT": None, "FOP": None}


class Contracts:
    """Contract look-ups through the broker, cached by contract id and by what was asked: a
    contract the host has qualified is never asked for again. One contract-details request
    qualifies a contract and brings its details (tick digits), sent through the host's lane
    (`lane`, `pacing.RequestLane`)."""

    def __init__(self, ib, lane):
        self.ib = ib
        self.lane = lane
        self.conIdCache: dict[int, Contract] = {}
        self.detailsCache: dict[int, object] = {}
        self._byAsked: dict[tuple, int] = {}  # what was asked -> the contract id it resolved to
        self.lookUps = 0  # look-ups answered (what a long one says of its progress)
        self._unruled: set[int] = set()  # held contracts known whose tick rules no one loaded
        # Loads the tick rules of a contract newly qualified (awaited; None: none), so that a
        # price shown for it can stand on its own ticks at once.
        self.tickRules = None

    def learnHeld(self, contract: Contract) -> None:
        """A contract the broker sent with its id as one the account holds (a position, a
        portfolio line) is known from then on: qualifying it asks the broker nothing (a thousand
        positions asked a thousand look-ups, 30 s at the pace). Its tick digits and rules are
        read when first needed, as for any contract without details."""
        conId = contract.conId
        if not conId or conId in self.conIdCache or contract.secType not in _HELD_ROUTES:
            return
        known = copy.copy(contract)
        if not known.exchange:
            known.exchange = _HELD_ROUTES[contract.secType] or known.primaryExchange
            if not known.exchange:
                return
        self.conIdCache[conId] = known
        self._unruled.add(conId)

    async def qualify(self, *contracts: Contract, overwrite: bool = False) -> list:
        """Qualified contracts in input order. A contract known by its id or by what was asked
        is answered from the cache (`overwrite` asks again); the same contract asked twice in one
        call is looked up once. One the broker does not know comes back unqualified: a copy of it
        as asked, its conId 0, so that what a command says of it names that contract (a spread
        whose legs are not all known, and a None asked, are None)."""
        result: list = [None] * len(contracts)
        todo: dict[tuple, list[int]] = {}
        held: list[Contract] = []  # known as held, their tick rules not loaded yet
        for i, contract in enumerate(contracts):
            if contract is None:
                continue
            if isinstance(contract, Bag):
                result[i] = contract if await self._qualifyLegs(contract) else None
                continue
            # what was asked is read only for a contract the cache does not know by its id: a
            # thousand held ones are answered without it
            asked = None
            if not overwrite:
                key = contract.conId or self._byAsked.get(asked := _asked(contract), 0)
                known = self.conIdCache.get(key)
                if known is not None:
                    result[i] = known
                    if known.conId in self._unruled:
                        held.append(known)
                    continue
            todo.setdefault(_asked(contract) if asked is None else asked, []).append(i)
        if todo:
            asks = list(todo.items())
            together = boundSetting(__name__, "LOOKUPS_TOGETHER", least=1)
            found = []
            for start in range(0, len(asks), together):
                found += await asyncio.gather(
                    *(
                        self._lookUp(contracts[at[0]], asked)
                        for asked, at in asks[start : start + together]
                    )
                )
            for at, contract in zip(todo.values(), found):
                for i in at:
                    result[i] = contract if contract is not None else _unqualified(contracts[i])
        await self._rulesOfHeld(held)
        return result

    async def _rulesOfHeld(self, contracts: list[Contract]) -> None:
        """The tick rules of held contracts first asked for, as a look-up loads them: once for
        each instrument class (the options of one class share them), not for each contract."""
        classes: dict[tuple, Contract] = {}
        for contract in contracts:
            self._unruled.discard(contract.conId)
            classes.setdefault(
                (contract.secType, contract.tradingClass or contract.symbol), contract
            )
        if self.tickRules is None:
            return
        for contract in classes.values():
            await asyncio.get_running_loop().create_task(
                self.tickRules(contract), context=contextvars.Context()
            )

    async def _lookUp(self, contract: Contract, asked: tuple) -> Contract | None:
        """One contract-details request for `contract` (`asked`: what it asks for): the
        qualified contract (the one the broker lists for it, narrowed to its type when it lists
        several), None when it lists none or several."""
        try:
            listed = await self.lane.ask(lambda: self.ib.reqContractDetailsAsync(contract))
        finally:
            self.lookUps += 1
        if len(listed) > 1 and contract.secType:
            listed = [d for d in listed if d.contract.secType == contract.secType]
        if len(listed) != 1:
            return None
        details = listed[0]
        found = details.contract
        if not found or not found.conId:
            return None
        if (
            contract.exchange == "SMART"
        ):  # kept as asked: a listing's own exchange would route there
            found.exchange = contract.exchange
        dataclassUpdate(contract, found)
        found = contract
        if type(found) is not type(Contract.create(secType=found.secType)):
            found = Contract.recreate(found)
        self.conIdCache[found.conId] = found
        self._byAsked[asked] = found.conId
        self.detailsCache[found.conId] = details
        if self.tickRules is not None:
            # in a context of its own: the look-up serves no one command line, so what it logs (a
            # market rule fetched) is the session's, not the line's last word
            await asyncio.get_running_loop().create_task(
                self.tickRules(found), context=contextvars.Context()
            )
        return found

    async def _qualifyLegs(self, bag: Bag) -> bool:
        legs = [Contract(conId=leg.conId) for leg in bag.comboLegs]
        return bool(legs) and all(found.conId for found in await self.qualify(*legs))

    def decimals(self, contract: Contract) -> int:
        """Price digits to show for a contract: those of its minimum tick, at least two."""
        return helpers.priceDigits(self.detailsCache.get(contract.conId))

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

    async def fetchContractExpirations(
        self, contract: Contract, fetchDates=None
    ) -> dict[str, list[float]]:
        """The option expirations (YYYYMMDD, soonest first) of an underlying in the months
        `fetchDates` (YYYYMM texts), each with its strikes in ascending order, from the broker's
        contract details. `contract` is the underlying (a stock, index or future) or an option
        template of it (OPT/FOP); its trading class, when it is an option's, narrows the answer.
        Calls and puts list the same strikes, so the calls are asked for. A symbol that did not
        resolve (None) has no expirations."""
        kinds = {
            "STK": "OPT",
            "IND": "OPT",
            "OPT": "OPT",
            "FUT": "FOP",
            "CONTFUT": "FOP",
            "FOP": "FOP",
        }
        kind = kinds.get(getattr(contract, "secType", None))
        if kind is None:
            return {}
        months = list(fetchDates) if fetchDates else [""]
        found: dict[str, set[float]] = {}
        for month in months:
            template = Contract(
                secType=kind,
                symbol=contract.symbol,
                exchange=contract.exchange or "SMART",
                currency=contract.currency or "USD",
                lastTradeDateOrContractMonth=month,
                right="C",
                tradingClass=contract.tradingClass
                if isinstance(contract, (Option, FuturesOption))
                else "",
            )
            listed = await self.lane.ask(
                lambda template=template: self.ib.reqContractDetailsAsync(template)
            )
            for details in listed:
                option = details.contract
                found.setdefault(option.lastTradeDateOrContractMonth[:8], set()).add(option.strike)
        return {expiry: sorted(found[expiry]) for expiry in sorted(found)}


def _unqualified(asked: Contract) -> Contract:
    """A contract the broker did not resolve, as it was asked but without an id of its own."""
    shown = copy.copy(asked)
    shown.conId = 0
    return shown
