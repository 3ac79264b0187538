"""The simulated broker: the broker client's calls and events over a `SimMarket`.

`SimBroker` offers the methods and events of the ib_async `IB` client that the commands
and the host use, and answers with the client's own record types (contracts, tickers
with model Greeks, trades, fills, portfolio items, P&L, bars, depth levels, contract
details, market rules). Marketable limit and market orders fill at the touch; resting
orders fill when a later step or hook makes them marketable. Positions, portfolio items,
account values and P&L follow the fills.

Test hooks set exact states: `setQuote`, `setPrice`, `setPosition`, `setAccountValue`,
`addTrade`, `clearOverrides`, `step`, and the clock (`clock.set`, `clock.advance`).
"""

from __future__ import annotations

import asyncio
import copy
import dataclasses
import math
import random
import re
from datetime import date, datetime, timedelta, timezone

from eventkit import Event
from ib_async import (
    AccountValue,
    Bag,
    BarData,
    BarDataList,
    CommissionReport,
    Contract,
    ContractDescription,
    DOMLevel,
    Execution,
    Fill,
    OptionChain,
    OptionComputation,
    Order,
    OrderState,
    OrderStatus,
    PnL,
    PnLSingle,
    PortfolioItem,
    Position,
    Ticker,
    Trade,
    TradeLogEntry,
)

from .simmarket import (
    EASTERN,
    MARKET_RULES,
    SimClock,
    SimMarket,
    blackScholes,
    impliedVol,
    increment,
    roundTo,
)

EVENTS = (
    "connectedEvent disconnectedEvent updateEvent pendingTickersEvent barUpdateEvent newOrderEvent "
    "orderModifyEvent cancelOrderEvent openOrderEvent orderStatusEvent execDetailsEvent "
    "commissionReportEvent updatePortfolioEvent positionEvent accountValueEvent accountSummaryEvent "
    "pnlEvent pnlSingleEvent errorEvent timeoutEvent"
).split()
MARKET_MAKERS = ["NSDQ", "ARCA", "BATS", "EDGX", "IEX", "MEMX", "NYSE"]
BAR_SECONDS = {"sec": 1, "min": 60, "hour": 3600, "day": 86400, "week": 7 * 86400, "month": 30 * 86400}
MAX_BARS = 20_000
ACCOUNT_TAGS = (
    "NetLiquidation TotalCashValue AvailableFunds BuyingPower ExcessLiquidity GrossPositionValue "
    "InitMarginReq MaintMarginReq EquityWithLoanValue FullAvailableFunds FullExcessLiquidity "
    "UnrealizedPnL RealizedPnL SettledCash Cushion"
).split()


class _Client:
    """The small part of the low-level client that callers read."""

    def __init__(self, broker: "SimBroker"):
        self._broker = broker
        self.host, self.port = "sim", 0

    @property
    def clientId(self) -> int:
        return self._broker.clientId

    def isConnected(self) -> bool:
        return self._broker.isConnected()

    def isReady(self) -> bool:
        return self._broker.isConnected()

    def getReqId(self) -> int:
        return self._broker._nextId()

    def serverVersion(self) -> int:
        return 178


class _Holding:
    """One position: signed quantity, average cost per unit (multiplier included), realized P&L."""

    def __init__(self, contract: Contract):
        self.contract = contract
        self.position = 0.0
        self.avgCost = 0.0
        self.realized = 0.0


