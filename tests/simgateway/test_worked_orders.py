"""Orders as a gateway works them, through a bare `ib_async.IB` at the fixed clock (inside
regular hours): brackets, one-cancels-all groups, untransmitted orders, fills that walk the book,
and whatIf answers that meet what the order itself would."""

import pytest
from ib_async import Bag, ComboLeg, LimitOrder, MarketOrder, Option, Order, Stock, StopOrder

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


def available(ib) -> float:
    return float({v.tag: v.value for v in ib.accountValues()}["AvailableFunds"])


@pytest.mark.parametrize(
    "action, entry, profit, loss",
    [
        ("BUY", 420.05, 424.25, 415.85),
        ("SELL", 420.0, 415.8, 424.2),
        ("BUY", 415.0, 419.15, 410.85),
    ],
    ids=["long", "short", "long, its entry resting"],
)
async def test_a_brackets_exits_close_what_its_entry_opens(
    sim_gateway, ib, action, entry, profit, loss
):
    """An entry of 300 MSFT takes 63,000 of the 100,000 funds: its exits need nothing more, and
    the bracket is taken whole, working or resting."""
    (msft,) = await ib.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    sim_gateway.model.setQuote(msft, bid=420.0, ask=420.05, last=420.0, bidSize=5000, askSize=5000)
    trades = [ib.placeOrder(msft, o) for o in ib.bracketOrder(action, 300, entry, profit, loss)]
    await settle(sim_gateway, ib)
    assert ib.errorsSeen == []
    if entry == 415.0:
        assert states(*trades) == ["Submitted", "PreSubmitted", "PreSubmitted"]
    else:  # what the entry holds is the account's: its exits hold no more
        assert states(*trades) == ["Filled", "Submitted", "Submitted"]
        assert available(ib) == pytest.approx(100_000 - 63_000, abs=200)


@pytest.mark.parametrize("ocaType", [1, 2, 3])
async def test_a_one_cancels_all_group_holds_the_funds_of_the_one_that_can_fill(
    sim_gateway, ib, ocaType
):
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, bidSize=5000)
    # entries of 600 (60,000 of margin each) of the 100,000: one can fill, and it fits
    group = dict(ocaGroup="entries", ocaType=ocaType)
    entries = [
        ib.placeOrder(aapl, LimitOrder("BUY", 600, 195.0, **group)),
        ib.placeOrder(aapl, StopOrder("BUY", 600, 205.0, **group)),
    ]
    await settle(sim_gateway, ib)
    assert ib.errorsSeen == [] and states(*entries) == ["Submitted"] * 2
    beyond = ib.placeOrder(aapl, LimitOrder("BUY", 450, 195.0))  # 45,000 beside its 60,000
    await settle(sim_gateway, ib)
    assert beyond.orderStatus.status == "Cancelled" and ib.errorsSeen[0][1] == 201
    for trade in entries:
        ib.cancelOrder(trade.order)

    # exits of 700 held, 40,000 of funds left: either closes the holding, and both are taken
    sim_gateway.model.cash = -30_000.0
    sim_gateway.model.setPosition(aapl, 700, 190.0)
    ib.errorsSeen.clear()
    group = dict(ocaGroup="exits", ocaType=ocaType)
    exits = [
        ib.placeOrder(aapl, LimitOrder("SELL", 700, 210.0, **group)),
        ib.placeOrder(aapl, StopOrder("SELL", 700, 190.0, **group)),
    ]
    await settle(sim_gateway, ib)
    assert available(ib) == 40_000.0
    assert ib.errorsSeen == [] and states(*exits) == ["Submitted"] * 2


