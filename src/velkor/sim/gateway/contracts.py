"""Reference data: contract details (a chain's thousands of them in slices), symbol look-ups,
option parameters, market rules and fundamentals."""

from __future__ import annotations

import itertools

from . import messages as msg
from . import requests as req
from . import wire
from .connection import Connection
from .wire import Fields

# Contract details kept framed (but for their request's id) for the pulls that follow, by what
# they are made of (`SimMarket.detailsKey`: a move of an underlying's price or a new day makes
# them anew): a chain's thousands are looked up, not made again. At most this many, the oldest
# let go first. Read at use.
DETAILS_KEPT = 50_000


class ContractAnswers(Connection):
    """The answers about contracts; they hold no state of their own."""

    async def contractDetails(self, f: Fields) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(f)
        contract.includeExpired = f.bool()
        contract.secIdType, contract.secId = f.text(), f.text()
        if self.version >= 176:
            contract.issuerId = f.text()
        with self.answering(reqId):
            found = self.model.listedMatches(contract)
            first = next(found, None)
        if first is None:
            self.error(reqId, 200, "No security definition has been found for the request")
            return
        answer = itertools.chain([first], found)
        if await self.sendSliced(self._detailsFramed(reqId, listed) for listed in answer):
            self.send(msg.contractDetailsEnd(reqId))

    def _detailsFramed(self, reqId: int, listed) -> bytes:
        """The details message of a listed contract, framed: from what is kept of the same
        details (`DETAILS_KEPT`), else made and kept."""
        market, kept = self.model.market, self.gateway.detailsKept
        key = market.detailsKey(listed)
        rest = kept.get(key)
        if rest is None:
            _, _, *fields = msg.contractDetails(reqId, market.details(listed))
            rest = wire.payload(fields)
            most = DETAILS_KEPT
            while kept and len(kept) >= most:
                del kept[next(iter(kept))]
            if most > 0:
                kept[key] = rest
        return wire.frameOf((10, reqId), rest)

    async def matchingSymbols(self, f: Fields) -> None:
        reqId, pattern = f.int(), f.text()
        with self.answering(reqId):
            found = await self.model.reqMatchingSymbolsAsync(pattern)
        self.send(msg.symbolSamples(reqId, found))

    async def optionParameters(self, f: Fields) -> None:
        reqId = f.int()
        symbol, exchange, secType, conId = f.text(), f.text(), f.text(), f.int()
        with self.answering(reqId):
            chains = await self.model.reqSecDefOptParamsAsync(symbol, exchange, secType, conId)
        for chain in chains:
            self.send(msg.optionParameters(reqId, chain))
        self.send(msg.optionParametersEnd(reqId))

    async def marketRule(self, f: Fields) -> None:
        ruleId = f.int()
        self.send(msg.marketRule(ruleId, await self.model.reqMarketRuleAsync(ruleId)))

    async def fundamentalData(self, f: Fields) -> None:
        f.text()  # version
        reqId = f.int()
        contract = req.contract(
            f, "conId symbol secType exchange primaryExchange currency localSymbol".split()
        )
        reportType = f.text()
        f.count()
        f.text()  # options
        with self.answering(reqId):
            data = await self.model.reqFundamentalDataAsync(contract, reportType)
        if data:  # else the model's error has answered
            self.send(msg.fundamentalData(reqId, data))