class SimBroker:
    """A stand-in for `ib_async.IB` answering from a seeded, deterministic market."""

    def __init__(
        self,
        seed: int = 7,
        clock: SimClock | None = None,
        *,
        account: str = "DU1234567",
        cash: float = 100_000.0,
        clientId: int = 0,
    ):
        self.market = SimMarket(seed, clock)
        self.clock = self.market.clock
        self.account = account
        self.clientId = clientId
        self.cash = cash
        self.client = _Client(self)
        for name in EVENTS:
            setattr(self, name, Event(name))
        self._connected = False
        self._reqId = 0
        self._orderId = 0
        self._permId = 1_000_000
        self._execSeq = 0
        self._tickers: dict[object, Ticker] = {}  # contract key -> ticker
        self._mktSubs: set[object] = set()
        self._depthSubs: set[object] = set()
        self._trades: dict[int, Trade] = {}  # permId -> trade
        self._fills: list[Fill] = []
        self._holdings: dict[int, _Holding] = {}
        self._pnlSingles: dict[int, PnLSingle] = {}
        self._pnl: PnL | None = None
        self._accountOverrides: dict[str, str] = {}
        self._accountValues: dict[str, AccountValue] = {}
        self._optionOverrides: dict[int, dict] = {}
        self._held: set[int] = set()  # permIds of orders a test put on the books to stay as set

    def __repr__(self) -> str:
        return f"<SimBroker seed={self.market.seed} account={self.account} connected={self._connected}>"

    # ------------------------------------------------------------------ connection

    def connect(self, host: str = "sim", port: int = 0, clientId: int = 0, **_kw) -> "SimBroker":
        self.clientId = clientId or self.clientId
        if not self._connected:
            self._connected = True
            self._publishAccount()
            self.connectedEvent.emit()
        return self

    async def connectAsync(self, host: str = "sim", port: int = 0, clientId: int = 0, **kw) -> "SimBroker":
        return self.connect(host, port, clientId, **kw)

    def disconnect(self) -> str | None:
        if not self._connected:
            return None
        self._connected = False
        self.disconnectedEvent.emit()
        return "Disconnected from the simulated broker"

    def isConnected(self) -> bool:
        return self._connected

    def managedAccounts(self) -> list[str]:
        return [self.account]

    def reqCurrentTime(self) -> datetime:
        return self.clock.now().astimezone(timezone.utc)

    async def reqCurrentTimeAsync(self) -> datetime:
        return self.reqCurrentTime()

    def _nextId(self) -> int:
        self._reqId += 1
        return self._reqId

    # ------------------------------------------------------------------ contracts

    def _lookup(self, c: Contract) -> list[Contract]:
        """Every listed contract that matches the fields `c` sets."""
        m = self.market
        if c.conId:
            found = m.byConId(c.conId)
            return [found] if found else []
        sec, sym = c.secType, c.symbol.upper()
        if sec in ("OPT", "FOP") or (not sec and c.localSymbol and len(c.localSymbol) > 15):
            return self._lookupOption(c)
        if sec == "FUT" or sec == "CONTFUT":
            futs = m.futuresOf(sym) or [u for u in m.underlyings.values() if u.contract.localSymbol == c.localSymbol]
            month = c.lastTradeDateOrContractMonth
            hits = [u.contract for u in futs if not month or u.contract.lastTradeDateOrContractMonth.startswith(month)]
            if c.localSymbol:
                hits = [h for h in hits if h.localSymbol == c.localSymbol]
            return hits[:1] if sec == "CONTFUT" else hits
        kinds = [sec] if sec else ["STK", "IND"]
        return [u.contract for k in kinds for u in [m.underlying(k, sym)] if u]

    def _lookupOption(self, c: Contract) -> list[Contract]:
        m = self.market
        if c.localSymbol and not c.lastTradeDateOrContractMonth:
            match = re.fullmatch(r"(\w+)\s*(\d{6})([CP])(\d{8})", c.localSymbol.strip())
            if not match:
                return []
            root, ymd, right, strike = match.groups()
            sym = "SPX" if root == "SPXW" else root
            found = m.option(sym, "20" + ymd, right, int(strike) / 1000)
            return [found] if found else []
        sym = c.symbol.upper()
        chain = m.chains.get(sym)
        if not chain:
            return []
        expiries = [e for e in chain[0] if not c.lastTradeDateOrContractMonth or e.startswith(c.lastTradeDateOrContractMonth)]
        rights = [c.right[0].upper()] if c.right else ["C", "P"]
        strikes = [c.strike] if c.strike else chain[1]
        hits = [m.option(sym, e, r, k) for e in expiries for r in rights for k in strikes]
        return [h for h in hits if h]

    async def reqContractDetailsAsync(self, contract: Contract) -> list:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return []
        return [self.market.details(found) for found in self._lookup(contract)]

    def reqContractDetails(self, contract: Contract) -> list:
        return [self.market.details(found) for found in self._lookup(contract)] if contract.secType != "BAG" else []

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

    def qualifyContracts(self, *contracts: Contract) -> list:
        return _runNow(self.qualifyContractsAsync(*contracts))

    async def reqMatchingSymbolsAsync(self, pattern: str) -> list[ContractDescription]:
        pattern = pattern.upper()
        return [
            ContractDescription(contract=u.contract, derivativeSecTypes=["OPT"] if u.contract.symbol in self.market.chains else [])
            for u in self.market.underlyings.values()
            if u.contract.secType != "FUT" and u.contract.symbol.startswith(pattern)
        ]

    async def reqMarketRuleAsync(self, marketRuleId: int) -> list:
        return list(MARKET_RULES.get(int(marketRuleId), []))

    def reqMarketRule(self, marketRuleId: int) -> list:
        return list(MARKET_RULES.get(int(marketRuleId), []))

    async def reqSecDefOptParamsAsync(
        self, underlyingSymbol: str, futFopExchange: str = "", underlyingSecType: str = "", underlyingConId: int = 0
    ) -> list[OptionChain]:
        chain = self.market.chains.get(underlyingSymbol.upper())
        if not chain:
            return []
        expiries, strikes, tradingClass = chain
        und = self.market.optionUnderlying(Contract(symbol=underlyingSymbol.upper()))
        return [
            OptionChain(exchange, und.contract.conId, tradingClass, "100", list(expiries), list(strikes))
            for exchange in ("SMART", "CBOE")
        ]

    def reqSecDefOptParams(self, *args, **kw) -> list[OptionChain]:
        return _runNow(self.reqSecDefOptParamsAsync(*args, **kw))

    async def reqFundamentalDataAsync(self, contract: Contract, reportType: str, fundamentalDataOptions=None) -> str:
        und = self.market.underlyings.get(contract.conId)
        if not und or contract.secType != "STK":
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

    # ------------------------------------------------------------------ market data

    @staticmethod
    def _key(contract: Contract) -> object:
        if isinstance(contract, Bag) or contract.secType == "BAG":
            return ("BAG",) + tuple((leg.conId, leg.ratio, leg.action) for leg in contract.comboLegs)
        return contract.conId

    def reqMktData(self, contract: Contract, genericTickList: str = "", snapshot: bool = False,
                   regulatorySnapshot: bool = False, mktDataOptions=None) -> Ticker:
        if snapshot or regulatorySnapshot:  # one answer, no standing subscription
            return self._fresh(contract)
        ticker = self._ticker(contract)
        self._mktSubs.add(self._key(contract))
        self.pendingTickersEvent.emit({ticker})
        return ticker

    def cancelMktData(self, contract: Contract) -> bool:
        key = self._key(contract)
        if key not in self._mktSubs:
            return False
        self._mktSubs.discard(key)
        if key not in self._depthSubs:
            self._tickers.pop(key, None)
        return True

    def ticker(self, contract: Contract) -> Ticker | None:
        return self._tickers.get(self._key(contract))

    def tickers(self) -> list[Ticker]:
        return list(self._tickers.values())

    def pendingTickers(self) -> list[Ticker]:
        return []

    async def reqTickersAsync(self, *contracts: Contract, regulatorySnapshot: bool = False) -> list[Ticker]:
        return [self._fresh(c) for c in contracts]

    def reqTickers(self, *contracts: Contract, regulatorySnapshot: bool = False) -> list[Ticker]:
        return [self._fresh(c) for c in contracts]

    def reqMarketDataType(self, marketDataType: int) -> None:
        """Every answer here is live data; the request is accepted and changes nothing."""

    def _fresh(self, contract: Contract) -> Ticker:
        ticker = self._tickers.get(self._key(contract)) or Ticker(contract=contract)
        self._fill(ticker)
        return ticker

    def _ticker(self, contract: Contract) -> Ticker:
        key = self._key(contract)
        if not isinstance(contract, Bag) and not self.market.byConId(contract.conId):
            # As a gateway does: an error event, and a ticker that never fills.
            self.errorEvent.emit(self._nextId(), 200, "No security definition has been found for the request", contract)
            return Ticker(contract=contract)
        if key not in self._tickers:
            self._tickers[key] = Ticker(contract=contract)
        ticker = self._tickers[key]
        self._fill(ticker)
        return ticker

    def _fill(self, ticker: Ticker) -> None:
        """Write the market's current state into a ticker, then any exact values a test set."""
        c = ticker.contract
        now = self.clock.now().astimezone(timezone.utc)
        ticker.time = now
        ticker.timestamp = now.timestamp()
        if isinstance(c, Bag) or c.secType == "BAG":
            self._fillBag(ticker)
        elif c.secType == "OPT":
            self._fillOption(ticker)
        else:
            self._fillUnderlying(ticker)
        und = self.market.underlyings.get(c.conId)
        for name, value in (und.overrides if und else self._optionOverrides.get(c.conId, {})).items():
            setattr(ticker, name, value)
        self._fillDepth(ticker)

    def _fillUnderlying(self, ticker: Ticker) -> None:
        und = self.market.underlyings[ticker.contract.conId]
        step = increment(und.ruleId, und.price)
        rng = random.Random(f"{ticker.contract.conId}:{self.market.steps}")
        ticker.minTick = step
        ticker.last, ticker.close = und.price, und.close
        ticker.open, ticker.high, ticker.low = und.open, und.high, und.low
        ticker.volume = und.volume
        ticker.vwap = roundTo((und.open + und.high + und.low + und.price) / 4, step)
        ticker.lastSize = float(rng.randrange(1, 50) * (100 if ticker.contract.secType == "STK" else 1))
        ticker.halted = 2.0 if und.halted else 0.0
        ticker.histVolatility = und.vol * 0.95
        ticker.impliedVolatility = und.vol
        ticker.rtHistVolatility = und.vol * 0.9
        ticker.avVolume = und.volume * 1.1
        ticker.tradeRate, ticker.volumeRate = float(rng.randrange(20, 400)), float(rng.randrange(5_000, 90_000))
        if ticker.contract.secType == "IND":  # an index has no book: last and close only
            return
        spreadTicks = 1 if ticker.contract.secType != "STK" or und.price > 5 else 2
        ticker.bid = roundTo(und.price, step)
        ticker.ask = roundTo(ticker.bid + spreadTicks * step, step)
        ticker.bidSize = float(rng.randrange(1, 40) * (100 if ticker.contract.secType == "STK" else 1))
        ticker.askSize = float(rng.randrange(1, 40) * (100 if ticker.contract.secType == "STK" else 1))
        if ticker.contract.secType == "STK":
            ticker.shortable = 3.0  # easy to borrow
            ticker.shortableShares = float(rng.randrange(1, 90) * 1_000_000)
            chain = self.market.chains.get(ticker.contract.symbol)
            if chain:
                ticker.callOpenInterest = float(rng.randrange(100_000, 3_000_000))
                ticker.putOpenInterest = float(rng.randrange(100_000, 3_000_000))
        elif ticker.contract.secType == "FUT":
            ticker.futuresOpenInterest = float(rng.randrange(50_000, 2_000_000))

    def _fillOption(self, ticker: Ticker) -> None:
        opt = ticker.contract
        m = self.market
        greeks, iv, S = m.optionModel(opt)
        und = m.optionUnderlying(opt)
        ruleId = m.optionRule(opt.symbol)
        step = increment(ruleId, greeks.price)
        T = m.yearsLeft(opt)
        half = max(step, greeks.price * 0.01)
        bid = max(roundTo(greeks.price - half, step, math.floor), 0.0)
        ask = max(roundTo(greeks.price + half, step, math.ceil), bid + step)
        closeGreeks = blackScholes(opt.right, und.close, opt.strike, T + 1 / 365, iv)
        rng = random.Random(f"{opt.conId}:{m.steps}")
        ticker.minTick = step
        ticker.bid, ticker.ask = bid, ask
        ticker.bidSize, ticker.askSize = float(rng.randrange(1, 300)), float(rng.randrange(1, 300))
        ticker.last = roundTo(greeks.price, step)
        ticker.lastSize = float(rng.randrange(1, 20))
        ticker.close = roundTo(closeGreeks.price, step)
        ticker.open = ticker.close
        ticker.high, ticker.low = max(ticker.close, ticker.last), min(ticker.close, ticker.last)
        oiRng = random.Random(opt.conId)
        distance = abs(math.log(opt.strike / S)) if S > 0 else 1.0
        ticker.openInterest = float(int(oiRng.randrange(500, 60_000) * math.exp(-8 * distance)))
        ticker.volume = float(int(ticker.openInterest * oiRng.uniform(0.05, 1.5)))
        ticker.impliedVolatility = iv
        ticker.halted = 0.0
        ticker.modelGreeks = self._computation(greeks, iv, S)
        ticker.lastGreeks = self._computation(greeks, iv, S, price=ticker.last)
        for side, price in (("bidGreeks", bid), ("askGreeks", ask)):
            sideIv = impliedVol(opt.right, S, opt.strike, T, price)
            sideGreeks = blackScholes(opt.right, S, opt.strike, T, sideIv) if sideIv else greeks
            setattr(ticker, side, self._computation(sideGreeks, sideIv, S, price=price))

    @staticmethod
    def _computation(g, iv, S, price=None) -> OptionComputation:
        return OptionComputation(
            tickAttrib=0, impliedVol=iv, delta=g.delta, optPrice=g.price if price is None else price,
            pvDividend=0.0, gamma=g.gamma, vega=g.vega, theta=g.theta, undPrice=S,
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
            self._fill(t)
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

    def reqMktDepth(self, contract: Contract, numRows: int = 5, isSmartDepth: bool = False, mktDepthOptions=None) -> Ticker:
        if isinstance(contract, Bag) or not self.market.byConId(contract.conId):
            self.errorEvent.emit(self._nextId(), 200, "No market depth for the request", contract)
            return Ticker(contract=contract)
        ticker = self._ticker(contract)
        self._depthSubs.add(self._key(contract))
        ticker.domBids.clear()
        ticker.domAsks.clear()
        ticker._depthRows = (numRows, isSmartDepth)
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

    def _fillDepth(self, ticker: Ticker) -> None:
        rows = getattr(ticker, "_depthRows", None)
        if rows is None or self._key(ticker.contract) not in self._depthSubs or ticker.bid != ticker.bid:
            return
        numRows, smart = rows
        rng = random.Random(f"depth:{ticker.contract.conId}:{self.market.steps}")
        step = ticker.minTick
        for side, best, sign in ((ticker.domBids, ticker.bid, -1), (ticker.domAsks, ticker.ask, 1)):
            side.clear()
            level = 0
            while len(side) < numRows:
                price = roundTo(best + sign * level * step, step)
                makers = rng.sample(MARKET_MAKERS, rng.randrange(1, 4)) if smart else [""]
                for maker in makers[: numRows - len(side)]:
                    side.append(DOMLevel(price, float(rng.randrange(1, 30) * 100), maker))
                level += 1

    # ------------------------------------------------------------------ history

    async def reqHistoricalDataAsync(
        self, contract: Contract, endDateTime="", durationStr: str = "1 D", barSizeSetting: str = "1 min",
        whatToShow: str = "TRADES", useRTH: bool = True, formatDate: int = 1, keepUpToDate: bool = False,
        chartOptions=None, timeout: float = 60,
    ) -> BarDataList:
        bars = BarDataList()
        bars.reqId, bars.contract, bars.endDateTime = self._nextId(), contract, endDateTime
        bars.durationStr, bars.barSizeSetting, bars.whatToShow = durationStr, barSizeSetting, whatToShow
        bars.useRTH, bars.formatDate, bars.keepUpToDate, bars.chartOptions = useRTH, formatDate, keepUpToDate, chartOptions or []
        und = self.market.underlyings.get(contract.conId)
        size, span = _barSeconds(barSizeSetting), _duration(durationStr)
        if und is None or not size or not span:
            return bars
        end = _endTime(endDateTime) or self.clock.now()
        stamps = _barStamps(contract.secType, end.astimezone(EASTERN), size, span, useRTH)
        rng = random.Random(f"bars:{contract.conId}:{size}:{int(stamps[-1].timestamp()) if stamps else 0}")
        step = increment(und.ruleId, und.price)
        vol = und.vol * math.sqrt(size / (252 * 6.5 * 3600)) if size < 86400 else und.vol * math.sqrt(size / 86400 / 252)
        close = und.price
        made = []
        for stamp in reversed(stamps):  # walk back from the current price
            open_ = close / math.exp(vol * rng.gauss(0, 1))
            hi = max(open_, close) * (1 + abs(rng.gauss(0, vol / 2)))
            lo = min(open_, close) * (1 - abs(rng.gauss(0, vol / 2)))
            volume = float(rng.randrange(1, 500) * (100 if contract.secType == "STK" else 1))
            day = stamp.date() if size >= 86400 else (stamp.astimezone(timezone.utc) if formatDate == 2 else stamp)
            made.append(BarData(day, roundTo(open_, step), roundTo(hi, step), roundTo(lo, step), roundTo(close, step),
                                volume, roundTo((hi + lo + close) / 3, step), rng.randrange(1, 900)))
            close = open_
        bars.extend(reversed(made))
        return bars

    def reqHistoricalData(self, *args, **kw) -> BarDataList:
        return _runNow(self.reqHistoricalDataAsync(*args, **kw))

    # ------------------------------------------------------------------ option calculations

    async def calculateOptionPriceAsync(self, contract: Contract, volatility: float, underPrice: float, optPrcOptions=None):
        T = self.market.yearsLeft(contract)
        g = blackScholes(contract.right, underPrice, contract.strike, T, volatility)
        return self._computation(g, volatility, underPrice)

    async def calculateImpliedVolatilityAsync(self, contract: Contract, optionPrice: float, underPrice: float, implVolOptions=None):
        T = self.market.yearsLeft(contract)
        iv = impliedVol(contract.right, underPrice, contract.strike, T, optionPrice)
        if iv is None:
            return None
        return self._computation(blackScholes(contract.right, underPrice, contract.strike, T, iv), iv, underPrice, optionPrice)

    # ------------------------------------------------------------------ orders

    def placeOrder(self, contract: Contract, order: Order) -> Trade:
        """Sends (or, with a known order id, changes) an order; it works or fills on the next loop turn."""
        now = self.clock.now().astimezone(timezone.utc)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        order.clientId = order.clientId or self.clientId
        existing = next((t for t in self._trades.values() if t.order.orderId == order.orderId and t.order.clientId == order.clientId), None)
        if existing and existing.orderStatus.status not in OrderStatus.DoneStates:
            existing.order = order
            existing.log.append(TradeLogEntry(now, existing.orderStatus.status, "Modify"))
            self.orderModifyEvent.emit(existing)
            existing.modifyEvent.emit(existing)
            self._later(self._work, existing)
            return existing
        self._permId += 1
        order.permId = self._permId
        order.account = order.account or self.account
        status = OrderStatus(orderId=order.orderId, status=OrderStatus.PendingSubmit, remaining=order.totalQuantity,
                             permId=order.permId, clientId=order.clientId, parentId=order.parentId)
        trade = Trade(contract, order, status, [], [TradeLogEntry(now, OrderStatus.PendingSubmit, "")])
        self._trades[order.permId] = trade
        self.newOrderEvent.emit(trade)
        self._later(self._submit, trade)
        return trade

    def cancelOrder(self, order: Order, manualCancelOrderTime: str = "") -> Trade | None:
        trade = next((t for t in self._trades.values() if t.order is order or t.order.permId == order.permId and order.permId), None)
        if trade is None or trade.orderStatus.status in OrderStatus.DoneStates:
            return trade
        now = self.clock.now().astimezone(timezone.utc)
        trade.orderStatus.status = OrderStatus.PendingCancel
        trade.log.append(TradeLogEntry(now, OrderStatus.PendingCancel, ""))
        self.cancelOrderEvent.emit(trade)
        trade.cancelEvent.emit(trade)
        self._later(self._cancelled, trade)
        return trade

    def reqGlobalCancel(self) -> None:
        for trade in self.openTrades():
            self.cancelOrder(trade.order)

    async def whatIfOrderAsync(self, contract: Contract, order: Order) -> OrderState:
        values = self._account()
        price = self._touch(contract, order.action)
        change = abs(order.totalQuantity) * (price or 0) * _multiplier(contract) * 0.25
        return OrderState(
            status="PreSubmitted",
            initMarginBefore=f"{values['InitMarginReq']:.2f}", initMarginChange=f"{change:.2f}",
            initMarginAfter=f"{values['InitMarginReq'] + change:.2f}",
            maintMarginBefore=f"{values['MaintMarginReq']:.2f}", maintMarginChange=f"{change * 0.8:.2f}",
            maintMarginAfter=f"{values['MaintMarginReq'] + change * 0.8:.2f}",
            equityWithLoanBefore=f"{values['EquityWithLoanValue']:.2f}", equityWithLoanChange="0",
            equityWithLoanAfter=f"{values['EquityWithLoanValue']:.2f}",
            commission=self._commission(contract, order.totalQuantity, price or 0), commissionCurrency="USD",
        )

    def trades(self) -> list[Trade]:
        return list(self._trades.values())

    def openTrades(self) -> list[Trade]:
        return [t for t in self._trades.values() if t.orderStatus.status not in OrderStatus.DoneStates]

    def orders(self) -> list[Order]:
        return [t.order for t in self._trades.values()]

    def openOrders(self) -> list[Order]:
        return [t.order for t in self.openTrades()]

    async def reqOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    async def reqAllOpenOrdersAsync(self) -> list[Trade]:
        return self.openTrades()

    def reqAllOpenOrders(self) -> list[Trade]:
        return self.openTrades()

    def fills(self) -> list[Fill]:
        return list(self._fills)

    def executions(self) -> list[Execution]:
        return [f.execution for f in self._fills]

    async def reqExecutionsAsync(self, execFilter=None) -> list[Fill]:
        if execFilter is None:
            return list(self._fills)
        return [f for f in self._fills if (not execFilter.clientId or f.execution.clientId == execFilter.clientId)
                and (not execFilter.symbol or f.contract.symbol == execFilter.symbol)
                and (not execFilter.secType or f.contract.secType == execFilter.secType)]

    def reqExecutions(self, execFilter=None) -> list[Fill]:
        return _runNow(self.reqExecutionsAsync(execFilter))

    def _later(self, fn, *args) -> None:
        """Broker replies arrive on a later turn of the loop, as from a real gateway."""
        try:
            asyncio.get_running_loop().call_soon(fn, *args)
        except RuntimeError:
            fn(*args)

    def _status(self, trade: Trade, status: str, message: str = "") -> None:
        trade.orderStatus.status = status
        trade.log.append(TradeLogEntry(self.clock.now().astimezone(timezone.utc), status, message))
        self.orderStatusEvent.emit(trade)
        trade.statusEvent.emit(trade)

    def _submit(self, trade: Trade) -> None:
        if trade.orderStatus.status != OrderStatus.PendingSubmit:
            return
        if trade.order.totalQuantity <= 0 or trade.order.action.upper() not in ("BUY", "SELL"):
            self._status(trade, OrderStatus.Inactive, "Order rejected: needs BUY or SELL and a positive quantity")
            return
        self.openOrderEvent.emit(trade)
        self._status(trade, OrderStatus.Submitted)
        self._work(trade)

    def _cancelled(self, trade: Trade) -> None:
        if trade.orderStatus.status in OrderStatus.DoneStates:
            return
        self._status(trade, OrderStatus.Cancelled)
        trade.cancelledEvent.emit(trade)

    def _touch(self, contract: Contract, action: str) -> float | None:
        """The price an order of this side trades at now: the ask to buy, the bid to sell."""
        t = Ticker(contract=contract)
        self._fill(t)
        price = t.ask if action.upper() == "BUY" else t.bid
        if price != price:  # an index or a quote without a book trades at its last
            price = t.last
        return None if price != price else price

    def _fillPrice(self, trade: Trade) -> float | None:
        """The price at which a working order fills now, or None while it is not marketable."""
        o, buy = trade.order, trade.order.action.upper() == "BUY"
        touch = self._touch(trade.contract, o.action)
        if touch is None:
            return None
        kind = o.orderType.upper()
        if kind in ("MKT", "MOC", "MTL"):
            return touch
        if kind in ("STP", "STP LMT", "TRAIL"):
            last = self._touch(trade.contract, "SELL" if buy else "BUY")
            triggered = last is not None and (last >= o.auxPrice if buy else last <= o.auxPrice)
            if not triggered:
                return None
            if kind == "STP":
                return touch
        if kind in ("MIDPRICE", "PEG MID", "SNAP MID"):
            mid = (touch + (self._touch(trade.contract, "SELL" if buy else "BUY") or touch)) / 2
            step = increment(self.market.ruleFor(trade.contract), mid) if not isinstance(trade.contract, Bag) else 0.01
            mid = roundTo(mid, step, math.ceil if buy else math.floor)
            limit = o.lmtPrice if _isSet(o.lmtPrice) else None
            if limit is not None and (mid > limit if buy else mid < limit):
                return None
            return mid
        limit = o.lmtPrice
        if not _isSet(limit):
            return None
        return touch if (limit >= touch if buy else limit <= touch) else None

    def _work(self, trade: Trade) -> None:
        if trade.orderStatus.status != OrderStatus.Submitted or trade.order.permId in self._held:
            return  # not yet working, done, or kept in the state a test set
        price = self._fillPrice(trade)
        if price is None:
            return
        quantity = trade.order.totalQuantity - trade.orderStatus.filled
        if quantity <= 0:
            return
        if isinstance(trade.contract, Bag) or trade.contract.secType == "BAG":
            self._fillBagOrder(trade, quantity, price)
        else:
            self._execute(trade, trade.contract, trade.order.action, quantity, price)
        self._finish(trade, quantity, price)

    def _fillBagOrder(self, trade: Trade, quantity: float, price: float) -> None:
        for leg in trade.contract.comboLegs:
            legContract = self.market.byConId(leg.conId)
            action = leg.action.upper()
            if trade.order.action.upper() == "SELL":
                action = "SELL" if action == "BUY" else "BUY"
            legPrice = self._touch(legContract, action)
            self._execute(trade, legContract, action, quantity * leg.ratio, legPrice)

    def _finish(self, trade: Trade, quantity: float, price: float) -> None:
        st = trade.orderStatus
        done = st.filled
        st.avgFillPrice = (st.avgFillPrice * done + price * quantity) / (done + quantity)
        st.filled = done + quantity
        st.remaining = trade.order.totalQuantity - st.filled
        st.lastFillPrice = price
        self._status(trade, OrderStatus.Filled if st.remaining <= 0 else OrderStatus.Submitted, "Fill {}@{}".format(quantity, price))
        if st.remaining <= 0:
            trade.filledEvent.emit(trade)
        self._publishAccount()

    def _execute(self, trade: Trade, contract: Contract, action: str, quantity: float, price: float) -> None:
        """One execution: fill record, commission, position and cash."""
        self._execSeq += 1
        now = self.clock.now().astimezone(timezone.utc)
        execId = f"0000e1a7.{self._execSeq:08x}.01.01"
        held = self._holdings.setdefault(contract.conId, _Holding(contract))
        signed = quantity if action == "BUY" else -quantity
        realized = self._applyToHolding(held, signed, price * _multiplier(contract))
        commission = self._commission(contract, quantity, price)
        held.realized += realized - commission if realized else 0.0
        self.cash -= signed * price * _multiplier(contract) + commission
        execution = Execution(
            execId=execId, time=now, acctNumber=self.account, exchange=contract.exchange or "SMART",
            side="BOT" if action == "BUY" else "SLD", shares=quantity, price=price, permId=trade.order.permId,
            clientId=trade.order.clientId, orderId=trade.order.orderId, cumQty=trade.orderStatus.filled + quantity,
            avgPrice=price, orderRef=trade.order.orderRef, lastLiquidity=1,
        )
        report = CommissionReport(execId, commission, "USD", realized - commission if realized else 0.0)
        fill = Fill(contract, execution, report, now)
        trade.fills.append(fill)
        self._fills.append(fill)
        self.execDetailsEvent.emit(trade, fill)
        trade.fillEvent.emit(trade, fill)
        self.commissionReportEvent.emit(trade, fill, report)
        trade.commissionReportEvent.emit(trade, fill, report)
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))

    @staticmethod
    def _applyToHolding(held: _Holding, signed: float, unitCost: float) -> float:
        """Average-cost bookkeeping; answers the realized profit of the part that closes."""
        realized = 0.0
        if held.position == 0:
            held.position, held.avgCost = signed, unitCost
            return realized
        if (held.position > 0) == (signed > 0):
            total = held.position + signed
            held.avgCost = (held.avgCost * held.position + unitCost * signed) / total
            held.position = total
            return realized
        closing = min(abs(signed), abs(held.position)) * (1 if signed < 0 else -1)
        realized = closing * (unitCost - held.avgCost)
        held.position += signed
        if held.position == 0:
            held.avgCost = 0.0
        elif (held.position > 0) == (signed > 0):  # flipped: the rest opens at this price
            held.avgCost = unitCost
        return realized

    @staticmethod
    def _commission(contract: Contract, quantity: float, price: float) -> float:
        if contract.secType == "STK":
            return round(min(max(0.005 * quantity, 1.0), 0.01 * quantity * price), 4)
        if contract.secType in ("OPT", "FOP"):
            return round(0.65 * quantity, 4)
        if contract.secType == "FUT":
            return round(2.25 * quantity, 4)
        return 0.0

    # ------------------------------------------------------------------ account

    def _mark(self, contract: Contract) -> float:
        t = Ticker(contract=contract)
        self._fill(t)
        price = t.marketPrice()
        return t.close if price != price else price

    def _portfolioItem(self, held: _Holding) -> PortfolioItem:
        price = self._mark(held.contract)
        value = held.position * price * _multiplier(held.contract)
        return PortfolioItem(held.contract, held.position, price, round(value, 2), held.avgCost,
                             round(value - held.position * held.avgCost, 2), round(held.realized, 2), self.account)

    def _account(self) -> dict[str, float]:
        items = [self._portfolioItem(h) for h in self._holdings.values() if h.position]
        gross = sum(abs(i.marketValue) for i in items)
        net = self.cash + sum(i.marketValue for i in items)
        init, maint = gross * 0.25, gross * 0.2
        values = {
            "NetLiquidation": net, "TotalCashValue": self.cash, "SettledCash": self.cash,
            "AvailableFunds": net - init, "FullAvailableFunds": net - init, "BuyingPower": max(net - init, 0) * 4,
            "ExcessLiquidity": net - maint, "FullExcessLiquidity": net - maint, "GrossPositionValue": gross,
            "InitMarginReq": init, "MaintMarginReq": maint, "EquityWithLoanValue": net,
            "UnrealizedPnL": sum(i.unrealizedPNL for i in items),
            "RealizedPnL": sum(h.realized for h in self._holdings.values()),
            "Cushion": (net - maint) / net if net else 0.0,
        }
        return {k: round(v, 2) for k, v in values.items()}

    def _publishAccount(self) -> None:
        """Recomputes account values, portfolio and P&L, emitting the events of what changed."""
        if not self._connected:
            return
        for tag, value in self._account().items():
            text = self._accountOverrides.get(tag, f"{value:.2f}")
            old = self._accountValues.get(tag)
            if old is None or old.value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
                self.accountSummaryEvent.emit(av)
        for tag, text in self._accountOverrides.items():
            if tag not in self._accountValues or self._accountValues[tag].value != text:
                av = AccountValue(self.account, tag, text, "USD", "")
                self._accountValues[tag] = av
                self.accountValueEvent.emit(av)
        for held in self._holdings.values():
            self.updatePortfolioEvent.emit(self._portfolioItem(held))
        self._updatePnL()

    def accountValues(self, account: str = "") -> list[AccountValue]:
        return list(self._accountValues.values())

    def accountSummary(self, account: str = "") -> list[AccountValue]:
        return [v for v in self._accountValues.values() if v.tag in ACCOUNT_TAGS]

    async def accountSummaryAsync(self, account: str = "") -> list[AccountValue]:
        return self.accountSummary(account)

    async def reqAccountSummaryAsync(self) -> None:
        self._publishAccount()

    async def reqAccountUpdatesAsync(self, account: str = "") -> None:
        self._publishAccount()

    def portfolio(self, account: str = "") -> list[PortfolioItem]:
        return [self._portfolioItem(h) for h in self._holdings.values() if h.position]

    def positions(self, account: str = "") -> list[Position]:
        return [Position(self.account, h.contract, h.position, h.avgCost) for h in self._holdings.values() if h.position]

    async def reqPositionsAsync(self) -> list[Position]:
        return self.positions()

    def reqPositions(self) -> list[Position]:
        return self.positions()

    def reqPnLSingle(self, account: str, modelCode: str, conId: int) -> PnLSingle:
        pnl = self._pnlSingles.get(conId)
        if pnl is None:
            pnl = self._pnlSingles[conId] = PnLSingle(account or self.account, modelCode, conId)
            self._updatePnL()
        return pnl

    def cancelPnLSingle(self, account: str, modelCode: str, conId: int) -> None:
        self._pnlSingles.pop(conId, None)

    def pnlSingle(self, account: str = "", modelCode: str = "", conId: int = 0) -> list[PnLSingle]:
        return [p for p in self._pnlSingles.values() if not conId or p.conId == conId]

    def reqPnL(self, account: str, modelCode: str = "") -> PnL:
        if self._pnl is None:
            self._pnl = PnL(account or self.account, modelCode)
            self._updatePnL()
        return self._pnl

    def cancelPnL(self, account: str, modelCode: str = "") -> None:
        self._pnl = None

    def pnl(self, account: str = "", modelCode: str = "") -> list[PnL]:
        return [self._pnl] if self._pnl else []

    def _updatePnL(self) -> None:
        daily = unrealized = realized = 0.0
        for conId, pnl in self._pnlSingles.items():
            held = self._holdings.get(conId)
            if held is None:
                continue
            t = Ticker(contract=held.contract)
            self._fill(t)
            mult = _multiplier(held.contract)
            price = self._mark(held.contract)
            pnl.position = int(held.position)
            pnl.value = round(held.position * price * mult, 2)
            pnl.dailyPnL = round(held.position * (price - t.close) * mult, 2)
            pnl.unrealizedPnL = round(pnl.value - held.position * held.avgCost, 2)
            pnl.realizedPnL = round(held.realized, 2)
            self.pnlSingleEvent.emit(pnl)
        for held in self._holdings.values():
            item = self._portfolioItem(held)
            t = Ticker(contract=held.contract)
            self._fill(t)
            daily += held.position * (item.marketPrice - t.close) * _multiplier(held.contract)
            unrealized += item.unrealizedPNL
            realized += held.realized
        if self._pnl is not None:
            self._pnl.dailyPnL, self._pnl.unrealizedPnL, self._pnl.realizedPnL = round(daily, 2), round(unrealized, 2), round(realized, 2)
            self.pnlEvent.emit(self._pnl)

    # ------------------------------------------------------------------ movement and test hooks

    def step(self, seconds: float = 1.0) -> None:
        """Moves the market one step: new prices, live tickers refreshed, resting orders worked."""
        self.market.step(seconds)
        self._refresh()

    def _refresh(self) -> None:
        changed = set()
        for ticker in self._tickers.values():
            self._fill(ticker)
            ticker.updateEvent.emit(ticker)
            changed.add(ticker)
        if changed:
            self.pendingTickersEvent.emit(changed)
        for trade in self.openTrades():
            if trade.orderStatus.status == OrderStatus.Submitted:
                self._work(trade)
        self._publishAccount()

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
            if "last" in fields:
                und.price = fields["last"]
        elif contract.conId in self.market.options:
            self._optionOverrides.setdefault(contract.conId, {}).update(fields)
        else:
            raise ValueError(f"Contract is not qualified or not listed: {contract}")
        self._refresh()

    def setHalted(self, contract: Contract, halted: bool = True) -> None:
        self.market.underlyings[contract.conId].halted = halted
        self._refresh()

    def clearOverrides(self) -> None:
        for und in self.market.underlyings.values():
            und.overrides.clear()
        self._optionOverrides = {}
        self._accountOverrides.clear()
        self._refresh()

    def setPosition(self, contract: Contract, position: float, avgCost: float | None = None) -> None:
        """Puts the account at an exact holding; `avgCost` is per unit with the multiplier, as reported."""
        if not contract.conId:
            raise ValueError(f"Contract is not qualified: {contract}")
        held = self._holdings.setdefault(contract.conId, _Holding(contract))
        held.position = float(position)
        held.avgCost = avgCost if avgCost is not None else self._mark(contract) * _multiplier(contract)
        self.positionEvent.emit(Position(self.account, contract, held.position, held.avgCost))
        self._publishAccount()

    def addTrade(self, contract: Contract, order: Order, status: str = OrderStatus.Submitted, *,
                 filled: float = 0.0, work: bool = False) -> Trade:
        """Puts an order on the books in an exact state (any status, part filled), without a fill
        or event; it is matched against the market only when `work` is true."""
        now = self.clock.now().astimezone(timezone.utc)
        if not order.orderId:
            self._orderId += 1
            order.orderId = self._orderId
        self._permId += 1
        order.permId = self._permId
        order.clientId = order.clientId or self.clientId
        order.account = order.account or self.account
        state = OrderStatus(orderId=order.orderId, status=status, filled=filled, remaining=order.totalQuantity - filled,
                            permId=order.permId, clientId=order.clientId, parentId=order.parentId)
        trade = Trade(contract, order, state, [], [TradeLogEntry(now, OrderStatus.PendingSubmit, ""), TradeLogEntry(now, status, "")])
        self._trades[order.permId] = trade
        if not work:
            self._held.add(order.permId)
        return trade

    def setAccountValue(self, tag: str, value) -> None:
        """Fixes one account value (as the broker reports it: text) until cleared."""
        self._accountOverrides[tag] = str(value)
        self._publishAccount()

    async def settle(self) -> None:
        """Lets every pending broker reply (submissions, fills, cancels) arrive."""
        for _ in range(3):
            await asyncio.sleep(0)