@pytest.mark.parametrize(
    "sale, taken",
    [
        (LimitOrder("SELL", 450, 429.0), True),
        (LimitOrder("SELL", 900, 429.0), False),
        ("bracket", False),
    ],
    ids=["a sale of the holding", "a sale past it", "a short bracket past it"],
)
async def test_linked_orders_are_weighed_with_the_orders_beside_them(sim_gateway, ib, sale, taken):
    """Exits of 450 MSFT held (94,500 of the 100,000 funds) free nothing beside a sale of the
    same stock: with the take-profit, a sale of 900 leaves 900 short (189,000), which the funds
    do not cover; a sale of the holding leaves at most 450 short, which they do."""
    (msft,) = await ib.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    sim_gateway.model.setQuote(msft, bid=420.0, ask=420.05, last=420.0, bidSize=5000, askSize=5000)
    bracket = [ib.placeOrder(msft, o) for o in ib.bracketOrder("BUY", 450, 420.05, 430.0, 410.0)]
    await settle(sim_gateway, ib)
    assert states(*bracket) == ["Filled", "Submitted", "Submitted"] and ib.errorsSeen == []
    if sale == "bracket":
        sold = [ib.placeOrder(msft, o) for o in ib.bracketOrder("SELL", 900, 429.0, 400.0, 440.0)]
    else:
        sold = [ib.placeOrder(msft, sale)]
    await settle(sim_gateway, ib)
    if taken:
        assert ib.errorsSeen == [] and states(*sold) == ["Submitted"]
    else:
        assert states(*sold) == ["Cancelled"] * len(sold) and ib.errorsSeen[0][1] == 201
        assert "initial margin" in ib.errorsSeen[0][2]


async def test_a_working_order_changed_as_the_client_library_sends_it_keeps_its_funds(
    sim_gateway, ib
):
    """The client library keeps a bracket's entry untransmitted on its side, and sends its
    changes so: the entry works on, refused change or taken, and holds its 42,000 beside the
    21,000 of the 100 MSFT held (whose exits would free them, not the entry's)."""
    (msft,) = await ib.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    sim_gateway.model.setQuote(msft, bid=420.0, ask=420.05, last=420.0, askSize=5000)
    ib.placeOrder(msft, MarketOrder("BUY", 100))
    entry, *exits = [
        ib.placeOrder(msft, o) for o in ib.bracketOrder("BUY", 200, 415.0, 430.0, 400.0)
    ]
    await settle(sim_gateway, ib)
    entry.order.totalQuantity = 1000  # refused: 210,000
    ib.placeOrder(msft, entry.order)
    await settle(sim_gateway, ib)
    entry.order.lmtPrice = 416.0  # taken
    ib.placeOrder(msft, entry.order)
    await settle(sim_gateway, ib)
    assert [e[1] for e in ib.errorsSeen] == [201] and entry.order.transmit is False
    assert states(entry, *exits) == ["Submitted", "PreSubmitted", "PreSubmitted"]
    beside = ib.placeOrder(aapl, LimitOrder("BUY", 400, 195.0))  # 39,000 of the 37,000 left
    await settle(sim_gateway, ib)
    assert beside.orderStatus.status == "Cancelled" and [e[1] for e in ib.errorsSeen] == [201, 201]


