"""The order gate (velkor.ordergate): every order and change, the commands' and the host's own,
is judged on its way out: its words and values, the fields its type takes, its ticks, and the
size limits over the account's working orders of every client. What reached the gateway is read
from the gateway's side."""

import asyncio
import math

import pytest
from ib_async import LimitOrder, MarketOrder, Order, Stock, StopOrder

from support.simgateway import second_host
from velkor import ordergate
from velkor.ordergate import OrderRefused


@pytest.fixture
async def aapl(sim_host, broker):
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(c, bid=236.2, ask=236.3, last=236.25)
    await broker.settle()
    return c


@pytest.fixture
async def other(sim_host, data_dir):
    """A second terminal on the same gateway and account, as client 2."""
    async with second_host(sim_host, data_dir / "second") as host:
        yield host


def received(broker):
    """(action, quantity, type, limit, client) of every order the gateway holds, as it holds it."""
    return [
        (
            t.order.action,
            t.order.totalQuantity,
            t.order.orderType,
            t.order.lmtPrice,
            t.order.clientId,
        )
        for t in broker.trades()
    ]


async def test_a_second_client_cannot_walk_around_the_limits(sim_host, other, broker, aapl):
    broker.setPosition(aapl, 9000, 200.0)
    first = await sim_host.runop("buy", "AAPL -9000 LMT 300")
    assert first["quantity"] == 9000  # closes the holding: never held back
    # client 1's sell already closes it all: client 2's would open a short of 2.7M
    second = await other.runop("buy", "AAPL -9000 LMT 300")
    assert second == {
        "error": "[AAPL] An order worth 2,700,000.00 exceeds the largest order value of "
        "1,000,000.00 (setting BUY_MAX_VALUE); no order sent"
    }
    assert received(broker) == [("SELL", 9000, "LMT", 300.0, 1)]


async def test_each_terminal_lists_the_accounts_orders_its_own_first(
    sim_host, other, broker, aapl, logs
):
    mine = [(await sim_host.runop("buy", f"AAPL {n} LMT 200"))["orderId"] for n in (1, 2, 3)]
    theirs = (await other.runop("buy", "AAPL 4 LMT 200"))["orderId"]
    rows = await other.runop("orders", "")
    assert sorted((r["id"], r["clientId"]) for r in rows[:-1]) == sorted(
        [*((m, "1") for m in mine), (theirs, "2")]
    )
    assert [t.order.orderId for t in other.ib.openTrades()] == [theirs, *mine]
    # `modify N` changes the first trade with that id: client 1's, which only client 1 can
    # change (sent from client 2 it would be a new order of client 2's under that id)
    assert await other.runop("modify", f"{mine[0]} @ 201") == {
        "error": "Direct modification failed"
    }
    assert (
        f"[AAPL] Change of order {mine[0]} not sent: Order {mine[0]} is client 1's: only that "
        "client can change it"
    ) in logs.messages("ERROR")
    # `cancel` cancels this client's own orders only
    assert await other.runop("cancel", str(mine[0])) == {"error": f"Order {{{mine[0]}}} not found"}
    assert [o[3] for o in received(broker)] == [200.0] * 4


async def test_no_order_leaves_when_the_working_orders_cannot_be_learned(
    sim_host, broker, aapl, monkeypatch
):
    from velkor.sim.gateway import session

    async def silent(self, fields):
        pass  # a gateway that never lists the account's open orders

    monkeypatch.setitem(session.HANDLERS, 16, silent)
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_WAIT", 0.1)
    got = await sim_host.runop("buy", "AAPL 1 LMT 200")
    assert got == {
        "error": "[AAPL] The account's working orders could not be learned from the gateway: no "
        "answer within 0.1 s (setting WORKING_ORDERS_WAIT); no order sent"
    }
    assert received(broker) == []


async def test_an_order_judged_on_working_orders_not_learned_just_now_is_refused(
    sim_host, broker, aapl, monkeypatch
):
    gate = sim_host.ib
    with pytest.raises(OrderRefused, match="have not been learned from the gateway"):
        gate.placeOrder(aapl, LimitOrder("BUY", 1, 200.0))
    assert await gate.ready(aapl) is None
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.0)
    with pytest.raises(OrderRefused, match=r"longer than WORKING_ORDERS_AGE \(0.0 s\)"):
        gate.placeOrder(aapl, LimitOrder("BUY", 1, 200.0))
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 2.0)
    await gate.ready(aapl)
    gate.placeOrder(aapl, LimitOrder("BUY", 1, 200.0))
    await broker.settle()
    assert received(broker) == [("BUY", 1, "LMT", 200.0, 1)]


