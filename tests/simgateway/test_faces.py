"""One market model, two faces: the in-process face (`SimBroker` itself) and the simulated
gateway reached through the real `ib_async.IB` answer every case of this table alike, so that
tests on the in-process face say what the terminal sees over the wire."""

import functools
import math
from datetime import datetime

import pytest
from ib_async import (
    ContFuture,
    Contract,
    ExecutionFilter,
    Future,
    IB,
    IBDefaults,
    Index,
    LimitOrder,
    MarketOrder,
    Option,
    Order,
    Stock,
    StopOrder,
)

from support.sim import MARKET_TIME, SEED
from support.simgateway import WAIT, settle
from velkor.sim.broker import SimBroker, SimClock
from velkor.sim.gateway import SimGateway
from velkor.sim.market import EASTERN
from velkor.helpers import tickFieldsForContract


class Face:
    """A client of the market (`ib`), the model behind it and a way to let replies arrive."""

    def __init__(self, ib, model, settle):
        self.ib, self.model, self.settle = ib, model, settle
        self.errors: list[int] = []
        ib.errorEvent += lambda reqId, code, text, contract: self.errors.append(code)

    async def one(self, contract):
        (found,) = await self.ib.qualifyContractsAsync(contract)
        return found


async def in_process() -> tuple[Face, callable]:
    model = SimBroker(SEED, SimClock(MARKET_TIME, frozen=True), clientId=1)
    model.connect(clientId=1)
    return Face(model, model, model.settle), model.disconnect


async def over_the_wire() -> tuple[Face, callable]:
    gateway = SimGateway(SEED, SimClock(MARKET_TIME, frozen=True), clientId=1)
    await gateway.start("127.0.0.1", 0)
    ib = IB(defaults=IBDefaults(emptyPrice=math.nan))  # as the terminal's host makes it
    await ib.connectAsync(*gateway.address, clientId=1, timeout=WAIT)

    async def close():
        ib.disconnect()
        await gateway.stop()

    return Face(ib, gateway.model, functools.partial(settle, gateway, ib)), close