# ---------------------------------------------------------------------------- helpers

def _isSet(value) -> bool:
    return value is not None and value == value and abs(value) < 1e300


def _multiplier(contract: Contract) -> float:
    try:
        return float(contract.multiplier or 1)
    except ValueError:
        return 1.0


def _runNow(coro):
    """Runs one of this module's coroutines, which never suspend, to its answer."""
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise RuntimeError("simulated broker call suspended")


def _barSeconds(text: str) -> int:
    match = re.fullmatch(r"\s*(\d+)\s+(sec|min|hour|day|week|month)s?\s*", text or "")
    return int(match.group(1)) * BAR_SECONDS[match.group(2)] if match else 0


def _endTime(value) -> datetime | None:
    """The end of a history request: a date-time, or the text forms "YYYYMMDD HH:MM:SS [zone]"
    and "YYYYMMDD-HH:MM:SS" (UTC); None for "now" (empty)."""
    if isinstance(value, datetime):
        return value if value.tzinfo else value.replace(tzinfo=EASTERN)
    if isinstance(value, date):
        return datetime.combine(value, datetime.min.time(), EASTERN) + timedelta(hours=16)
    text = (value or "").strip()
    if not text:
        return None
    if re.fullmatch(r"\d{8}-\d{2}:\d{2}:\d{2}", text):
        return datetime.strptime(text, "%Y%m%d-%H:%M:%S").replace(tzinfo=timezone.utc)
    match = re.fullmatch(r"(\d{8} \d{2}:\d{2}:\d{2})(?: (\S+))?", text)
    if not match:
        raise ValueError(f"Unreadable end date and time: {text!r}")
    from zoneinfo import ZoneInfo

    return datetime.strptime(match.group(1), "%Y%m%d %H:%M:%S").replace(tzinfo=ZoneInfo(match.group(2) or "US/Eastern"))


