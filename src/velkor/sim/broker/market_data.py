"""Market data: tickers (live, snapshot, combos), depth of book and option calculations,
with the test hooks that fix prices and quotes."""

from __future__ import annotations

import math
import random
from collections.abc import Iterator
from datetime import UTC

import numpy as np

from ib_async import Bag, Contract, OptionComputation, Ticker

from ..market import (
    HISTORICAL_SHARE,
    Greeks,
    blackScholes,
    impliedVol,
    increment,
    roundTo,
    smile,
)
from ..valuation import blackScholesMany, impliedVolMany, valueMany
from .common import Area

# One letter per exchange quoting the best price, as a gateway sends them.
STOCK_EXCHANGES = "PQZKJYVN"
OPTION_EXCHANGES = "ABCIWXZ"
# The fields whose value before a change a gateway keeps in prev<Name>.
PREVIOUS = ("bid", "bidSize", "ask", "askSize", "last", "lastSize")
# The ticker fields a gateway sends only to a subscription that asked for their generic tick
# (the rest of a quote comes with every subscription); a snapshot asks for none.
GENERIC_FIELDS = {
    "101": ("callOpenInterest", "putOpenInterest"),  # an option's own in the field of its side
    "104": ("histVolatility",),
    "106": ("impliedVolatility",),
    "165": ("avVolume",),
    "233": ("vwap",),  # comes in the real-time volume tick
    "236": ("shortable", "shortableShares"),
    "294": ("tradeRate",),
    "295": ("volumeRate",),
    "411": ("rtHistVolatility",),
    "588": ("futuresOpenInterest",),
}


# An option's valuation (`MarketDataMixin._optionPrice`): its quoted prices and tick, then its
# model's figures at the underlying's price S with T years left.
PRICED = "bid ask last close step iv price delta gamma vega theta S T".split()
# Options a market step values together in one pass (a few milliseconds): a piece of the step's
# work, between two of which the gateway may give its loop a turn.
VALUED_TOGETHER = 200
# Live option quotes a step makes together (their Greeks at the bid and at the ask searched for
# in one pass), and live tickers it tells its clients at once: pieces of a few milliseconds.
QUOTED_TOGETHER = 50
TOLD_TOGETHER = 50

# Rows a side a depth subscription may ask for: the book this market keeps shows so many levels;
# a request for more (or for none) is refused with DEPTH_REFUSED. Read at each request.
MAX_DEPTH_ROWS = 100
DEPTH_REFUSED = 321


def genericTicks(text: str) -> frozenset[str]:
    """The generic tick ids of a request's comma-separated list."""
    return frozenset(part.strip() for part in (text or "").split(",") if part.strip())


def _exchanges(rng: random.Random, letters: str) -> str:
    return (
        "".join(rng.sample(letters, rng.randrange(1, min(4, len(letters)) + 1))) if letters else ""
    )


def _keepPrevious(ticker: Ticker, before: dict, fixed: dict) -> None:
    for name, old in before.items():
        prev = "prev" + name[0].upper() + name[1:]
        new = getattr(ticker, name)
        if (
            prev not in fixed and old == old and new != old
        ):  # a first value (NaN before) has no previous one
            setattr(ticker, prev, old)