def plain(value):
    """A value as compared: NaN and None alike (not there), records as their fields."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "__dataclass_fields__") and not isinstance(value, Contract):
        return {k: plain(getattr(value, k)) for k in value.__dataclass_fields__}
    if isinstance(value, Contract):
        return (value.conId, value.secType, value.localSymbol)
    return value


def spy_option(face, right="C", expiry=2):
    market = face.model.market
    expiries, strikes, _ = market.chains["SPY"]
    spot = market.underlying("STK", "SPY").price
    strike = min(strikes, key=lambda k: abs(k - spot))
    return Option("SPY", expiries[expiry], strike, right, "SMART")


# ---------------------------------------------------------------------------- the cases


async def qualification(face):
    contracts = [
        Stock("AAPL", "SMART", "USD"),
        Index("SPX", "CBOE"),
        Future("ES", exchange="CME", localSymbol="ESH6"),
        ContFuture("ES", "CME"),
        Contract(secType="OPT", localSymbol="SPY   260107C00590000"),
        Option("SPX", "20260107", 5900, "P", "SMART", tradingClass="SPXW"),
        Stock("NOSUCH", "SMART", "USD"),
        Future("ES", exchange="CME"),  # three months listed: ambiguous
    ]
    return plain(await face.ib.qualifyContractsAsync(*contracts))


async def contract_details(face):
    details = []
    for contract in (
        Stock("MSFT", "SMART", "USD"),
        spy_option(face),
        Future("CL", exchange="NYMEX", localSymbol="CLG6"),
    ):
        (d,) = await face.ib.reqContractDetailsAsync(contract)
        details.append(
            (
                plain(d.contract),
                d.minTick,
                d.marketRuleIds,
                d.longName,
                d.underConId,
                d.contractMonth,
                d.timeZoneId,
                d.tradingHours,
                d.liquidHours,
                d.lastTradeTime,
                d.realExpirationDate,
                d.validExchanges,
            )
        )
    return details


async def reference_data(face):
    (spy,) = await face.ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    chains = await face.ib.reqSecDefOptParamsAsync("SPY", "", "STK", spy.conId)
    symbols = await face.ib.reqMatchingSymbolsAsync("AA")
    return (  # (the client library hands the underlying's id on as the text it read)
        [
            (c.exchange, int(c.underlyingConId), c.tradingClass, c.expirations, c.strikes)
            for c in chains
        ],
        [plain(await face.ib.reqMarketRuleAsync(rule)) for rule in (26, 110, 239)],
        [(d.contract.symbol, d.contract.secType, d.derivativeSecTypes) for d in symbols],
    )


TICKER_FIELDS = (
    "minTick bid bidSize ask askSize last lastSize volume open high low close vwap halted "
    "shortable shortableShares histVolatility impliedVolatility rtHistVolatility avVolume "
    "tradeRate volumeRate callOpenInterest putOpenInterest futuresOpenInterest bidExchange "
    "askExchange modelGreeks bidGreeks askGreeks lastGreeks"
).split()


async def quotes(face):
    """Every kind of instrument, with the generic ticks the terminal asks for, then a step."""
    contracts = [
        Stock("NVDA", "SMART", "USD"),
        Stock("SNDL", "SMART", "USD"),
        Index("VIX", "CBOE"),
        Future("GC", exchange="COMEX", localSymbol="GCG6"),
        spy_option(face, "C"),
        spy_option(face, "P"),
    ]
    found = await face.ib.qualifyContractsAsync(*contracts)
    tickers = [face.ib.reqMktData(c, tickFieldsForContract(c)) for c in found]
    await face.settle()
    first = [{f: plain(getattr(t, f)) for f in TICKER_FIELDS} for t in tickers]
    face.model.step(60)
    await face.settle()
    return first, [{f: plain(getattr(t, f)) for f in TICKER_FIELDS} for t in tickers]


async def snapshot_and_depth(face):
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    (snap,) = await face.ib.reqTickersAsync(aapl)
    book = face.ib.reqMktDepth(aapl, 4, True)
    await face.settle()
    (unknown,) = await face.ib.reqTickersAsync(Stock("NOSUCH", "SMART", "USD", conId=1))
    return (
        (snap.bid, snap.ask, snap.last, snap.close),
        [plain(level) for level in book.domBids + book.domAsks],
        plain(unknown.bid),
        face.errors,
    )


async def history(face):
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    answers = []
    for end, duration, size in (
        ("", "1 D", "5 mins"),
        ("20260105 16:00:00 US/Eastern", "5 D", "1 day"),
        ("", "2 D", "1 hour"),
    ):
        bars = await face.ib.reqHistoricalDataAsync(aapl, end, duration, size, "TRADES", True, 2)
        answers.append(
            [
                (
                    b.date.timestamp() if hasattr(b.date, "timestamp") else str(b.date),
                    b.open,
                    b.high,
                    b.low,
                    b.close,
                    b.volume,
                    b.average,
                    b.barCount,
                )
                for b in bars
            ]
        )
    return answers


async def a_fill_and_the_account(face):
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    face.model.setQuote(aapl, bid=200.0, ask=200.05, last=200.0)
    trade = face.ib.placeOrder(aapl, MarketOrder("BUY", 20))
    reports = []
    trade.commissionReportEvent += lambda t, fill, report: reports.append(plain(report))
    await face.settle()
    face.model.setQuote(aapl, bid=201.0, ask=201.05, last=201.0)
    pnl = face.ib.reqPnL(face.model.account)
    single = face.ib.reqPnLSingle(face.model.account, "", aapl.conId)
    await face.settle()
    sell = face.ib.placeOrder(aapl, MarketOrder("SELL", 5))
    await face.settle()
    fills = [
        {k: v for k, v in plain(f.execution).items() if k not in ("orderId",)}
        for f in trade.fills + sell.fills
    ]
    return (
        [
            (t.orderStatus.status, t.orderStatus.filled, t.orderStatus.avgFillPrice)
            for t in (trade, sell)
        ],
        fills,
        reports,
        [(p.contract.conId, p.position, p.avgCost) for p in face.ib.positions()],
        [
            plain(item)[1:]
            for item in map(
                lambda i: (
                    i.contract,
                    i.position,
                    i.marketPrice,
                    i.marketValue,
                    i.averageCost,
                    i.unrealizedPNL,
                    i.realizedPNL,
                ),
                face.ib.portfolio(),
            )
        ],
        sorted((v.tag, v.value) for v in face.ib.accountValues()),
        (pnl.dailyPnL, pnl.unrealizedPnL, pnl.realizedPnL),
        (single.position, single.dailyPnL, single.unrealizedPnL, single.realizedPnL, single.value),
        [
            (f.execution.side, f.execution.shares)
            for f in await face.ib.reqExecutionsAsync(ExecutionFilter(clientId=1))
        ],
    )


async def resting_changed_and_cancelled(face):
    msft = await face.one(Stock("MSFT", "SMART", "USD"))
    trade = face.ib.placeOrder(msft, LimitOrder("BUY", 10, 300.0))
    await face.settle()
    states = [trade.orderStatus.status]
    trade.order.lmtPrice = 301.0
    face.ib.placeOrder(msft, trade.order)
    await face.settle()
    states.append((trade.orderStatus.status, trade.log[-1].message))
    working = [
        (t.order.lmtPrice, t.order.totalQuantity, t.orderStatus.status)
        for t in face.ib.openTrades()
    ]
    face.ib.cancelOrder(trade.order)
    await face.settle()
    states.append(trade.orderStatus.status)
    return states, working, face.ib.openTrades(), face.errors


async def refusals(face):
    """A price off the tick, an order beyond the buying power, changes refused likewise."""
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    face.model.setQuote(aapl, bid=200.0, ask=200.05, last=200.0)
    off = face.ib.placeOrder(aapl, LimitOrder("BUY", 1, 199.995))
    big = face.ib.placeOrder(aapl, LimitOrder("BUY", 5000, 200.0))
    resting = face.ib.placeOrder(aapl, LimitOrder("BUY", 10, 150.0))
    await face.settle()
    resting.order.lmtPrice = 150.001  # a change off the tick: refused, the order works on
    face.ib.placeOrder(aapl, resting.order)
    await face.settle()
    resting.order.totalQuantity = 6000  # beyond the buying power
    face.ib.placeOrder(aapl, resting.order)
    await face.settle()
    return [t.orderStatus.status for t in (off, big, resting)], face.errors


async def index_order(face):
    """An order on an index: refused with the validation error, and cancelled."""
    spx = await face.one(Index("SPX", "CBOE", "USD"))
    trade = face.ib.placeOrder(spx, LimitOrder("BUY", 1, 6100.0))
    await face.settle()
    return trade.orderStatus.status, trade.fills, face.errors


async def what_if(face):
    es = await face.one(Future("ES", exchange="CME", localSymbol="ESH6"))
    state = await face.ib.whatIfOrderAsync(es, MarketOrder("BUY", 1))
    return (
        state.initMarginChange,
        state.maintMarginChange,
        state.initMarginAfter,
        state.commission,
    )


async def linked_and_timed_orders(face):
    """A bracket's children wait for their parent and end each other; a market order placed
    on a Saturday waits for Monday; a non-marketable IOC order ends at once."""
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    face.model.setQuote(aapl, bid=200.0, ask=200.05, last=200.0, bidSize=1000, askSize=1000)
    parent = face.ib.placeOrder(aapl, LimitOrder("BUY", 10, 199.0))
    under = parent.order.orderId
    children = [
        face.ib.placeOrder(aapl, LimitOrder("SELL", 10, 199.5, parentId=under)),
        face.ib.placeOrder(aapl, StopOrder("SELL", 10, 190.0, parentId=under)),
    ]
    ioc = face.ib.placeOrder(aapl, LimitOrder("BUY", 10, 150.0, tif="IOC"))
    await face.settle()
    trades = [parent, *children, ioc]
    seen = [[t.orderStatus.status for t in trades]]
    face.model.setQuote(aapl, bid=198.9, ask=198.95, last=198.9)
    await face.settle()
    face.model.setQuote(aapl, bid=199.6, ask=199.65, last=199.6)
    await face.settle()
    seen.append([t.orderStatus.status for t in trades])
    face.model.clock.set(datetime(2026, 1, 10, 12, 0, tzinfo=EASTERN))
    weekend = face.ib.placeOrder(aapl, MarketOrder("BUY", 5))
    await face.settle()
    seen.append(weekend.orderStatus.status)
    return seen, [
        (f.execution.side, f.execution.shares, f.execution.price) for f in face.ib.fills()
    ]


async def triggered_and_auction_orders(face):
    """A stop, a trailing stop, a touched order, closing and opening orders and a GTD order,
    worked as the market moves to the close."""
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    deep = dict(bidSize=5000, askSize=5000)
    face.model.setQuote(aapl, bid=241.0, ask=241.01, last=241.0, **deep)
    orders = [
        StopOrder("SELL", 10, 240.0),
        Order(action="SELL", totalQuantity=10, orderType="TRAIL", auxPrice=1.0),
        Order(action="BUY", totalQuantity=10, orderType="MIT", auxPrice=239.0),
        Order(action="BUY", totalQuantity=10, orderType="MOC"),
        LimitOrder("BUY", 10, 100.0, tif="GTD", goodTillDate="20260106 11:00:00 US/Eastern"),
        MarketOrder("BUY", 10, tif="OPG"),
        LimitOrder("BUY", 10, 100.0, tif="GTD"),  # refused: no date
    ]
    trades = [face.ib.placeOrder(aapl, o) for o in orders]
    await face.settle()
    seen = [[t.orderStatus.status for t in trades]]
    for price in (242.5, 239.9, 238.9):
        face.model.setQuote(aapl, bid=price, ask=round(price + 0.01, 2), last=price, **deep)
        await face.settle()
        seen.append([t.orderStatus.status for t in trades])
    face.model.clearOverrides()
    face.model.clock.set(datetime(2026, 1, 6, 15, 59, 59, tzinfo=EASTERN))
    face.model.step(2)
    await face.settle()
    seen.append([t.orderStatus.status for t in trades])
    return (
        seen,
        [[(f.execution.price, f.execution.shares) for f in t.fills] for t in trades],
        (face.errors),
    )


async def refused_change(face):
    """A change below what has filled: the order works on as it was, and the client holds it so."""
    face.model.cash = 5_000_000.0
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    face.model.setQuote(aapl, bid=200.0, ask=200.05, last=200.0, askSize=300)
    trade = face.ib.placeOrder(aapl, LimitOrder("BUY", 1000, 200.05))
    await face.settle()
    trade.order.totalQuantity = 200
    face.ib.placeOrder(aapl, trade.order)
    await face.settle()
    status = trade.orderStatus
    return trade.order.totalQuantity, status.status, status.filled, status.remaining, face.errors


async def held_positions(face):
    """Positions a test puts on the books, and an order it puts there."""
    es = await face.one(Future("ES", exchange="CME", localSymbol="ESH6"))
    call = await face.one(spy_option(face))
    face.model.setPosition(es, 2, 300_000.0)
    face.model.setPosition(call, -3, 150.0)
    face.model.addTrade(call, LimitOrder("BUY", 3, 1.0))
    await face.settle()
    return (
        sorted((p.contract.conId, p.position, p.avgCost) for p in face.ib.positions()),
        sorted(
            (i.contract.conId, i.position, i.marketValue, i.unrealizedPNL)
            for i in face.ib.portfolio()
        ),
        [
            (t.order.totalQuantity, t.order.lmtPrice, t.orderStatus.status)
            for t in face.ib.openTrades()
        ],
    )


async def reports(face):
    aapl = await face.one(Stock("AAPL", "SMART", "USD"))
    xml = await face.ib.reqFundamentalDataAsync(aapl, "ReportSnapshot")
    nothing = await face.ib.reqFundamentalDataAsync(
        Index("SPX", "CBOE", conId=aapl.conId + 1), "ReportSnapshot"
    )
    return xml, nothing or None, face.errors


CASES = [
    qualification,
    contract_details,
    reference_data,
    quotes,
    snapshot_and_depth,
    history,
    a_fill_and_the_account,
    resting_changed_and_cancelled,
    refusals,
    index_order,
    what_if,
    linked_and_timed_orders,
    triggered_and_auction_orders,
    refused_change,
    held_positions,
    reports,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
async def test_both_faces_answer_alike(case):
    answers = []
    for make in (in_process, over_the_wire):
        face, close = await make()
        try:
            answers.append(await case(face))
        finally:
            await close() if make is over_the_wire else close()
    assert answers[0] == answers[1]
