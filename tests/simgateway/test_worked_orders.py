"""Orders as a gateway works them, through a bare `ib_async.IB` at the fixed clock (inside
regular hours): brackets, one-cancels-all groups, untransmitted orders, fills that walk the book,
and whatIf answers that meet what the order itself would."""

import pytest
from ib_async import LimitOrder, MarketOrder, Order, Stock, StopOrder

from support.simgateway import settle


async def aapl_at(gateway, ib, **quote):
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    gateway.model.setQuote(aapl, **quote)
    return aapl


def states(*trades):
    return [t.orderStatus.status for t in trades]


async def test_a_bracket_works_its_children_only_after_its_parent_fills(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(
        sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, bidSize=5000, askSize=5000
    )
    # the take-profit's limit is below the bid: it would sell at once if it worked
    parent, profit, loss = ib.bracketOrder("BUY", 10, 199.0, 199.5, 190.0)
    trades = [ib.placeOrder(aapl, o) for o in (parent, profit, loss)]
    await settle(sim_gateway, ib)
    assert states(*trades) == ["Submitted", "PreSubmitted", "PreSubmitted"]
    assert ib.fills() == [] and ib.positions() == []

    sim_gateway.model.setQuote(aapl, bid=198.9, ask=198.95, last=198.9)  # the parent fills
    await settle(sim_gateway, ib)
    assert states(*trades) == ["Filled", "Submitted", "Submitted"]
    sim_gateway.model.setQuote(aapl, bid=199.6, ask=199.65, last=199.6)  # the take-profit fills
    await settle(sim_gateway, ib)
    # and its stop-loss ends with it: no naked stop is left working
    assert states(*trades) == ["Filled", "Filled", "Cancelled"]
    assert ib.positions() == [] and ib.openTrades() == []


async def test_a_cancelled_parent_cancels_its_waiting_children(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0)
    trades = [ib.placeOrder(aapl, o) for o in ib.bracketOrder("BUY", 10, 190.0, 210.0, 180.0)]
    await settle(sim_gateway, ib)
    ib.cancelOrder(trades[0].order)
    await settle(sim_gateway, ib)
    assert states(*trades) == ["Cancelled"] * 3
    assert sim_gateway.model.openTrades() == []


@pytest.mark.parametrize(
    "ocaType, resting",
    [(1, ("Cancelled", 30)), (2, ("Submitted", 20)), (3, ("Submitted", 20))],
    ids=["cancel", "reduce with block", "reduce"],
)
async def test_a_fill_in_an_oca_group_cancels_or_reduces_the_others(
    sim_gateway, connect, ocaType, resting
):
    """Two marketable orders of one group never both fill; a resting one is cancelled, or
    reduced by what filled."""
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    group = dict(ocaGroup="exit", ocaType=ocaType)
    waiting = ib.placeOrder(aapl, LimitOrder("BUY", 30, 190.0, **group))
    marketable = [ib.placeOrder(aapl, MarketOrder("BUY", 10, **group)) for _ in range(2)]
    await settle(sim_gateway, ib)
    assert states(*marketable) == ["Filled", "Cancelled"]
    assert [p.position for p in ib.positions()] == [10]
    assert (waiting.orderStatus.status, waiting.order.totalQuantity) == resting


async def test_an_untransmitted_order_waits_until_it_is_transmitted(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    trade = ib.placeOrder(aapl, MarketOrder("BUY", 10, transmit=False))
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "PendingSubmit" and ib.positions() == []
    trade.order.transmit = True
    ib.placeOrder(aapl, trade.order)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Filled"
    assert [p.position for p in ib.positions()] == [10]


async def test_a_bracket_sent_untransmitted_goes_out_with_its_last_order(sim_gateway, connect):
    """The parent and the take-profit wait untransmitted; the stop-loss transmits all three."""
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    parent, profit, loss = ib.bracketOrder("BUY", 10, 201.0, 230.0, 180.0)
    first = [ib.placeOrder(aapl, o) for o in (parent, profit)]
    await settle(sim_gateway, ib)
    assert states(*first) == ["PendingSubmit"] * 2 and ib.fills() == []
    last = ib.placeOrder(aapl, loss)
    await settle(sim_gateway, ib)
    assert states(*first, last) == ["Filled", "Submitted", "Submitted"]


# ---------------------------------------------------------------------------- the book


async def test_an_order_larger_than_the_touch_walks_the_book(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=300)
    book = ib.reqMktDepth(aapl, 10)
    await settle(sim_gateway, ib)
    asks = [(level.price, level.size) for level in book.domAsks]
    assert asks[0] == (200.05, 300) and [p for p, _ in asks[:3]] == [200.05, 200.06, 200.07]

    trade = ib.placeOrder(aapl, MarketOrder("BUY", 1000))
    await settle(sim_gateway, ib)
    expected, left = [], 1000
    for price, size in asks:
        expected.append((price, min(size, left)))
        left -= min(size, left)
        if not left:
            break
    assert [(f.execution.price, f.execution.shares) for f in trade.fills] == expected
    assert trade.orderStatus.status == "Filled"
    average = sum(p * s for p, s in expected) / 1000
    assert trade.orderStatus.avgFillPrice == pytest.approx(average)


async def test_a_limit_order_takes_the_book_to_its_limit_and_rests(sim_gateway, connect):
    ib = await connect()
    sim_gateway.model.cash = 5_000_000.0  # funds for a few thousand shares
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=300)
    book = ib.reqMktDepth(aapl, 3)
    await settle(sim_gateway, ib)
    within = sum(level.size for level in book.domAsks[:2])  # 200.05 and 200.06
    trade = ib.placeOrder(aapl, LimitOrder("BUY", within + 500, 200.06))
    # a second order in the same moment finds the levels the first took gone
    after = ib.placeOrder(aapl, LimitOrder("BUY", 100, 200.06))
    await settle(sim_gateway, ib)
    assert {f.execution.price for f in trade.fills} == {200.05, 200.06}
    assert (trade.orderStatus.status, trade.orderStatus.filled) == ("Submitted", within)
    assert trade.orderStatus.remaining == 500
    assert after.fills == [] and after.orderStatus.status == "Submitted"


async def test_a_what_if_meets_what_the_order_would(sim_gateway, connect):
    ib = await connect()
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append((code, text))
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0)
    off_tick = await ib.whatIfOrderAsync(aapl, LimitOrder("BUY", 1, 200.001))
    too_big = await ib.whatIfOrderAsync(aapl, MarketOrder("BUY", 5000))
    fine = await ib.whatIfOrderAsync(aapl, MarketOrder("BUY", 10))
    assert not off_tick and not too_big
    assert [code for code, _ in errors] == [110, 201]
    # the refusal shows the shortfall: what the order needs and what the account has
    assert "initial margin" in errors[1][1] and "available funds" in errors[1][1]
    assert float(fine.initMarginChange) == pytest.approx(10 * 200.0 * 0.25, rel=0.01)
    assert ib.openTrades() == [] and sim_gateway.model.trades() == []


async def test_a_stop_order_fills_once_triggered_at_the_book(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, bidSize=100)
    sim_gateway.model.setPosition(aapl, 500, 200.0)
    stop = ib.placeOrder(aapl, StopOrder("SELL", 500, 199.0))
    await settle(sim_gateway, ib)
    assert stop.orderStatus.status == "Submitted"
    sim_gateway.model.setQuote(aapl, bid=198.9, ask=198.95, last=198.9, bidSize=100)
    await settle(sim_gateway, ib)
    prices = [f.execution.price for f in stop.fills]
    assert prices[0] == 198.9 and prices == sorted(prices, reverse=True) and len(prices) > 1
    assert stop.orderStatus.status == "Filled"