def _duration(text: str) -> tuple[int, str] | None:
    match = re.fullmatch(r"\s*(\d+)\s+([SDWMY])\s*", text or "")
    return (int(match.group(1)), match.group(2)) if match and int(match.group(1)) > 0 else None


def _sessionOpen(secType: str, stamp: datetime, rth: bool) -> bool:
    if stamp.weekday() >= 5:
        return False
    minutes = stamp.hour * 60 + stamp.minute
    if secType == "FUT" and not rth:
        return not (17 * 60 <= minutes < 18 * 60)
    if secType == "STK" and not rth:
        return 4 * 60 <= minutes < 20 * 60
    return 9 * 60 + 30 <= minutes < 16 * 60


TRADING_DAYS = {"D": 1, "W": 5, "M": 21, "Y": 252}


def _barStamps(secType: str, end: datetime, size: int, span: tuple[int, str], rth: bool) -> list[datetime]:
    """Start times of the bars that a duration of `span` before `end` covers, inside sessions.

    A duration in seconds is wall time; one in days, weeks, months or years counts trading days."""
    count, unit = span
    days = count * TRADING_DAYS[unit] if unit != "S" else 0
    if size >= 86400:
        stamps, day = [], end.date()
        while len(stamps) < min(max(1, days // (size // 86400)), MAX_BARS):
            if day.weekday() < 5:
                stamps.append(datetime.combine(day, datetime.min.time(), EASTERN))
            day -= timedelta(days=size // 86400)
        return sorted(stamps)
    stamps, dates = [], set()
    oldest = end - timedelta(seconds=count) if unit == "S" else end - timedelta(days=days * 2 + 7)
    stamp = datetime.fromtimestamp(end.timestamp() // size * size, EASTERN)
    while stamp > oldest and len(stamps) < MAX_BARS:
        if _sessionOpen(secType, stamp, rth):
            if days and stamp.date() not in dates:
                if len(dates) == days:
                    break
                dates.add(stamp.date())
            stamps.append(stamp)
        stamp -= timedelta(seconds=size)
    return sorted(stamps)


__all__ = ["SimBroker", "SimClock", "SimMarket", "EASTERN"]
