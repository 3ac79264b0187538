"""The market's hours through a bare `ib_async.IB`: no fills and no moving quotes while an
instrument's market is closed, extended hours with `outsideRth`, trading hours in contract
details, time in force, and options at their expiry."""

from datetime import datetime

import pytest
from ib_async import Future, LimitOrder, MarketOrder, Option, Order, Stock

from support.simgateway import settle
from velkor.sim.market import EASTERN


def at(*fields) -> datetime:
    return datetime(*fields, tzinfo=EASTERN)


async def aapl_of(ib):
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    return aapl


@pytest.mark.parametrize(
    "moment, moves, extendedFills, opens",
    [
        (at(2026, 1, 10, 12, 0), False, False, at(2026, 1, 12, 9, 30)),  # a Saturday
        (at(2025, 12, 25, 11, 0), False, False, at(2025, 12, 26, 9, 30)),  # Christmas Day
        (at(2026, 1, 6, 3, 0), False, False, at(2026, 1, 6, 9, 30)),  # before 04:00
        (at(2026, 1, 6, 18, 5), True, True, at(2026, 1, 7, 9, 30)),  # the extended hours
        # after the extended hours of an early close (13:00, then four hours)
        (at(2025, 11, 28, 17, 30), False, False, at(2025, 12, 1, 9, 30)),
    ],
    ids=["saturday", "christmas", "night", "evening", "early close"],
)
async def test_a_closed_market_neither_fills_nor_moves(
    sim_gateway, connect, moment, moves, extendedFills, opens
):
    ib = await connect()
    aapl = await aapl_of(ib)
    sim_gateway.clock.set(moment)
    ticker = ib.reqMktData(aapl)
    plain = ib.placeOrder(aapl, MarketOrder("BUY", 10))
    # marketable wherever the price path stands at that moment
    through = sim_gateway.model.market.underlying("STK", "AAPL").price * 1.05
    extended = ib.placeOrder(aapl, LimitOrder("BUY", 10, round(through, 2), outsideRth=True))
    await settle(sim_gateway, ib)
    before = (ticker.bid, ticker.ask, ticker.bidSize, ticker.volume)
    for _ in range(5):
        sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert ((ticker.bid, ticker.ask, ticker.bidSize, ticker.volume) != before) == moves
    assert plain.orderStatus.status == "PreSubmitted" and plain.fills == []
    assert extended.orderStatus.status == ("Filled" if extendedFills else "PreSubmitted")

    sim_gateway.clock.set(opens)  # the next session: the waiting order works
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    assert plain.orderStatus.status == "Filled"


async def test_futures_trade_overnight_and_index_options_only_in_regular_hours(
    sim_gateway, connect
):
    ib = await connect()
    (es,) = await ib.qualifyContractsAsync(Future("ES", exchange="CME", localSymbol="ESH6"))
    market = sim_gateway.model.market
    spx = market.underlying("IND", "SPX").price
    strike = round(spx / 5) * 5
    (call,) = await ib.qualifyContractsAsync(
        Option("SPX", "20260116", strike, "C", "SMART", tradingClass="SPXW")
    )
    sim_gateway.clock.set(at(2026, 1, 6, 20, 30))  # futures trade; the index does not
    future = ib.placeOrder(es, MarketOrder("BUY", 1, outsideRth=True))
    option = ib.placeOrder(call, MarketOrder("BUY", 1, outsideRth=True))
    await settle(sim_gateway, ib)
    assert (future.orderStatus.status, option.orderStatus.status) == ("Filled", "PreSubmitted")
    sim_gateway.clock.set(at(2026, 1, 6, 17, 30))  # the futures' daily pause
    again = ib.placeOrder(es, MarketOrder("SELL", 1, outsideRth=True))
    await settle(sim_gateway, ib)
    assert again.orderStatus.status == "PreSubmitted"