@pytest.mark.parametrize(
    "order, refusal",
    [
        (
            Order(action="HOLD", totalQuantity=1, orderType="MKT"),
            "Not an order action: 'HOLD' (BUY or SELL)",
        ),
        (
            Order(action="BUY", totalQuantity=1, orderType="FOO"),
            "Not an order type the broker knows: 'FOO'",
        ),
        (MarketOrder("BUY", 0), "The quantity must be positive: 0"),
        (MarketOrder("BUY", 2.5), "Quantity must be a whole number: 2.5"),
        (MarketOrder("BUY", math.inf), "totalQuantity must be a finite number, not inf"),
        (
            Order(action="BUY", totalQuantity=1, orderType="MKT", lmtPrice=200.0),
            "A MKT order takes no limit price (200)",
        ),
        (Order(action="BUY", totalQuantity=1, orderType="LMT"), "A LMT order needs a limit price"),
        (
            Order(action="BUY", totalQuantity=1, orderType="LMT", lmtPrice=200.0, auxPrice=190.0),
            "A LMT order takes no stop or aux price (190)",
        ),
        (LimitOrder("BUY", 1, math.nan), "lmtPrice must be a finite number, not nan"),
        (
            LimitOrder("SELL", 1, 2e6),
            "lmtPrice 2e+06 puts one unit above the largest order value of 1,000,000.00 "
            "(setting BUY_MAX_VALUE)",
        ),
        (
            LimitOrder("BUY", 1, 200.005),
            "The limit 200.005 of AAPL is not on a valid tick (the trader's side of it is 200)",
        ),
        (
            LimitOrder("SELL", 1, 300.004),
            "The limit 300.004 of AAPL is not on a valid tick (the trader's side of it is 300.01)",
        ),
        (LimitOrder("BUY", 1, -5.0), "Not a valid price: -5 for AAPL"),
        (
            StopOrder("SELL", 1, 230.004),
            "The stop price 230.004 of AAPL is not on a valid tick (the nearest is 230)",
        ),
        (
            LimitOrder("BUY", 20000, 1.0),
            "20,000 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)",
        ),
    ],
)
async def test_what_an_order_carries_is_judged_before_it_leaves(
    sim_host, broker, aapl, order, refusal
):
    await sim_host.ib.ready(aapl)
    with pytest.raises(OrderRefused) as refused:
        sim_host.ib.placeOrder(aapl, order)
    assert str(refused.value) == refusal
    await broker.settle()
    assert received(broker) == []


@pytest.mark.parametrize(
    "order, words, refusal",
    [
        (MarketOrder("BUY", 10), "@ 200", "A MKT order takes no limit price (200)"),
        (StopOrder("SELL", 10, 240.0), "@ 230", "A STP order takes no limit price (230)"),
    ],
)
async def test_a_change_adds_no_price_the_order_has_no_place_for(
    sim_host, broker, aapl, logs, order, words, refusal
):
    working = broker.addTrade(aapl, order)
    await broker.settle()
    oid = working.order.orderId
    assert await sim_host.runop("modify", f"{oid} {words}") == {
        "error": "Direct modification failed"
    }
    assert f"[AAPL] Change of order {oid} not sent: {refusal}" in logs.messages("ERROR")
    # nothing reached the gateway: the order works as it was
    assert [e.message for e in working.log].count("Modify") == 0
    assert (working.order.orderType, working.order.lmtPrice) == (order.orderType, order.lmtPrice)


async def test_a_change_valued_after_a_slow_quote_is_judged_on_working_orders_learned_again(
    sim_host, broker, aapl, monkeypatch
):
    # A sell that raises its size needs a bid to be valued; the quote takes longer to come than
    # the account's working orders, learned before the wait, stay good for: they are learned
    # again, never taken for a reason to refuse the change.
    working = broker.addTrade(aapl, LimitOrder("SELL", 10, 300.0))
    await broker.settle()
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.5)
    quoteLegs = sim_host.orders._quoteLegs

    async def slowly(contract, wait):
        await asyncio.sleep(1.0)
        return await quoteLegs(contract, wait)

    monkeypatch.setattr(sim_host.orders, "_quoteLegs", slowly)
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} 20")
    assert (got["order_id"], got["status"]) == (oid, "modified")
    assert received(broker) == [("SELL", 20, "LMT", 300.0, 1)]


async def test_working_orders_are_learned_after_the_tick_rules_they_wait_for(
    sim_host, broker, aapl, monkeypatch
):
    # The instrument's tick rules come slowly (a gateway pacing its answers): the account's
    # working orders are learned once they are here, so the order is judged on a list learned
    # just before it goes out.
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.5)
    cache = sim_host.orders.idb.iiCache
    fetch = type(cache).fetch

    async def slowly(self, db, contract):
        await asyncio.sleep(1.0)
        return await fetch(self, db, contract)

    monkeypatch.setattr(type(cache), "fetch", slowly)
    assert (await sim_host.runop("buy", "AAPL 1 MKT"))["quantity"] == 1
    assert [(a, q, kind, c) for a, q, kind, _, c in received(broker)] == [("BUY", 1, "MKT", 1)]