async def test_an_order_that_does_not_work_holds_no_funds_and_a_bracket_goes_whole(sim_gateway, ib):
    """An untransmitted order is sent back as held and reserves nothing until it goes out,
    when it is judged; a bracket with an order the gateway refuses ends whole, none left
    waiting."""
    (msft,) = await ib.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    sim_gateway.model.setQuote(msft, bid=420.0, ask=420.05, last=420.0, askSize=5000)
    held = ib.placeOrder(msft, LimitOrder("BUY", 300, 420.05, transmit=False))
    await settle(sim_gateway, ib)
    assert held.orderStatus.status == "PendingSubmit" and held.order.permId  # sent back, held
    bought = ib.placeOrder(aapl, MarketOrder("BUY", 400))  # 40,000 of the 100,000
    await settle(sim_gateway, ib)
    assert bought.orderStatus.status == "Filled"
    held.order.transmit = True  # out now: 63,000 more than the 60,000 left
    ib.placeOrder(msft, held.order)
    await settle(sim_gateway, ib)
    assert held.orderStatus.status == "Cancelled" and [e[1] for e in ib.errorsSeen] == [201]

    ib.errorsSeen.clear()
    parent, profit, loss = ib.bracketOrder("BUY", 10, 200.05, 210.0, 190.0)
    profit.lmtPrice = 210.003  # off its tick
    bracket = [ib.placeOrder(aapl, o) for o in (parent, profit, loss)]
    await settle(sim_gateway, ib)
    assert states(*bracket) == ["Cancelled"] * 3
    # the take-profit's refusal ends the entry held for it, and so the stop-loss (refused too
    # when it comes after its entry ended)
    codes = {e[0]: e[1] for e in ib.errorsSeen}
    assert [codes.get(t.order.orderId) for t in bracket] in ([201, 110, None], [201, 110, 201])
    assert sim_gateway.model.openTrades() == [] and available(ib) == pytest.approx(60_000, abs=50)

    ib.errorsSeen.clear()  # an entry the gateway refuses before it reaches the market
    parent, profit, loss = ib.bracketOrder("BUY", 10, 200.05, 210.0, 190.0)
    parent.orderType, parent.auxPrice = "REL", 0.01
    bracket = [ib.placeOrder(aapl, o) for o in (parent, profit, loss)]
    await settle(sim_gateway, ib)
    assert states(*bracket) == ["Cancelled"] * 3
    assert [e[1] for e in ib.errorsSeen] == [387, 201, 201]
    assert "parent order" in ib.errorsSeen[1][2] and sim_gateway.model.openTrades() == []

    ib.errorsSeen.clear()  # the funds go while the entry waits for its exits
    parent, profit, loss = ib.bracketOrder("BUY", 200, 420.05, 430.0, 410.0)  # 42,000
    entry = ib.placeOrder(msft, parent)
    await settle(sim_gateway, ib)
    ib.placeOrder(aapl, MarketOrder("BUY", 200))  # 20,000 of the 60,000 left
    await settle(sim_gateway, ib)
    for attached in (profit, loss):  # a client's ids rise: the exits take theirs as they go out
        attached.orderId = ib.client.getReqId()
    bracket = [entry, *(ib.placeOrder(msft, o) for o in (profit, loss))]
    await settle(sim_gateway, ib)
    assert states(*bracket) == ["Cancelled"] * 3 and sim_gateway.model.openTrades() == []
    # the entry is refused for the funds it lacks, first, and its exits end with it
    (first, code, text), *rest = ib.errorsSeen
    assert (first, code) == (entry.order.orderId, 201) and "needs 42,000.00 USD" in text
    assert all(code == 201 and "needs" not in text for _, code, text in rest)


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
    assert float(fine.initMarginChange) == pytest.approx(10 * 200.0 * 0.50, rel=0.01)  # Reg T
    assert ib.openTrades() == [] and sim_gateway.model.trades() == []


async def calls_near_the_money(sim_gateway, ib) -> list:
    """Two SPY calls of one expiry: the strike nearest the price and the one 10 above it."""
    market = sim_gateway.model.market
    expiries, strikes, _ = market.chains["SPY"]
    spot = market.underlying("STK", "SPY").price
    low = min(strikes, key=lambda k: abs(k - spot))
    return await ib.qualifyContractsAsync(
        *(Option("SPY", expiries[5], k, "C", "SMART") for k in (low, low + 10))
    )


def vertical(legs: list, sold: int = 1) -> Bag:
    """The first leg bought, `sold` of the second sold for each."""
    return Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(conId=legs[0].conId, ratio=1, action="BUY", exchange="SMART"),
            ComboLeg(conId=legs[1].conId, ratio=sold, action="SELL", exchange="SMART"),
        ],
    )