@pytest.mark.parametrize(
    "day, contract, trading, liquid",
    [
        (
            (2026, 1, 8),
            Stock("AAPL", "SMART", "USD"),
            "20260108:0400-20260108:2000;20260109:0400-20260109:2000;20260110:CLOSED;"
            "20260111:CLOSED;20260112:0400-20260112:2000;20260113:0400-20260113:2000;"
            "20260114:0400-20260114:2000",
            "20260108:0930-20260108:1600;20260109:0930-20260109:1600;20260110:CLOSED;"
            "20260111:CLOSED;20260112:0930-20260112:1600;20260113:0930-20260113:1600;"
            "20260114:0930-20260114:1600",
        ),
        (
            (2025, 12, 23),
            Stock("AAPL", "SMART", "USD"),
            "20251223:0400-20251223:2000;20251224:0400-20251224:1700;20251225:CLOSED;"
            "20251226:0400-20251226:2000;20251227:CLOSED;20251228:CLOSED;"
            "20251229:0400-20251229:2000",
            "20251223:0930-20251223:1600;20251224:0930-20251224:1300;20251225:CLOSED;"
            "20251226:0930-20251226:1600;20251227:CLOSED;20251228:CLOSED;"
            "20251229:0930-20251229:1600",
        ),
        (
            (2026, 1, 8),
            Future("ES", exchange="CME", localSymbol="ESH6"),
            "20260107:1800-20260108:1700;20260108:1800-20260109:1700;20260110:CLOSED;"
            "20260111:1800-20260112:1700;20260112:1800-20260113:1700;"
            "20260113:1800-20260114:1700;20260114:1800-20260115:1700",
            "20260108:0930-20260108:1600;20260109:0930-20260109:1600;20260110:CLOSED;"
            "20260111:CLOSED;20260112:0930-20260112:1600;20260113:0930-20260113:1600;"
            "20260114:0930-20260114:1600",
        ),
    ],
    ids=["stock", "holiday week", "future"],
)
async def test_contract_details_list_a_week_of_sessions(
    sim_gateway, connect, day, contract, trading, liquid
):
    ib = await connect()
    sim_gateway.clock.set(at(*day, 10, 30))
    (details,) = await ib.reqContractDetailsAsync(contract)
    assert (details.tradingHours, details.liquidHours) == (trading, liquid)


@pytest.mark.parametrize(
    "tif, outsideRth, status",
    [
        ("DAY", False, "Cancelled"),
        ("", False, "Cancelled"),  # the gateway's default time in force is DAY
        ("DAY", True, "Submitted"),  # it works on in the extended hours
        ("GTC", False, "Submitted"),
    ],
)
async def test_a_day_order_ends_at_the_close(sim_gateway, connect, tif, outsideRth, status):
    ib = await connect()
    aapl = await aapl_of(ib)
    sim_gateway.clock.set(at(2026, 1, 6, 15, 59))
    order = LimitOrder("BUY", 10, 100.0, tif=tif, outsideRth=outsideRth)
    trade = ib.placeOrder(aapl, order)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Submitted"
    sim_gateway.step(90)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == status


@pytest.mark.parametrize(
    "tif, limitOffset, filled, status",
    [
        ("IOC", -1.0, 0, "Cancelled"),  # not marketable: cancelled at once, not resting
        ("IOC", 0.01, "touch and next", "Cancelled"),  # what fills at once, the rest cancelled
        ("FOK", 0.01, 0, "Cancelled"),  # the book holds less than all of it: nothing
        ("FOK", 1.0, "all", "Filled"),
    ],
)
async def test_immediate_orders_fill_at_once_or_not_at_all(
    sim_gateway, connect, tif, limitOffset, filled, status
):
    ib = await connect()
    sim_gateway.model.cash = 5_000_000.0
    aapl = await aapl_of(ib)
    sim_gateway.model.setQuote(aapl, bid=200.0, ask=200.05, last=200.0, askSize=300)
    book = ib.reqMktDepth(aapl, 2)
    await settle(sim_gateway, ib)
    twoLevels = sum(level.size for level in book.domAsks)
    quantity = twoLevels + 200
    trade = ib.placeOrder(
        aapl, LimitOrder("BUY", quantity, round(200.05 + limitOffset, 2), tif=tif)
    )
    await settle(sim_gateway, ib)
    expected = {0: 0, "touch and next": twoLevels, "all": quantity}[filled]
    assert (trade.orderStatus.status, trade.orderStatus.filled) == (status, expected)
    assert sim_gateway.model.openTrades() == []


