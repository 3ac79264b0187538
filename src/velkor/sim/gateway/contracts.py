"""Reference data: contract details (a chain's thousands of them in slices), symbol look-ups,
option parameters, market rules and fundamentals."""

from __future__ import annotations

import itertools

from . import messages as msg
from . import requests as req
from .connection import Connection
from .wire import Fields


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
            found = self.model.contractDetailsOf(contract)
            first = next(found, None)
        if first is None:
            self.error(reqId, 200, "No security definition has been found for the request")
            return
        answer = itertools.chain([first], found)
        if await self.sendSliced(msg.contractDetails(reqId, details) for details in answer):
            self.send(msg.contractDetailsEnd(reqId))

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
