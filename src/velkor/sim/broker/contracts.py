"""Contracts: look-up, details, qualification, symbol search, market rules, option chain
parameters and fundamental data."""

from __future__ import annotations

import copy
import dataclasses
import random
import re
from collections.abc import Iterable, Iterator

from ib_async import Bag, Contract, ContractDescription, ContractDetails, OptionChain

from ..market import MARKET_RULES


class ContractsMixin:
    """Contract look-up and the reference data answered from the market's listings."""

    def _lookup(self, c: Contract) -> list[Contract]:
        """Every listed contract that matches the fields `c` sets: a currency or an exchange
        it names must be the contract's own (an exchange among those it trades on)."""
        return list(self._matches(c))

    def _matches(self, c: Contract) -> Iterator[Contract]:
        """`_lookup`'s contracts, an option chain's made as they are read."""
        found = self._lookupTerms(c)
        if c.conId:
            return iter(found)
        return (
            hit
            for hit in found
            if (not c.currency or c.currency.upper() == hit.currency)
            and (not c.exchange or c.exchange.upper() in self._exchangesOf(hit))
        )

    def _exchangesOf(self, contract: Contract) -> set[str]:
        return set(self.market.validExchanges(contract).split(",")) | {contract.exchange}

    def _lookupTerms(self, c: Contract) -> Iterable[Contract]:
        m = self.market
        if c.conId:  # a gateway knows every listed id, named before or not
            found = m.byConId(c.conId)
            return [] if found is None else [found]
        sec, sym = c.secType, c.symbol.upper()
        if sec in ("OPT", "FOP") or (not sec and c.localSymbol and len(c.localSymbol) > 15):
            return self._lookupOption(c)
        if sec == "FUT" or sec == "CONTFUT":
            futs = m.futuresOf(sym) or [
                u for u in m.underlyings.values() if u.contract.localSymbol == c.localSymbol
            ]
            month = c.lastTradeDateOrContractMonth
            hits = [
                u.contract
                for u in futs
                if not month or u.contract.lastTradeDateOrContractMonth.startswith(month)
            ]
            if c.localSymbol:
                hits = [h for h in hits if h.localSymbol == c.localSymbol]
            return hits[:1] if sec == "CONTFUT" else hits
        kinds = [sec] if sec else ["STK", "IND"]
        return [u.contract for k in kinds for u in [m.underlying(k, sym)] if u]

    def _lookupOption(self, c: Contract) -> Iterable[Contract]:
        m = self.market
        if c.secType == "FOP":
            return self._lookupFuturesOption(c)
        if c.localSymbol and not c.lastTradeDateOrContractMonth:
            match = re.fullmatch(r"(\w+)\s*(\d{6})([CP])(\d{8})", c.localSymbol.strip())
            if not match:
                return []
            root, ymd, right, strike = match.groups()
            sym = "SPX" if root == "SPXW" else root
            found = m.option(sym, "20" + ymd, right, int(strike) / 1000)
            return [found] if found else []
        sym = c.symbol.upper()
        chain = m.chainOf(sym)
        if not chain:
            return []
        expiries = [
            e
            for e in chain[0]
            if not c.lastTradeDateOrContractMonth or e.startswith(c.lastTradeDateOrContractMonth)
        ]
        rights = [c.right[0].upper()] if c.right else ["C", "P"]
        hits = (
            m.option(sym, e, r, k)
            for e in expiries
            for r in rights
            for k in ([c.strike] if c.strike else m.strikesOf(sym, e))
        )
        return (h for h in hits if h)  # a whole chain's thousands: made as they are read

    def _lookupFuturesOption(self, c: Contract) -> list[Contract]:
        m = self.market
        m.rollChains()
        series = m.futuresChains.get(c.symbol.upper(), {})
        month = c.lastTradeDateOrContractMonth
        rights = [c.right[0].upper()] if c.right else ["C", "P"]
        hits = [
            m.futuresOption(c.symbol.upper(), expiry, right, strike)
            for expiry, (cls, _, strikes) in series.items()
            if (not month or expiry.startswith(month))
            and (not c.tradingClass or c.tradingClass == cls)
            for right in rights
            for strike in ([c.strike] if c.strike else strikes)
        ]
        return [h for h in hits if h and (not c.localSymbol or h.localSymbol == c.localSymbol)]

    async def reqContractDetailsAsync(self, contract: Contract) -> list:
        return list(self.contractDetailsOf(contract))

    def contractDetailsOf(self, contract: Contract) -> Iterator[ContractDetails]:
        """The details of every listed contract that matches `contract`, in the answer's order:
        the matches are looked up now, each one's details made as they are read (a chain's
        thousands, so that whoever sends them can give the loop turns in between)."""
        return map(self.market.details, self.listedMatches(contract))

    def listedMatches(self, contract: Contract) -> Iterator[Contract]:
        """The listed contracts whose details `contractDetailsOf` makes, in its order (none for
        a combination), made as they are read."""
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return iter(())
        return self._matches(contract)

    async def qualifyContractsAsync(self, *contracts: Contract, returnAll: bool = False) -> list:
        """Fills each contract in place from its single match; None where there is none or several."""
        result = []
        for contract in contracts:
            found = self._lookup(contract) if contract.secType != "BAG" else []
            if len(found) == 1:
                for f in dataclasses.fields(found[0]):
                    value = getattr(found[0], f.name)
                    if value or f.name == "includeExpired":
                        setattr(contract, f.name, copy.copy(value))
                result.append(contract)
            elif found and returnAll:
                result.append(found)
            else:
                result.append(None)
        return result

    async def reqMatchingSymbolsAsync(self, pattern: str) -> list[ContractDescription]:
        pattern = pattern.upper()
        return [
            ContractDescription(
                contract=u.contract,
                derivativeSecTypes=["OPT"] if u.contract.symbol in self.market.chains else [],
            )
            for u in self.market.underlyings.values()
            if u.contract.secType != "FUT" and u.contract.symbol.startswith(pattern)
        ]

    async def reqMarketRuleAsync(self, marketRuleId: int) -> list:
        return list(MARKET_RULES.get(int(marketRuleId), []))

    async def reqSecDefOptParamsAsync(
        self,
        underlyingSymbol: str,
        futFopExchange: str = "",
        underlyingSecType: str = "",
        underlyingConId: int = 0,
    ) -> list[OptionChain]:
        symbol = underlyingSymbol.upper()
        if underlyingSecType.upper() == "FUT":
            return self._futuresOptionParams(symbol, futFopExchange, underlyingConId)
        chain = self.market.chainOf(symbol)
        if not chain:
            return []
        expiries, _, tradingClass = chain
        strikes = sorted({k for e in expiries for k in self.market.strikesOf(symbol, e)})
        und = self.market.optionUnderlying(Contract(symbol=underlyingSymbol.upper()))
        return [
            OptionChain(
                exchange, und.contract.conId, tradingClass, "100", list(expiries), list(strikes)
            )
            for exchange in ("SMART", "CBOE")
        ]

    def _futuresOptionParams(self, root: str, exchange: str, conId: int) -> list[OptionChain]:
        """A future's options, one chain per trading class (weekly and standard series), on
        the future's exchange; those of every future of the root when no conId is given."""
        self.market.rollChains()
        byClass: dict[tuple[str, int], tuple[list[str], set[float]]] = {}
        for expiry, (cls, underConId, strikes) in self.market.futuresChains.get(root, {}).items():
            if conId and underConId != conId:
                continue
            expiries, listed = byClass.setdefault((cls, underConId), ([], set()))
            expiries.append(expiry)
            listed.update(strikes)
        chains = []
        for (cls, underConId), (expiries, strikes) in sorted(byClass.items()):
            future = self.market.byConId(underConId)
            if exchange and exchange.upper() != future.exchange:
                continue
            chains.append(
                OptionChain(
                    future.exchange,
                    underConId,
                    cls,
                    future.multiplier,
                    sorted(expiries),
                    sorted(strikes),
                )
            )
        return chains

    async def reqFundamentalDataAsync(
        self, contract: Contract, reportType: str, fundamentalDataOptions=None
    ) -> str:
        und = self.market.underlyings.get(contract.conId)
        if not und or contract.secType != "STK":
            self.errorEvent.emit(
                self._nextId(),
                430,
                "We are sorry, but fundamentals data for the security specified is not available.",
                contract,
            )
            return ""
        rng = random.Random(f"{self.market.seed}:{contract.symbol}:{reportType}")
        shares = rng.randrange(500, 16000) * 1_000_000
        return (
            f'<?xml version="1.0" encoding="UTF-8"?>\n<{reportType} Major="1" Minor="0">\n'
            f'  <CoIDs><CoID Type="CompanyName">{und.longName}</CoID><CoID Type="Ticker">{contract.symbol}</CoID></CoIDs>\n'
            f'  <Ratios><Ratio FieldName="MKTCAP" Type="N">{und.price * shares / 1e6:.1f}</Ratio>'
            f'<Ratio FieldName="PEEXCLXOR" Type="N">{rng.uniform(8, 60):.2f}</Ratio>'
            f'<Ratio FieldName="TTMREV" Type="N">{shares * rng.uniform(5, 40) / 1e6:.1f}</Ratio></Ratios>\n'
            f"</{reportType}>\n"
        )