async def test_an_option_stands_still_while_its_stock_trades_after_hours(sim_gateway, connect):
    ib = await connect()
    model = sim_gateway.model
    expiries, strikes, _ = model.market.chains["SPY"]
    spot = model.market.underlying("STK", "SPY").price
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    (call,) = await ib.qualifyContractsAsync(
        Option("SPY", expiries[3], min(strikes, key=lambda k: abs(k - spot)), "C", "SMART")
    )
    sim_gateway.clock.set(at(2026, 1, 6, 16, 30))
    stock, option = ib.reqMktData(spy), ib.reqMktData(call)
    await settle(sim_gateway, ib)

    def quoted():
        return option.bid, option.ask, option.bidSize, option.modelGreeks.undPrice

    before, last = quoted(), stock.last
    for _ in range(10):
        sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert stock.last != last and quoted() == before


async def test_expired_options_settle_and_stop_trading(sim_gateway, connect):
    """Tuesday's daily options expire at 16:00: an SPX call settles in cash at its intrinsic
    value, an SPY call in the money is exercised into shares and a written SPY put in the money
    assigned, one out of the money expires."""
    ib = await connect()
    model = sim_gateway.model
    model.setPrice("SPY", 600.0)
    model.setPrice("SPX", 6000.0, "IND")
    spx, spy, otm, put = await ib.qualifyContractsAsync(
        Option("SPX", "20260106", 5950, "C", "SMART", tradingClass="SPXW"),
        Option("SPY", "20260106", 590, "C", "SMART"),
        Option("SPY", "20260106", 610, "C", "SMART"),
        Option("SPY", "20260106", 610, "P", "SMART"),
    )
    for option in (spx, spy, otm):
        model.setPosition(option, 1, 100.0)
    model.setPosition(put, -1, 100.0)
    working = ib.placeOrder(otm, LimitOrder("SELL", 1, 50.0, tif="GTC"))
    await settle(sim_gateway, ib)
    cash = model.cash
    sim_gateway.clock.set(at(2026, 1, 6, 16, 0, 1))
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    assert working.orderStatus.status == "Cancelled"
    held = {p.contract.localSymbol: (p.position, p.avgCost) for p in ib.positions()}
    assert held == {"SPY": (200, 600.0)}  # bought at 590 and at 610
    assert model.cash == pytest.approx(cash + 50 * 100 - 590 * 100 - 610 * 100)
    ticker = ib.reqMktData(spy)  # an expired option's quote stands at its last
    await settle(sim_gateway, ib)
    quoted = (ticker.bid, ticker.ask, ticker.last)
    for _ in range(5):
        sim_gateway.step(60)  # the stock trades on in its extended hours
    await settle(sim_gateway, ib)
    assert (ticker.bid, ticker.ask, ticker.last) == quoted
    late = ib.placeOrder(spy, Order(action="BUY", totalQuantity=1, orderType="MKT"))
    await settle(sim_gateway, ib)
    assert late.orderStatus.status == "Cancelled"
    assert [e.errorCode for e in late.log if "expired" in e.message] == [201]


async def test_an_exercised_call_carries_its_premium_into_the_shares(sim_gateway, connect):
    """Bought in the market, held to its expiry in the money: the shares cost the strike and
    the premium (its commission too), and no part of the premium is booked as a loss."""
    ib = await connect()
    model = sim_gateway.model
    model.setPrice("SPY", 600.0)
    (call,) = await ib.qualifyContractsAsync(Option("SPY", "20260106", 590, "C", "SMART"))
    bought = ib.placeOrder(call, MarketOrder("BUY", 1))
    await settle(sim_gateway, ib)
    (fill,) = bought.fills
    premium = fill.execution.price * 100 + fill.commissionReport.commission
    sim_gateway.clock.set(at(2026, 1, 6, 15, 59, 59))
    sim_gateway.step(2)
    await settle(sim_gateway, ib)
    ((shares, (position, cost)),) = [
        (p.contract.localSymbol, (p.position, p.avgCost)) for p in ib.positions()
    ]
    assert (shares, position) == ("SPY", 100)
    assert cost == pytest.approx(590 + premium / 100)
    realized = {v.tag: float(v.value) for v in ib.accountValues() if v.currency == "USD"}
    assert realized["RealizedPnL"] == 0
