"""Order types as a broker works them, through a bare `ib_async.IB` over the wire, with the
market moved under them (a quote a test sets, or a market step): stops by their trigger method,
trailing stops, touched orders, market-to-limit, the opening and closing auctions, and times in
force that end or start an order."""

import math
from datetime import datetime, timedelta

import pytest
from ib_async import LimitOrder, MarketOrder, Option, Order, Stock, StopLimitOrder, StopOrder
from ib_async.util import UNSET_DOUBLE

from support.simgateway import settle
from velkor.sim.market import EASTERN

DEEP = dict(bidSize=5000, askSize=5000)  # a touch no order here walks through


def at(*fields) -> datetime:
    return datetime(*fields, tzinfo=EASTERN)


async def aapl(gateway, ib, **quote):
    (found,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    if quote:
        gateway.model.setQuote(found, **{**DEEP, **quote})
    return found


def quote(price: float, spread: float = 0.01, last: float | None = None) -> dict:
    return dict(bid=price, ask=round(price + spread, 2), last=price if last is None else last)


async def worked(gateway, ib, contract, order, quotes):
    """Places the order and moves the market through `quotes` (None: one market step with the
    quote as it stands); answers the order's fills (price, size) after each."""
    trade = ib.placeOrder(contract, order)
    await settle(gateway, ib)
    seen = []
    for q in quotes:
        if q is None:
            gateway.step(1)
        else:
            gateway.model.setQuote(contract, **{**DEEP, **q})
        await settle(gateway, ib)
        seen.append([(f.execution.price, f.execution.shares) for f in trade.fills])
    return trade, seen


# ---------------------------------------------------------------------------- stops


@pytest.mark.parametrize(
    "order, away, through, price",
    [
        # the last reaches the stop while the ask is still above it
        (StopOrder("SELL", 10, 240.0), quote(241.0), quote(239.5, 1.0, 239.8), 239.5),
        (StopOrder("SELL", 10, 240.0), quote(241.0), quote(240.0), 240.0),
        # the last passes the stop while the bid is still below it
        (StopOrder("BUY", 10, 260.0), quote(259.0), quote(259.9, 0.6, 260.2), 260.5),
        # the stop part of a stop-limit alike; it then sells at its limit or better
        (StopLimitOrder("SELL", 10, 239.0, 240.0), quote(241.0), quote(239.5, 1.0, 239.8), 239.5),
        (StopLimitOrder("BUY", 10, 261.0, 260.0), quote(259.0), quote(259.9, 0.6, 260.2), 260.5),
    ],
    ids=[
        "sell, ask above",
        "sell, bid = last",
        "buy, bid below",
        "sell stop-limit",
        "buy stop-limit",
    ],
)
async def test_a_stock_stop_triggers_on_its_last_price(
    sim_gateway, ib, order, away, through, price
):
    contract = await aapl(sim_gateway, ib, **away)
    trade, fills = await worked(sim_gateway, ib, contract, order, [None, through])
    assert fills == [[], [(price, 10)]]
    assert trade.orderStatus.status == "Filled"


@pytest.mark.parametrize(
    "method, quotes, filled",
    [
        # bid/ask: a sell watches its bid, not the last below it
        (4, [quote(240.1, 0.1, 239.8), quote(239.99, 0.1, 240.5)], [False, True]),
        # last: one print at the stop is enough
        (2, [quote(240.5, 0.1, 240.0)], [True]),
        # double bid/ask: two quotes in a row (a market step is the second), a break resets it
        (1, [quote(239.9), quote(240.5), quote(239.9), None], [False, False, False, True]),
        # double last
        (3, [quote(239.9, 0.5, 239.9), None], [False, True]),
        # last or bid/ask: either
        (7, [quote(239.9, 0.5, 240.5)], [True]),
        # midpoint: (239.95 + 240.07) / 2 = 240.01 is above the stop; 240.00 is not
        (8, [quote(239.95, 0.12, 239.0), quote(239.95, 0.1, 241.0)], [False, True]),
    ],
    ids=["bid/ask", "last", "double bid/ask", "double last", "last or bid/ask", "midpoint"],
)
async def test_a_stop_watches_the_price_its_trigger_method_names(
    sim_gateway, ib, method, quotes, filled
):
    contract = await aapl(sim_gateway, ib, **quote(241.0))
    order = StopOrder("SELL", 10, 240.0, triggerMethod=method)
    _, fills = await worked(sim_gateway, ib, contract, order, quotes)
    assert [bool(f) for f in fills] == filled


async def test_an_option_stop_waits_for_two_bids_in_a_row_by_default(sim_gateway, ib):
    market = sim_gateway.model.market
    expiries, strikes, _ = market.chains["SPY"]
    spot = market.underlying("STK", "SPY").price
    (call,) = await ib.qualifyContractsAsync(
        Option("SPY", expiries[3], min(strikes, key=lambda k: abs(k - spot)), "C", "SMART")
    )
    sim_gateway.model.setPosition(call, 2, 500.0)
    sim_gateway.model.setQuote(call, bid=5.2, ask=5.3, last=5.25)
    order = StopOrder("SELL", 2, 5.0)
    # the ask at the stop moves nothing; the first bid at it neither; the second fires it
    through = dict(bid=4.95, ask=5.05, last=5.0)
    _, fills = await worked(
        sim_gateway, ib, call, order, [dict(bid=5.1, ask=5.0, last=4.9), through, None]
    )
    assert fills == [[], [], [(4.95, 2)]]


# ---------------------------------------------------------------------------- market orders


@pytest.mark.parametrize(
    "action, nobody, comes, price",
    [
        # nobody bids for the option: its bid shows 0
        ("SELL", dict(bid=0.0, ask=0.05, last=0.03), dict(bid=0.02, ask=0.05, last=0.03), 0.02),
        # nobody offers it: no ask at all
        ("BUY", dict(bid=0.01, ask=math.nan, last=0.03), dict(bid=0.01, ask=0.04, last=0.03), 0.04),
    ],
)
async def test_a_market_order_with_nobody_on_its_side_works_until_someone_is(
    sim_gateway, ib, action, nobody, comes, price
):
    """A sell filled at a bid of 0.00, a buy without an ask at the last (for any size)."""
    market = sim_gateway.model.market
    expiries, strikes, _ = market.chains["SPY"]
    (call,) = await ib.qualifyContractsAsync(Option("SPY", expiries[0], max(strikes), "C", "SMART"))
    sim_gateway.model.setPosition(call, 2, 5.0)  # the sell closes what is held
    sim_gateway.model.setQuote(call, **{**DEEP, **nobody})
    trade, fills = await worked(sim_gateway, ib, call, MarketOrder(action, 2), [None, None])
    assert (fills, ib.errorsSeen) == ([[], []], [])
    (working,) = sim_gateway.model.openTrades()
    assert working.orderStatus.status == trade.orderStatus.status == "Submitted"
    sim_gateway.model.setQuote(call, **{**DEEP, **comes})
    await settle(sim_gateway, ib)
    assert [(f.execution.price, f.execution.shares) for f in trade.fills] == [(price, 2)]
    assert sim_gateway.model.openTrades() == [] and trade.orderStatus.status == "Filled"


# ---------------------------------------------------------------------------- trailing stops


async def test_a_trailing_stop_follows_the_best_price_and_fires_on_the_way_back(
    sim_gateway, ib, connect
):
    contract = await aapl(sim_gateway, ib, **quote(250.0))
    trail = Order(action="SELL", totalQuantity=10, orderType="TRAIL", auxPrice=1.0)
    trade = ib.placeOrder(contract, trail)
    await settle(sim_gateway, ib)
    (working,) = sim_gateway.model.openTrades()
    stops = [working.order.trailStopPrice]
    for price in (252.0, 251.5):  # up, then back but not to the stop: it stays where it was
        sim_gateway.model.setQuote(contract, **quote(price))
        await settle(sim_gateway, ib)
        stops.append(working.order.trailStopPrice)
    assert stops == [249.0, 251.0, 251.0] and trade.fills == []
    # a client that asks sees the stop where it stands
    (seen,) = await (await connect(2)).reqAllOpenOrdersAsync()
    assert seen.order.trailStopPrice == 251.0
    sim_gateway.model.setQuote(contract, **quote(250.9))
    await settle(sim_gateway, ib)
    assert [(f.execution.price, f.execution.shares) for f in trade.fills] == [(250.9, 10)]


@pytest.mark.parametrize(
    "order, prices, fills",
    [
        # a buy trailing by a percent: 1% above the lowest price, 198 * 1.01 = 199.98
        (
            Order(action="BUY", totalQuantity=10, orderType="TRAIL", trailingPercent=1.0),
            [200.0, 198.0, 199.97, 199.98],
            [[], [], [], [(199.99, 10)]],
        ),
        # a trailing stop-limit: its limit 0.50 below the stop, which has moved to 251
        (
            Order(
                action="SELL",
                totalQuantity=10,
                orderType="TRAIL LIMIT",
                auxPrice=1.0,
                lmtPriceOffset=0.5,
            ),
            [252.0, 250.9],
            [[], [(250.9, 10)]],
        ),
        # after a gap below its limit it rests there, and fills when the bid comes back
        (
            Order(
                action="SELL",
                totalQuantity=10,
                orderType="TRAIL LIMIT",
                auxPrice=1.0,
                lmtPriceOffset=0.5,
            ),
            [252.0, 250.0, 250.5],
            [[], [], [(250.5, 10)]],
        ),
        # a stop-limit after a gap through its limit rests at it, triggered: it sells once the
        # bid is back at its limit, though the last is above the stop by then
        (
            StopLimitOrder("SELL", 10, 239.0, 240.0),
            [241.0, 238.0, 240.5],
            [[], [], [(240.5, 10)]],
        ),
        # touched orders: a buy if touched waits for the market to come down to it, then buys
        (
            Order(action="BUY", totalQuantity=10, orderType="MIT", auxPrice=245.0),
            [250.0, 244.9],
            [[], [(244.91, 10)]],
        ),
        (
            Order(action="SELL", totalQuantity=10, orderType="MIT", auxPrice=255.0),
            [250.0, 255.1],
            [[], [(255.1, 10)]],
        ),
        # a limit if touched neither fills before its trigger, though its limit is marketable
        (
            Order(action="BUY", totalQuantity=10, orderType="LIT", auxPrice=245.0, lmtPrice=251.0),
            [250.0, 246.0, 244.9],
            [[], [], [(244.91, 10)]],
        ),
    ],
    ids=[
        "trail buy by percent",
        "trail limit sell",
        "trail limit after a gap",
        "stop limit after a gap",
        "buy MIT",
        "sell MIT",
        "buy LIT",
    ],
)
async def test_orders_that_wait_for_the_market(sim_gateway, ib, order, prices, fills):
    contract = await aapl(sim_gateway, ib, **quote(prices[0]))
    _, seen = await worked(sim_gateway, ib, contract, order, [quote(p) for p in prices[1:]])
    assert [[], *seen] == fills


async def test_a_market_to_limit_order_rests_at_its_first_price(sim_gateway, ib):
    contract = await aapl(sim_gateway, ib, **quote(200.0), askSize=300)
    trade = ib.placeOrder(contract, Order(action="BUY", totalQuantity=400, orderType="MTL"))
    await settle(sim_gateway, ib)
    assert [(f.execution.price, f.execution.shares) for f in trade.fills] == [(200.01, 300)]
    # the client holds it as the limit order it has become
    assert (trade.order.orderType, trade.order.lmtPrice) == ("LMT", 200.01)
    assert (trade.orderStatus.status, trade.orderStatus.remaining) == ("Submitted", 100)


# ---------------------------------------------------------------------------- auctions


async def regular_bar(ib, contract, day: str):
    bars = await ib.reqHistoricalDataAsync(
        contract, f"{day} 20:00:00 US/Eastern", "1 D", "1 day", "TRADES", True, 1
    )
    return bars[-1]


@pytest.mark.parametrize(
    "placed, order, filledAt",
    [
        # placed after the open: it waits for the next day's opening auction
        (at(2026, 1, 6, 10, 30), MarketOrder("BUY", 10, tif="OPG"), "20260107"),
        # placed before the open: today's
        (at(2026, 1, 6, 8, 0), LimitOrder("BUY", 10, 10_000.0, tif="OPG"), "20260106"),
    ],
    ids=["after the open", "before the open"],
)
async def test_an_opening_order_fills_at_the_next_open(sim_gateway, ib, placed, order, filledAt):
    contract = await aapl(sim_gateway, ib)
    sim_gateway.clock.set(placed)
    trade = ib.placeOrder(contract, order)
    await settle(sim_gateway, ib)
    sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "PreSubmitted" and trade.fills == []
    day = datetime.strptime(filledAt, "%Y%m%d")
    sim_gateway.clock.set(at(day.year, day.month, day.day, 9, 29, 59))
    sim_gateway.step(2)
    await settle(sim_gateway, ib)
    bar = await regular_bar(ib, contract, filledAt)
    assert [(f.execution.price, f.execution.shares) for f in trade.fills] == [(bar.open, 10)]


@pytest.mark.parametrize(
    "order, filled",
    [
        (Order(action="BUY", totalQuantity=10, orderType="MOC"), True),
        (Order(action="SELL", totalQuantity=10, orderType="MOC"), True),
        (Order(action="SELL", totalQuantity=10, orderType="LOC", lmtPrice=1.0), True),
        (Order(action="BUY", totalQuantity=10, orderType="LOC", lmtPrice=1.0), "closing"),
        (LimitOrder("BUY", 10, 1.0, tif="OPG"), "opening"),  # an opening order missing its open
    ],
    ids=[
        "MOC BUY",
        "MOC SELL",
        "LOC that meets the close",
        "LOC that does not",
        "OPG below the open",
    ],
)
async def test_auction_orders_fill_whole_at_the_auction_price_or_end(
    sim_gateway, ib, order, filled
):
    contract = await aapl(sim_gateway, ib)
    sim_gateway.model.setPosition(contract, 10, 200.0)
    opening = order.tif == "OPG"
    sim_gateway.clock.set(at(2026, 1, 6, 9, 0) if opening else at(2026, 1, 6, 15, 59))
    trade = ib.placeOrder(contract, order)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == ("PreSubmitted" if opening else "Submitted")
    for _ in range(3):  # the market moves on to the auction and beyond it
        sim_gateway.step(60 if not opening else 1800)
    await settle(sim_gateway, ib)
    bar = await regular_bar(ib, contract, "20260106")
    if filled is True:
        assert [(f.execution.price, f.execution.shares) for f in trade.fills] == [(bar.close, 10)]
        assert trade.orderStatus.status == "Filled"
    else:
        assert trade.fills == [] and trade.orderStatus.status == "Cancelled"
        price = bar.open if opening else bar.close
        assert [(code, text) for _, code, text in ib.errorsSeen] == [
            (202, f"Order Canceled - reason: its limit 1 did not meet the {filled} price {price:g}")
        ]


@pytest.mark.parametrize(
    "order, change, until, filled",
    [
        # a resting limit order changed to a closing order fills at the close
        (
            LimitOrder("BUY", 10, 1.0),
            dict(orderType="MOC", lmtPrice=UNSET_DOUBLE),
            at(2026, 1, 6, 16, 1),
            "close",
        ),
        # a closing order changed to a good-till-cancelled limit order is no longer the
        # closing auction's: it rests through the close
        (
            Order(action="BUY", totalQuantity=10, orderType="MOC"),
            dict(orderType="LMT", lmtPrice=1.0, tif="GTC"),
            at(2026, 1, 6, 16, 1),
            None,
        ),
        # a limit order changed to an opening order fills at the next day's open
        (
            LimitOrder("BUY", 10, 1.0, tif="GTC"),
            dict(tif="OPG", lmtPrice=10_000.0),
            at(2026, 1, 7, 9, 31),
            "open",
        ),
    ],
    ids=["into the close", "out of the close", "into the next open"],
)
async def test_a_change_into_or_out_of_an_auction_moves_the_order_with_it(
    sim_gateway, ib, order, change, until, filled
):
    contract = await aapl(sim_gateway, ib)
    sim_gateway.clock.set(at(2026, 1, 6, 15, 0))
    trade = ib.placeOrder(contract, order)
    await settle(sim_gateway, ib)
    for name, value in change.items():
        setattr(trade.order, name, value)
    ib.placeOrder(contract, trade.order)
    await settle(sim_gateway, ib)
    sim_gateway.clock.set(until - timedelta(minutes=2))
    for _ in range(3):
        sim_gateway.step(60)
    await settle(sim_gateway, ib)
    fills = [(f.execution.price, f.execution.shares) for f in trade.fills]
    assert ib.errorsSeen == []
    if filled is None:
        assert (trade.orderStatus.status, fills) == ("Submitted", [])
        return
    bar = await regular_bar(ib, contract, f"{until:%Y%m%d}")
    assert fills == [(bar.close if filled == "close" else bar.open, 10)]


# ---------------------------------------------------------------------------- times in force


@pytest.mark.parametrize(
    "till",
    [
        "20260106 11:00:00 US/Eastern",
        "20260106 16:00:00 UTC",
        "20260106-16:00:00",
        "20260106 11:00:00",
    ],
    ids=["eastern", "utc by name", "utc", "no zone: eastern"],
)
async def test_a_gtd_order_ends_at_its_date(sim_gateway, ib, till):
    contract = await aapl(sim_gateway, ib)
    trade = ib.placeOrder(contract, LimitOrder("BUY", 10, 100.0, tif="GTD", goodTillDate=till))
    await settle(sim_gateway, ib)
    sim_gateway.clock.set(at(2026, 1, 6, 10, 59, 58))
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Submitted"
    sim_gateway.step(2)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Cancelled"
    ((reqId, code, text),) = ib.errorsSeen
    assert (reqId, code) == (trade.order.orderId, 202) and "good-till date" in text
    assert sim_gateway.model.openTrades() == []


async def test_an_expiry_is_told_to_the_orders_client_alone(sim_gateway, ib, connect):
    """Another client's order with the same id hears nothing of it, and works on."""
    other = await connect(2)
    contract = await aapl(sim_gateway, ib)
    till = "20260106 11:00:00 US/Eastern"
    mine = ib.placeOrder(contract, LimitOrder("BUY", 10, 100.0, tif="GTD", goodTillDate=till))
    same = mine.order.orderId
    theirs = other.placeOrder(contract, LimitOrder("BUY", 10, 100.0, orderId=same))
    await settle(sim_gateway, ib, other)
    heard = []
    other.errorEvent += lambda reqId, code, text, contract: heard.append(code)
    sim_gateway.clock.set(at(2026, 1, 6, 11, 0, 1))
    sim_gateway.step(1)
    await settle(sim_gateway, ib, other)
    assert [code for _, code, _ in ib.errorsSeen] == [202] and heard == []
    assert (mine.orderStatus.status, theirs.orderStatus.status) == ("Cancelled", "Submitted")


@pytest.mark.parametrize(
    "fields, code, reason",
    [
        (dict(tif="GTD"), 321, "needs its good-till date"),
        (dict(tif="GTD", goodTillDate="20260106 10:00:00 US/Eastern"), 201, "has passed"),
        (dict(tif="GTD", goodTillDate="tomorrow"), 321, "is not of the form"),
        (dict(tif="GTD", goodTillDate="20260107 10:00:00 Mars/Olympus"), 321, "not known"),
        (dict(goodAfterTime="11:00"), 321, "is not of the form"),
    ],
    ids=["no date", "past", "unreadable", "unknown zone", "unreadable good-after time"],
)
async def test_times_a_gateway_cannot_take_are_refused(sim_gateway, ib, fields, code, reason):
    contract = await aapl(sim_gateway, ib)
    trade = ib.placeOrder(contract, LimitOrder("BUY", 10, 100.0, **fields))
    await settle(sim_gateway, ib)
    ((_, refused, text),) = ib.errorsSeen
    assert refused == code and reason in text
    assert trade.orderStatus.status == "Cancelled" and sim_gateway.model.openTrades() == []


async def test_a_good_after_order_works_only_from_its_time(sim_gateway, ib):
    contract = await aapl(sim_gateway, ib, **quote(200.0))
    order = LimitOrder("BUY", 10, 210.0, goodAfterTime="20260106 11:00:00 US/Eastern")
    trade = ib.placeOrder(contract, order)
    await settle(sim_gateway, ib)
    sim_gateway.step(60)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "PreSubmitted" and trade.fills == []
    sim_gateway.clock.set(at(2026, 1, 6, 11, 0))
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Filled"