@pytest.mark.parametrize("case", ["shares over three levels", "a combination's legs"])
async def test_a_what_ifs_commission_is_what_the_fills_pay(sim_gateway, connect, case):
    """The commission a what-if answers is the one the order's fills then pay between them:
    a stock order walking the book pays the schedule's minimum once (its first level of 100
    shares does not pay 1.00 on its own), a combination pays its legs' by their ratios."""
    ib = await connect()
    if case == "shares over three levels":
        contract = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=100)
        order = MarketOrder("BUY", 350)
    else:
        contract = vertical(await calls_near_the_money(sim_gateway, ib), sold=2)
        order = MarketOrder("BUY", 3)
    state = await ib.whatIfOrderAsync(contract, order)
    trade = ib.placeOrder(contract, MarketOrder(order.action, order.totalQuantity))
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Filled" and len(trade.fills) > 1
    paid = sum(f.commissionReport.commission for f in trade.fills)
    assert state.commission == pytest.approx(paid) and paid > 0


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


# ---------------------------------------------------------------------------- whatever the timing


async def test_one_order_of_a_cancelling_group_fills_whatever_the_timing(sim_gateway, connect):
    ib = await connect()
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append((reqId, code, text))
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=5000)
    group = dict(ocaGroup="entry", ocaType=1)
    first = ib.placeOrder(aapl, MarketOrder("BUY", 4, **group))
    await settle(sim_gateway, ib)
    sim_gateway.step(1)  # the second comes a market step after the first has filled
    late = ib.placeOrder(aapl, MarketOrder("BUY", 4, **group))
    await settle(sim_gateway, ib)
    assert states(first, late) == ["Filled", "Cancelled"]
    refusal = (201, "Order rejected - reason: OCA group is already filled (group entry)")
    assert errors == [(late.order.orderId, *refusal)]
    # a bracket whose parent joins the group: the parent is refused under its own id when its
    # last order transmits it, and its children end with it
    orders = ib.bracketOrder("BUY", 4, 201.0, 210.0, 190.0)
    orders[0].ocaGroup, orders[0].ocaType = "entry", 1
    bracket = [ib.placeOrder(aapl, o) for o in orders]
    await settle(sim_gateway, ib)
    assert states(*bracket) == ["Cancelled"] * 3
    assert errors[1:] == [(bracket[0].order.orderId, *refusal)]
    # two resting orders of a group that one move of the market makes marketable together
    dip = dict(ocaGroup="dip", ocaType=1)
    resting = [ib.placeOrder(aapl, LimitOrder("BUY", 4, 199.0, **dip)) for _ in range(2)]
    await settle(sim_gateway, ib)
    sim_gateway.model.setQuote(aapl, bid=198.9, ask=198.95, last=198.9)
    await settle(sim_gateway, ib)
    assert sorted(states(*resting)) == ["Cancelled", "Filled"]
    assert [p.position for p in ib.positions()] == [8]


@pytest.mark.parametrize("transmitEach", [False, True], ids=["as one bracket", "one by one"])
async def test_a_brackets_children_end_each_other_whatever_the_timing(
    sim_gateway, connect, transmitEach
):
    """The parent and the take-profit fill at once: the stop-loss ends, also when it is sent
    last, after the market has moved (no naked stop), and no client is shown it working."""
    ib, other = await connect(), await connect(2)
    aapl = await aapl_at(
        sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, bidSize=5000, askSize=5000
    )
    orders = ib.bracketOrder("BUY", 10, 201.0, 199.5, 190.0)
    trades = []
    for order in orders:
        order.transmit = order.transmit or transmitEach
        trades.append(ib.placeOrder(aapl, order))
        if transmitEach:
            await settle(sim_gateway, ib)
            sim_gateway.step(1)
    await settle(sim_gateway, ib, other)
    assert states(*trades) == ["Filled", "Filled", "Cancelled"]
    assert [t.orderStatus.remaining for t in trades] == [0, 0, 0]
    assert ib.openTrades() == [] and sim_gateway.model.openTrades() == []
    assert await other.reqAllOpenOrdersAsync() == []
    assert ib.positions() == []