class MarketDataMixin(Area):
    """Tickers (their state per contract key), depth subscriptions and option calculations."""

    def _initState(self) -> None:
        super()._initState()
        self._tickers: dict[object, Ticker] = {}  # contract key -> ticker
        self._mktSubs: set[object] = set()
        self._depthSubs: set[object] = set()
        self._optionOverrides: dict[int, dict] = {}
        self._genericTicks: dict[object, frozenset[str]] = {}  # key -> ticks its quote asked for
        self._optionPrices: dict[int, tuple[tuple, tuple]] = {}  # conId -> (inputs, PRICED)
        self._optionQuotes: dict[int, tuple[tuple, dict]] = {}  # conId -> (PRICED, quote)
        self._interest: dict[int, tuple[int, float]] = {}  # conId -> `_interestDraws`

    @staticmethod
    def _key(contract: Contract) -> object:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return ("BAG",) + tuple(
                (leg.conId, leg.ratio, leg.action) for leg in contract.comboLegs
            )
        return contract.conId

    def reqMktData(
        self,
        contract: Contract,
        genericTickList: str = "",
        snapshot: bool = False,
        regulatorySnapshot: bool = False,
        mktDataOptions=None,
    ) -> Ticker:
        if snapshot or regulatorySnapshot:  # one answer, no standing subscription
            return self._fresh(contract)
        key = self._key(contract)
        self._genericTicks[key] = self._genericTicks.get(key, frozenset()) | genericTicks(
            genericTickList
        )
        ticker = self._ticker(contract)
        self._mktSubs.add(key)
        self.pendingTickersEvent.emit({ticker})
        return ticker

    def cancelMktData(self, contract: Contract) -> bool:
        key = self._key(contract)
        if key not in self._mktSubs:
            return False
        self._mktSubs.discard(key)
        self._genericTicks.pop(key, None)
        if key not in self._depthSubs:
            self._tickers.pop(key, None)
        return True

    def ticker(self, contract: Contract) -> Ticker | None:
        return self._tickers.get(self._key(contract))

    def tickers(self) -> list[Ticker]:
        return list(self._tickers.values())

    async def reqTickersAsync(
        self, *contracts: Contract, regulatorySnapshot: bool = False
    ) -> list[Ticker]:
        return [self._fresh(c) for c in contracts]

    def _fresh(self, contract: Contract) -> Ticker:
        if self._refusedUnlisted(contract):  # and an empty ticker
            return Ticker(contract=contract)
        ticker = self._tickers.get(self._key(contract)) or Ticker(contract=contract)
        self._fill(ticker)
        return ticker

    def _listed(self, contract: Contract) -> bool:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return all(self.market.byConId(leg.conId) for leg in contract.comboLegs)
        found = self.market.byConId(contract.conId) is not None
        return found or bool(contract.conId and self._lookup(contract))

    def _refusedUnlisted(self, contract: Contract) -> bool:
        """A contract the market does not list, or no longer lists because it expired, is refused
        as a gateway refuses it: an error event."""
        if self._listed(contract) and not self.market.expired(contract):
            return False
        self.errorEvent.emit(
            self._nextId(), 200, "No security definition has been found for the request", contract
        )
        return True

    def _ticker(self, contract: Contract) -> Ticker:
        key = self._key(contract)
        if self._refusedUnlisted(contract):  # and a ticker that never fills
            return Ticker(contract=contract)
        if key not in self._tickers:
            self._tickers[key] = Ticker(contract=contract)
        ticker = self._tickers[key]
        self._fill(ticker)
        return ticker

    def _fill(self, ticker: Ticker, sides: bool = True) -> None:
        """Write the market's current state into a ticker, then any exact values a test set.
        Without `sides`, an option's Greeks at its bid and ask are left out (a mark's look)."""
        c = ticker.contract
        self.market.sync()
        before = {name: getattr(ticker, name) for name in PREVIOUS}
        now = self.clock.now().astimezone(UTC)
        ticker.time = now
        ticker.timestamp = now.timestamp()
        if isinstance(c, Bag) or c.secType == "BAG":
            self._fillBag(ticker)
        elif c.secType in ("OPT", "FOP"):
            self._fillOption(ticker, sides)
        else:
            self._fillUnderlying(ticker)
        und = self.market.underlyings.get(c.conId)
        overrides = und.overrides if und else self._optionOverrides.get(c.conId, {})
        for name, value in overrides.items():
            setattr(ticker, name, value)
        asked = self._genericTicks.get(self._key(c), frozenset())
        for tick, names in GENERIC_FIELDS.items():
            if tick not in asked:
                for name in names:
                    setattr(ticker, name, math.nan)
        self._applyTaken(ticker)
        _keepPrevious(ticker, before, overrides)
        self._fillDepth(ticker)

    def _fillUnderlying(self, ticker: Ticker) -> None:
        und = self.market.underlyings[ticker.contract.conId]
        step = increment(und.ruleId, und.price)
        rng = random.Random(f"{ticker.contract.conId}:{und.movedAt}")
        ticker.minTick = step
        ticker.last, ticker.close = und.price, und.close
        ticker.open, ticker.high, ticker.low = und.open, und.high, und.low
        ticker.volume = und.volume
        ticker.vwap = und.vwap
        ticker.lastSize = float(
            rng.randrange(1, 50) * (100 if ticker.contract.secType == "STK" else 1)
        )
        ticker.halted = 2.0 if und.halted else 0.0
        ticker.histVolatility = und.vol * HISTORICAL_SHARE
        ticker.impliedVolatility = und.vol
        ticker.rtHistVolatility = und.vol * 0.9
        asked = self._genericTicks.get(self._key(ticker.contract), frozenset())
        ticker.avVolume = self.market.averageVolume(und) if "165" in asked else math.nan
        ticker.tradeRate, ticker.volumeRate = (
            float(rng.randrange(20, 400)),
            float(rng.randrange(5_000, 90_000)),
        )
        if ticker.contract.secType == "IND":  # an index has no book: last and close only
            return
        spreadTicks = 1 if ticker.contract.secType != "STK" or und.price > 5 else 2
        ticker.bid = roundTo(und.price, step)
        ticker.ask = roundTo(ticker.bid + spreadTicks * step, step)
        ticker.bidSize = float(
            rng.randrange(1, 40) * (100 if ticker.contract.secType == "STK" else 1)
        )
        ticker.askSize = float(
            rng.randrange(1, 40) * (100 if ticker.contract.secType == "STK" else 1)
        )
        if ticker.contract.secType == "STK":
            ticker.shortable = 3.0  # easy to borrow
            ticker.shortableShares = float(rng.randrange(1, 90) * 1_000_000)
            chain = self.market.chains.get(ticker.contract.symbol)
            if chain:
                ticker.callOpenInterest = float(rng.randrange(100_000, 3_000_000))
                ticker.putOpenInterest = float(rng.randrange(100_000, 3_000_000))
        elif ticker.contract.secType == "FUT":
            ticker.futuresOpenInterest = float(rng.randrange(50_000, 2_000_000))
        if ticker.contract.secType == "STK":
            ticker.bidExchange, ticker.askExchange = (
                _exchanges(rng, STOCK_EXCHANGES),
                _exchanges(rng, STOCK_EXCHANGES),
            )

    def _fillOption(self, ticker: Ticker, sides: bool = True) -> None:
        for name, value in self._optionQuote(ticker.contract, sides).items():
            if name[0] != "_":
                setattr(ticker, name, value)

    def _optionQuote(self, opt: Contract, sides: bool = True) -> dict:
        """An option's quote (ticker field -> value) as the market prices it now, made once for
        each valuation of the option (`_optionPrice`) and read from there by every ticker of
        that state."""
        priced = self._optionPrice(opt)
        kept = self._optionQuotes.get(opt.conId)
        if kept is None or kept[0] is not priced:
            und = self.market.optionUnderlying(opt)
            kept = self._optionQuotes[opt.conId] = (priced, self._quoteOption(opt, und, priced))
        quote = kept[1]
        if sides and "bidGreeks" not in quote:  # what only a quote shown to a client carries
            self._addSideGreeks(opt, quote)
        return quote

    def _optionPrice(self, opt: Contract) -> tuple:
        """An option's valuation now (`PRICED`'s figures). Valuing an option takes a model price
        and its value at the previous close, so it is made once for each state of what it
        depends on (the underlying's price, volatility and close, the time left, the market's
        step) and read from there by every ticker, mark and P&L of that state: an account of a
        thousand options costs a thousand valuations a step, not one per request that reads
        them, and those of a step are made together (`_priceOptions`)."""
        m = self.market
        m.sync()
        und = m.optionUnderlying(opt)
        inputs = self._optionInputs(opt, und, m.isOpen(opt), m.pricingYears(opt))
        kept = self._optionPrices.get(opt.conId)
        if kept is None or kept[0] != inputs:
            kept = self._optionPrices[opt.conId] = (inputs, self._priceOption(opt, und, inputs))
        return kept[1]

    @staticmethod
    def _optionInputs(opt: Contract, und, isOpen: bool, years: float) -> tuple:
        """What an option's valuation follows: its underlying's price (the price its options
        last traded at while their market is closed), volatility and close, the years left, the
        step its options last moved at, and its own terms."""
        return (
            und.price if isOpen else und.optionBasis,
            und.vol,
            years,
            und.close,
            und.optionsMovedAt,
            opt.strike,
            opt.right,
            opt.lastTradeDateOrContractMonth,
        )

    def _priceOption(self, opt: Contract, und, inputs: tuple) -> tuple:
        """One option's `PRICED` figures: its model value on the underlying's smile, quoted a
        percent (at least a tick) either side of it, on its tick."""
        S, _, T = inputs[:3]
        iv = smile(und.vol, S, opt.strike)
        greeks = blackScholes(opt.right, S, opt.strike, T, iv)
        step = increment(self.market.ruleFor(opt), greeks.price)
        half = max(step, greeks.price * 0.01)
        bid = max(roundTo(greeks.price - half, step, math.floor), 0.0)
        ask = max(roundTo(greeks.price + half, step, math.ceil), bid + step)
        closeGreeks = blackScholes(opt.right, und.close, opt.strike, T + 1 / 365, iv)
        last, close = roundTo(greeks.price, step), roundTo(closeGreeks.price, step)
        g = greeks
        return (bid, ask, last, close, step, iv, g.price, g.delta, g.gamma, g.vega, g.theta, S, T)

    def _priceOptions(self, options: list[Contract]) -> list[tuple]:
        """The valuations of `options` (each one's `PRICED` figures), those whose market moved
        since they were last valued made in one pass (`valuation.valueMany`: the very figures
        `_priceOption` gives one at a time), as a market step that moves a whole account's
        options does."""
        m = self.market
        m.sync()
        times: dict[tuple, tuple[bool, float]] = {}  # (kind, expiry) -> (open, years left)
        found, due = [], []
        for opt in options:
            when = times.get((opt.secType, opt.lastTradeDateOrContractMonth))
            if when is None:
                when = times[(opt.secType, opt.lastTradeDateOrContractMonth)] = (
                    m.isOpen(opt),
                    m.pricingYears(opt),
                )
            und = m.optionUnderlying(opt)
            inputs = self._optionInputs(opt, und, *when)
            kept = self._optionPrices.get(opt.conId)
            if kept is None or kept[0] != inputs:
                due.append((len(found), opt, und, inputs))
                found.append(None)
            else:
                found.append(kept[1])
        if not due:
            return found
        priced = valueMany(
            np.array([opt.right.upper().startswith("C") for _, opt, _, _ in due]),
            np.array([inputs[0] for _, _, _, inputs in due], dtype=float),
            np.array([opt.strike for _, opt, _, _ in due], dtype=float),
            np.array([inputs[2] for _, _, _, inputs in due], dtype=float),
            np.array([und.vol for _, _, und, _ in due], dtype=float),
            np.array([und.close for _, _, und, _ in due], dtype=float),
            np.array([m.ruleFor(opt) for _, opt, _, _ in due]),
        )
        figures = zip(
            priced.bid,
            priced.ask,
            priced.last,
            priced.close,
            priced.step.tolist(),
            priced.iv.tolist(),
            priced.price.tolist(),
            priced.delta.tolist(),
            priced.gamma.tolist(),
            priced.vega.tolist(),
            priced.theta.tolist(),
        )
        for (k, opt, _, inputs), row in zip(due, figures):
            found[k] = (*row, inputs[0], inputs[2])
            self._optionPrices[opt.conId] = (inputs, found[k])
        return found

    def _optionMarks(
        self, opt: Contract, priced: tuple | None = None
    ) -> tuple[float, float] | None:
        """(mark, previous close) of an option from its valuation (`priced`, else its own now)
        alone, as its ticker's market price gives them; None when a test fixed its quote or
        orders took from its book (its ticker tells then)."""
        taken = self._taken
        if (
            self._optionOverrides.get(opt.conId)
            or (opt.conId, "bid") in taken
            or (opt.conId, "ask") in taken
        ):
            return None
        bid, ask, last, close = (priced or self._optionPrice(opt))[:4]
        # the model's sizes are never nil: its ticker has a bid and an ask
        return (last if bid <= last <= ask else (bid + ask) * 0.5), close

    def _quoteOption(self, opt: Contract, und, priced: tuple) -> dict:
        """An option's whole quote from its valuation: sizes, the day's figures, open interest,
        exchanges and the model's Greeks."""
        bid, ask, last, close, step, iv = priced[:6]
        greeks, S, T = Greeks(*priced[6:11]), priced[11], priced[12]
        rng = random.Random(f"{opt.conId}:{und.optionsMovedAt}")
        quote = {"minTick": step, "bid": bid, "ask": ask}
        quote["bidSize"], quote["askSize"] = (
            float(rng.randrange(1, 300)),
            float(rng.randrange(1, 300)),
        )
        quote["last"] = last
        quote["lastSize"] = float(rng.randrange(1, 20))
        quote["close"] = close
        quote["open"] = close
        quote["high"], quote["low"] = max(close, last), min(close, last)
        interest, traded = self._interestDraws(opt.conId)
        distance = abs(math.log(opt.strike / S)) if S > 0 else 1.0
        openInterest = float(int(interest * math.exp(-8 * distance)))
        # A gateway sends an option's open interest as the open interest of its side.
        side = "callOpenInterest" if opt.right.upper().startswith("C") else "putOpenInterest"
        quote[side] = openInterest
        quote["volume"] = float(int(openInterest * traded))
        quote["impliedVolatility"] = iv
        quote["histVolatility"] = (
            und.vol * HISTORICAL_SHARE
        )  # the underlying's, as a gateway sends it
        quote["bidExchange"] = _exchanges(rng, OPTION_EXCHANGES)
        quote["askExchange"] = _exchanges(rng, OPTION_EXCHANGES)
        quote["halted"] = 0.0
        quote["modelGreeks"] = self._computation(greeks, iv, S)
        quote["lastGreeks"] = self._computation(greeks, iv, S, price=last)
        quote["_model"] = (greeks, S, T)
        return quote

    def _interestDraws(self, conId: int) -> tuple[int, float]:
        """An option's own draws (seeded by its id, the same every step): the size of its open
        interest at the money, and the share of it traded in a day."""
        found = self._interest.get(conId)
        if found is None:
            rng = random.Random(conId)
            found = self._interest[conId] = (rng.randrange(500, 60_000), rng.uniform(0.05, 1.5))
        return found

    def _addSideGreeks(self, opt: Contract, quote: dict) -> None:
        """The Greeks at the bid and at the ask: an implied volatility each, most of what a
        valuation costs, so made only for a quote a client is shown (a mark needs none)."""
        greeks, S, T = quote["_model"]
        for name, price in (("bidGreeks", quote["bid"]), ("askGreeks", quote["ask"])):
            sideIv = impliedVol(opt.right, S, opt.strike, T, price)
            sideGreeks = blackScholes(opt.right, S, opt.strike, T, sideIv) if sideIv else greeks
            quote[name] = self._computation(sideGreeks, sideIv, S, price=price)

    def _quoteOptions(self, options: list[Contract], priced: list[tuple] | None = None) -> None:
        """The quotes of `options` (valued already when `priced` is given) as `_optionQuote`
        makes them, their Greeks at the bid and at the ask made in one pass
        (`valuation.impliedVolMany`: the very figures `_addSideGreeks` gives one at a time), as
        a market step that moves every live quote does."""
        shown = []
        for opt, valued in zip(options, priced or self._priceOptions(options), strict=True):
            kept = self._optionQuotes.get(opt.conId)
            if kept is None or kept[0] is not valued:
                und = self.market.optionUnderlying(opt)
                kept = self._optionQuotes[opt.conId] = (valued, self._quoteOption(opt, und, valued))
            if "bidGreeks" not in kept[1]:
                shown.append((opt, kept[1]))
        if not shown:
            return
        sides = [(opt, quote, name) for opt, quote in shown for name in ("bid", "ask")]
        models = [quote["_model"] for _, quote, _ in sides]
        call = np.array([opt.right.upper().startswith("C") for opt, _, _ in sides])
        S = np.array([S for _, S, _ in models], dtype=float)
        K = np.array([opt.strike for opt, _, _ in sides], dtype=float)
        T = np.array([T for _, _, T in models], dtype=float)
        price = np.array([quote[name] for _, quote, name in sides], dtype=float)
        iv = impliedVolMany(call, S, K, T, price)
        found = np.flatnonzero(iv == iv)  # NaN: no volatility gives the price
        figures = blackScholesMany(call[found], S[found], K[found], T[found], iv[found])
        sideGreeks: list = [None] * len(sides)
        for k, row in zip(found.tolist(), zip(*(f.tolist() for f in figures))):
            sideGreeks[k] = Greeks(*row)
        for (_, quote, name), (greeks, S, _), sideIv, side in zip(
            sides, models, iv.tolist(), sideGreeks
        ):
            known = side is not None
            quote[name + "Greeks"] = self._computation(
                side if known else greeks, sideIv if known else None, S, price=quote[name]
            )

    @staticmethod
    def _computation(g, iv, S, price=None) -> OptionComputation:
        return OptionComputation(
            tickAttrib=0,
            impliedVol=iv,
            delta=g.delta,
            optPrice=g.price if price is None else price,
            pvDividend=0.0,
            gamma=g.gamma,
            vega=g.vega,
            theta=g.theta,
            undPrice=S,
        )

    def _fillBag(self, ticker: Ticker) -> None:
        """A combo quotes as the sum of its legs: buying pays the legs' asks less the sold legs' bids."""
        bid = ask = last = close = 0.0
        delta = gamma = vega = theta = 0.0
        for leg in ticker.contract.comboLegs:
            legContract = self.market.byConId(leg.conId)
            if legContract is None:
                return
            t = Ticker(contract=legContract)
            self._fill(t, sides=False)
            sign = 1 if leg.action.upper() == "BUY" else -1
            bidSide, askSide = (t.bid, t.ask) if sign > 0 else (t.ask, t.bid)
            bid += sign * leg.ratio * bidSide
            ask += sign * leg.ratio * askSide
            last += sign * leg.ratio * t.last
            close += sign * leg.ratio * t.close
            if t.modelGreeks:
                delta += sign * leg.ratio * t.modelGreeks.delta
                gamma += sign * leg.ratio * t.modelGreeks.gamma
                vega += sign * leg.ratio * t.modelGreeks.vega
                theta += sign * leg.ratio * t.modelGreeks.theta
        ticker.bid, ticker.ask = round(bid, 4), round(ask, 4)
        ticker.bidSize = ticker.askSize = 10.0
        ticker.last, ticker.close = round(last, 4), round(close, 4)
        ticker.modelGreeks = OptionComputation(0, None, delta, last, 0.0, gamma, vega, theta, None)

    # ------------------------------------------------------------------ depth

    def reqMktDepth(
        self, contract: Contract, numRows: int = 5, isSmartDepth: bool = False, mktDepthOptions=None
    ) -> Ticker:
        listed = None if isinstance(contract, Bag) else self.market.byConId(contract.conId)
        if listed is None:
            self.errorEvent.emit(self._nextId(), 200, "No market depth for the request", contract)
            return Ticker(contract=contract)
        if listed.secType == "IND":  # an index has no book
            self.errorEvent.emit(
                self._nextId(),
                10092,
                "Deep market data is not supported for this combination of security type/exchange",
                contract,
            )
            return Ticker(contract=contract)
        rows = MAX_DEPTH_ROWS
        if not 0 < numRows <= rows:
            self.errorEvent.emit(
                self._nextId(),
                DEPTH_REFUSED,
                f"Error validating request: the book shows 1 to {rows} rows a side "
                f"(MAX_DEPTH_ROWS), not {numRows}",
                contract,
            )
            return Ticker(contract=contract)
        ticker = self._ticker(contract)
        self._depthSubs.add(self._key(contract))
        ticker.domBids.clear()
        ticker.domAsks.clear()
        ticker._depthRows = (numRows, isSmartDepth)
        ticker._depthOf = None
        self._fillDepth(ticker)
        return ticker

    def cancelMktDepth(self, contract: Contract, isSmartDepth: bool = False) -> bool:
        key = self._key(contract)
        if key not in self._depthSubs:
            return False
        self._depthSubs.discard(key)
        ticker = self._tickers.get(key)
        if ticker is not None:
            ticker.domBids.clear()
            ticker.domAsks.clear()
            if key not in self._mktSubs:
                self._tickers.pop(key, None)
        return True

    # ------------------------------------------------------------------ option calculations

    def _notAnOption(self, contract: Contract) -> bool:
        """A calculation asked of what is not an option is refused with an error that ends it
        (the client waits out its guard on a warning)."""
        if contract.secType in ("OPT", "FOP"):
            return False
        self.errorEvent.emit(
            self._nextId(),
            322,
            f"Error processing request: the option model prices options only, not a "
            f"{contract.secType} ({contract.localSymbol or contract.symbol})",
            contract,
        )
        return True

    async def calculateOptionPriceAsync(
        self, contract: Contract, volatility: float, underPrice: float, optPrcOptions=None
    ):
        if self._notAnOption(contract):
            return None
        T = self.market.yearsLeft(contract)
        g = blackScholes(contract.right, underPrice, contract.strike, T, volatility)
        return self._computation(g, volatility, underPrice)

    async def calculateImpliedVolatilityAsync(
        self, contract: Contract, optionPrice: float, underPrice: float, implVolOptions=None
    ):
        if self._notAnOption(contract):
            return None
        T = self.market.yearsLeft(contract)
        iv = impliedVol(contract.right, underPrice, contract.strike, T, optionPrice)
        if iv is None:
            return None
        return self._computation(
            blackScholes(contract.right, underPrice, contract.strike, T, iv),
            iv,
            underPrice,
            optionPrice,
        )

    def _refreshingTickers(self) -> Iterator[None]:
        """Every live ticker brought to the market's state, a piece of work between two yields:
        the options among them valued together, their quotes made together, then each ticker,
        told a few dozen at a time (what the gateway writes for them is a piece of the step,
        however many quotes its clients hold)."""
        tickers = list(self._tickers.values())
        options = [t.contract for t in tickers if t.contract.secType in ("OPT", "FOP")]
        for start in range(0, len(options), VALUED_TOGETHER):
            valued = options[start : start + VALUED_TOGETHER]
            priced = self._priceOptions(valued)
            yield
            for at in range(0, len(valued), QUOTED_TOGETHER):
                self._quoteOptions(
                    valued[at : at + QUOTED_TOGETHER], priced[at : at + QUOTED_TOGETHER]
                )
                yield
        changed = set()
        for ticker in tickers:
            if self._tickers.get(self._key(ticker.contract)) is not ticker:
                continue  # cancelled meanwhile
            self._fill(ticker)
            ticker.updateEvent.emit(ticker)
            changed.add(ticker)
            if len(changed) >= TOLD_TOGETHER:
                self.pendingTickersEvent.emit(changed)
                changed = set()
            yield
        if changed:
            self.pendingTickersEvent.emit(changed)

    # ------------------------------------------------------------------ test hooks

    def setPrice(self, symbol: str, price: float, secType: str | None = None) -> None:
        """Puts an underlying (stock, index or future) at an exact price; its options reprice."""
        self.market.setPrice(symbol, price, secType)
        self._refresh()

    def setQuote(self, contract: Contract, **fields) -> None:
        """Fixes exact ticker fields (bid, ask, last, close, sizes, ...) of one contract until cleared.

        On a stock, index or future a given `last` also becomes the price its options follow."""
        und = self.market.underlyings.get(contract.conId)
        if und is not None:
            und.overrides.update(fields)
            last = fields.get("last")
            # A NaN last is "not arrived" on the ticker; the options keep following the old price.
            if last is not None and math.isfinite(last):
                und.price = und.optionBasis = last
        elif contract.conId in self.market.options:
            self._optionOverrides.setdefault(contract.conId, {}).update(fields)
        else:
            raise ValueError(f"Contract is not qualified or not listed: {contract}")
        self._refresh()

    def setHalted(self, contract: Contract, halted: bool = True) -> None:
        self.market.underlyings[contract.conId].halted = halted
        self._refresh()

    def _clearOverrides(self) -> None:
        super()._clearOverrides()
        for und in self.market.underlyings.values():
            und.overrides.clear()
        self._optionOverrides = {}