@pytest.mark.parametrize(
    "change, code",
    [({"totalQuantity": 200}, 201), ({"action": "SELL", "totalQuantity": 50}, 105)],
    ids=["below what has filled", "the side"],
)
async def test_after_a_refused_change_the_client_holds_the_order_as_it_works(
    sim_gateway, connect, change, code
):
    ib = await connect()
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    sim_gateway.model.cash = 5_000_000.0
    aapl = await aapl_at(sim_gateway, ib, bid=200.0, ask=200.05, last=200.0, askSize=300)
    trade = ib.placeOrder(aapl, LimitOrder("BUY", 1000, 200.05))  # takes the touch, rests
    await settle(sim_gateway, ib)
    assert (trade.orderStatus.filled, trade.orderStatus.remaining) == (300, 700)
    for name, value in change.items():
        setattr(trade.order, name, value)
    ib.placeOrder(aapl, trade.order)
    await settle(sim_gateway, ib)
    assert errors == [code]
    (working,) = sim_gateway.model.openTrades()
    assert (working.order.action, working.order.totalQuantity) == ("BUY", 1000)
    # the client's copy reads the live quantity, working as before
    assert trade.order.totalQuantity == 1000 and trade in ib.openTrades()
    status = trade.orderStatus
    assert (status.status, status.filled, status.remaining) == ("Submitted", 300, 700)


async def test_what_an_order_takes_leaves_the_book_until_the_market_moves(sim_gateway, connect):
    ib = await connect()
    aapl = await aapl_at(
        sim_gateway, ib, bid=229.59, ask=229.6, last=229.59, bidSize=500, askSize=100
    )
    ticker, book = ib.reqMktData(aapl), ib.reqMktDepth(aapl, 3)
    await settle(sim_gateway, ib)
    asks = [(level.price, level.size) for level in book.domAsks]
    assert asks[0] == (229.6, 100) == (ticker.ask, ticker.askSize)

    first = ib.placeOrder(aapl, MarketOrder("BUY", 100))
    await settle(sim_gateway, ib)
    assert [(f.execution.price, f.execution.shares) for f in first.fills] == [(229.6, 100)]
    # the quote and the book show the touch gone
    assert (ticker.ask, ticker.askSize) == asks[1]
    assert [(level.price, level.size) for level in book.domAsks][:2] == asks[1:3]
    after = ib.placeOrder(aapl, MarketOrder("BUY", 50))
    await settle(sim_gateway, ib)
    assert [(f.execution.price, f.execution.shares) for f in after.fills] == [(asks[1][0], 50)]
    assert (ticker.ask, ticker.askSize) == (asks[1][0], asks[1][1] - 50)

    sim_gateway.step(1)  # the market's next step: the book is whole again
    await settle(sim_gateway, ib)
    assert (ticker.ask, ticker.askSize) == (229.6, 100)


@pytest.mark.parametrize("action", ["BUY", "SELL"])
async def test_a_combinations_legs_fill_within_their_markets_at_its_price(
    sim_gateway, connect, action
):
    """A vertical at its midpoint: each leg inside its own market (none at zero while its bid
    is above), the legs making the combination's price."""
    ib = await connect()
    legs = await calls_near_the_money(sim_gateway, ib)
    tickers = [ib.reqMktData(leg) for leg in legs]
    await settle(sim_gateway, ib)
    quotes = {leg.conId: (t.bid, t.ask) for leg, t in zip(legs, tickers)}
    assert all(bid > 0 for bid, _ in quotes.values())
    combo = vertical(legs)
    bid = quotes[legs[0].conId][0] - quotes[legs[1].conId][1]
    ask = quotes[legs[0].conId][1] - quotes[legs[1].conId][0]
    trade = ib.placeOrder(combo, Order(action=action, totalQuantity=2, orderType="MIDPRICE"))
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Filled"
    prices = {f.contract.conId: f.execution.price for f in trade.fills}
    for conId, (legBid, legAsk) in quotes.items():
        assert legBid <= prices[conId] <= legAsk
    net = prices[legs[0].conId] - prices[legs[1].conId]
    assert net == pytest.approx(trade.orderStatus.avgFillPrice)
    # at the midpoint, or better by less than a tick where the legs' ticks allow no closer
    mid = (bid + ask) / 2
    better = mid - net if action == "BUY" else net - mid
    assert -0.01 <= better < 0.02
