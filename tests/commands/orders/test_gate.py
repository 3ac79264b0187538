"""The order gate (velkor.ordergate): every order and change, the commands' and the host's own,
is judged on its way out: its words and values, the fields its type takes, its ticks, and the
size limits over the account's working orders of every client. What reached the gateway is read
from the gateway's side."""

import asyncio
import re
import math

import pytest
from ib_async import Bag, ComboLeg, LimitOrder, MarketOrder, Order, Stock, StopOrder

from support.simgateway import WAIT, second_host
from velkor import ordergate
from velkor.ordergate import OrderRefused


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
    # An order on a contract the account holds none of asks for no list of the other clients'
    # orders: `orders` reads the last one, here asked for after client 1's orders (the client
    # library then numbers client 2's orders past every id listed).
    await other.ib.reqAllOpenOrdersAsync()
    theirs = (await other.runop("buy", "AAPL 4 LMT 200"))["orderId"]
    rows = await other.runop("orders", "")
    assert sorted((r["id"], r["clientId"]) for r in rows[:-1]) == sorted(
        [*((m, "1") for m in mine), (theirs, "2")]
    )
    assert [t.order.orderId for t in other.ib.openTrades()] == [theirs, *mine]
    # `modify N` changes the first trade with that id: client 1's, which only client 1 can
    # change (sent from client 2 it would be a new order of client 2's under that id)
    assert await other.runop("modify", f"{mine[0]} @ 201") == {
        "success": False,
        "error": f"Failed to modify order {mine[0]}",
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
        pass  # a gateway too slow to list the account's open orders

    monkeypatch.setitem(session.HANDLERS, 16, silent)
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_WAIT", 0.1)
    broker.setPosition(aapl, 10, 200.0)  # held: the other clients' orders may judge the order
    await broker.settle()
    got = await sim_host.runop("buy", "AAPL -1 LMT 250")
    assert got == {
        "error": "[AAPL] The gateway is slow: it did not list the account's working orders "
        "within 0.1 s (setting WORKING_ORDERS_WAIT); no order sent"
    }
    # on a contract the account holds none of, no other client's order judges it: none is asked
    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    assert (await sim_host.runop("buy", "MSFT 1 LMT 200"))["orderId"]
    assert [(t.contract.symbol, t.order.action) for t in broker.trades()] == [("MSFT", "BUY")]


async def test_an_order_whose_contract_came_to_be_held_after_it_was_made_ready_is_refused(
    sim_host, broker, aapl
):
    # Made ready with nothing held, no list of the other clients' orders was asked for; a fill
    # before it is sent makes it an order that may reduce, which that list would judge.
    gate = sim_host.ib
    assert await gate.ready(aapl) is None
    broker.setPosition(aapl, 10, 200.0)
    await broker.settle()
    with pytest.raises(OrderRefused) as refused:
        gate.placeOrder(aapl, LimitOrder("SELL", 5, 250.0))
    assert str(refused.value) == (
        "The account came to hold AAPL as the order was made ready: its working orders were not "
        "learned from the gateway for this order"
    )
    assert await gate.ready(aapl) is None  # made ready again: the list is asked for
    gate.placeOrder(aapl, LimitOrder("SELL", 5, 250.0))
    await broker.settle()
    assert received(broker) == [("SELL", 5, "LMT", 250.0, 1)]


async def test_the_account_learned_for_an_order_judges_that_order_alone(sim_host, broker, aapl):
    # Each order is judged over an answer of the gateway asked for after it was made ready, in
    # its own task: never over one that predates it, nor over another order's.
    gate = sim_host.ib
    unlearned = "were not learned from the gateway for this order"
    with pytest.raises(OrderRefused, match=unlearned):
        gate.placeOrder(aapl, LimitOrder("BUY", 1, 200.0))
    assert await gate.ready(aapl) is None
    gate.placeOrder(aapl, LimitOrder("BUY", 1, 200.0))
    with pytest.raises(OrderRefused, match=unlearned):  # that answer was the first order's
        gate.placeOrder(aapl, LimitOrder("BUY", 2, 200.0))
    await gate.ready(aapl)

    async def send(quantity):
        try:
            gate.placeOrder(aapl, LimitOrder("BUY", quantity, 200.0))
        except OrderRefused as refused:
            return str(refused)

    # tasks started from here share the answer; it judges one order of theirs, not two
    refusals = await asyncio.gather(send(3), send(4))
    assert refusals[0] is None and unlearned in refusals[1]
    await broker.settle()
    assert received(broker) == [("BUY", 1, "LMT", 200.0, 1), ("BUY", 3, "LMT", 200.0, 1)]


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
        "success": False,
        "error": f"Failed to modify order {oid}",
    }
    assert f"[AAPL] Change of order {oid} not sent: {refusal}" in logs.messages("ERROR")
    # nothing reached the gateway: the order works as it was
    assert [e.message for e in working.log].count("Modify") == 0
    assert (working.order.orderType, working.order.lmtPrice) == (order.orderType, order.lmtPrice)


async def test_a_change_is_valued_at_a_quote_the_gate_asks_for_itself(sim_host, broker, aapl):
    # A sell that raises its size needs a bid to be valued, and the quote table has no AAPL: the
    # gate asks for a quote of its own to value it, which adds no row to the table.
    working = broker.addTrade(aapl, LimitOrder("SELL", 10, 300.0))
    await broker.settle()
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} 20")
    assert (got["order_id"], got["status"]) == (oid, "modified")
    assert received(broker) == [("SELL", 20, "LMT", 300.0, 1)]
    assert list(sim_host.quoteState) == []


def gateway_lines(sim_host):
    """The market-data lines the gateway holds for this client: {request id: conId}."""
    (session,) = [s for s in sim_host.simGateway._connections if s.clientId == sim_host.clientId]
    return {reqId: quote.contract.conId for reqId, quote in session.quotes.items()}


@pytest.mark.parametrize(
    "priced, row, removed_first",
    [
        # a change of an order on a contract the table lacks, then the trader adds it
        ("modify", "MSFT", False),
        # ... and takes the row off again before the gate's quote ends
        ("modify", "MSFT", True),
        # a spread's row traded (its legs priced by the gate), then the trader adds a leg
        ("spread", "SPY260320C00585000", False),
    ],
)
async def test_a_pricing_quote_ends_without_taking_a_row_added_since(
    sim_host, broker, aapl, logs, monkeypatch, priced, row, removed_first
):
    # The client library keeps one line per contract, the latest: a row added while the gate's
    # own quote of that contract stood must keep its line when the gate's quote ends, and once
    # both have ended no line of the contract stands at the gateway.
    if priced == "modify":
        (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
        working = broker.addTrade(msft, LimitOrder("BUY", 10, 400.0))
        await broker.settle()
        await sim_host.runop("modify", f"{working.order.orderId} @ 401")
    else:
        await sim_host.runop("add", '"bto 1 SPY260320C00585000 sto 1 SPY260320C00590000"')
        await sim_host.runop("buy", ":0 1 LMT 3")
    priced_lines = set(gateway_lines(sim_host))
    await sim_host.runop("add", row)
    await broker.settle()
    contract = sim_host.quoteResolve(row)[1]
    (row_line,) = set(gateway_lines(sim_host)) - priced_lines
    if removed_first:
        await sim_host.runop("rm", row)
    monkeypatch.setattr(ordergate, "PRICING_QUOTE_KEEP", 0.0)
    await sim_host.runop("buy", "AAPL 1 LMT 200")  # the gate's quotes have served: they end
    await broker.settle()
    standing = [r for r, conId in gateway_lines(sim_host).items() if conId == contract.conId]
    assert standing == ([] if removed_first else [row_line])
    if not removed_first:
        await sim_host.runop("rm", row)
        await broker.settle()
        assert contract.conId not in gateway_lines(sim_host).values()
    assert logs.messages("ERROR") == []


@pytest.mark.parametrize("priced", [False, True])
async def test_a_quote_of_a_row_leaves_the_row_its_line(sim_host, broker, logs, priced):
    # `quote` of a contract the table holds: the client library keeps one line per contract, so
    # a second request and its cancellation left the row's line standing unseen by the library
    # (its removal then failed, and the line was never freed at the gateway). `priced`: the
    # gate's own quote of it stood from before the row was added.
    if priced:
        (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
        working = broker.addTrade(msft, LimitOrder("BUY", 10, 400.0))
        await broker.settle()
        await sim_host.runop("modify", f"{working.order.orderId} @ 401")
    priced_lines = set(gateway_lines(sim_host))
    await sim_host.runop("add", "MSFT")
    await broker.settle()
    (row_line,) = set(gateway_lines(sim_host)) - priced_lines
    await sim_host.runop("quote", "MSFT")
    await broker.settle()
    assert gateway_lines(sim_host) == {row_line: sim_host.quoteResolve("MSFT")[1].conId}
    await sim_host.runop("rm", "MSFT")
    await broker.settle()
    assert gateway_lines(sim_host) == {} and logs.messages("ERROR") == []


async def test_a_pricing_quote_of_an_earlier_connection_values_no_order(sim_host, broker, logs):
    # Lines end with their connection: the gate's quote from before the connection was made
    # again stands still at its last values, and a change is valued at a quote asked anew.
    from velkor.cli.__main__ import Terminal, keepConnected

    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    working = broker.addTrade(msft, LimitOrder("SELL", 10, 500.0))
    await broker.settle()
    oid = working.order.orderId
    assert (await sim_host.runop("modify", f"{oid} @ 501"))["status"] == "modified"
    keepConnected(sim_host, terminal := Terminal(sim_host))
    sim_host.ib.disconnect()
    await asyncio.wait_for(terminal.awaitReconnection(), WAIT)
    broker.setPrice("MSFT", 600.0)
    await broker.settle()
    # 1,900 at the bid of about 600 (a sell limit of 501 trades there): 1.14M; at the quote of
    # before, about 419, it would be valued at its limit, 951,900
    assert await sim_host.runop("modify", f"{oid} 1900") == {
        "success": False,
        "error": f"Failed to modify order {oid}",
    }
    (said,) = [m for m in logs.messages("ERROR") if m.startswith(f"[MSFT] Change of order {oid}")]
    assert re.search(r"not sent: An order worth 1,1\d\d,\d{3}\.\d\d exceeds", said)
    await broker.settle()
    assert received(broker) == [("SELL", 10, "LMT", 501.0, 1)]


async def test_working_orders_are_learned_after_the_tick_rules_they_wait_for(
    sim_host, broker, aapl, monkeypatch
):
    # The instrument's tick rules come slowly (a gateway pacing its answers): the account is
    # learned once they are here, so the order is judged on an answer had just before it goes out.
    cache = sim_host.orders.idb.iiCache
    fetch = type(cache).fetch

    async def slowly(self, db, contract):
        await asyncio.sleep(1.0)
        return await fetch(self, db, contract)

    monkeypatch.setattr(type(cache), "fetch", slowly)
    assert (await sim_host.runop("buy", "AAPL 1 MKT"))["quantity"] == 1
    assert [(a, q, kind, c) for a, q, kind, _, c in received(broker)] == [("BUY", 1, "MKT", 1)]


@pytest.mark.parametrize(
    "held, change, refusal",
    [
        (9000, "@ 240", None),  # it still only reduces the holding: the change goes
        (0, "@ 240", "An order worth 2,160,000.00 exceeds"),  # sold since: it would open a short
        (0, "8000", "An order worth 2,400,000.00 exceeds"),  # lowering the size is a change too
        (4000, "@ 290", "An order worth 2,610,000.00 exceeds"),  # reduces, then opens 5,000
    ],
)
async def test_an_exemption_lapses_with_its_reason(
    sim_host, broker, aapl, logs, held, change, refusal
):
    # A sell of the whole holding is let through because it only reduces; once the holding is
    # sold by other orders, any change of it is judged as the order it would become, over the
    # account as the gateway then reports it.
    broker.setPosition(aapl, 9000, 200.0)
    oid = (await sim_host.runop("buy", "AAPL -9000 LMT 300"))["orderId"]
    broker.setPosition(aapl, held, 200.0)
    got = await sim_host.runop("modify", f"{oid} {change}")
    sent = [t for t in broker.trades() if t.order.orderId == oid]
    if refusal is None:
        assert got["status"] == "modified"
        return
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    (said,) = [m for m in logs.messages("ERROR") if "not sent" in m]
    assert said.startswith(f"[AAPL] Change of order {oid} not sent: {refusal}")
    assert [(t.order.totalQuantity, t.order.lmtPrice) for t in sent] == [(9000, 300.0)]


@pytest.mark.parametrize(
    "legs, refusal",
    [
        *(
            (legs, "names AAPL on both sides: its legs cancel, so it trades nothing")
            for legs in ("AAPL -AAPL", "AAPL -2*AAPL", "-AAPL 3*AAPL")
        ),
        # a leg repeated went out as a combination of two AAPL legs
        *(
            (legs, f"names AAPL twice on one side: a leg is named once, with its ratio ({both})")
            for legs, both in (
                ("AAPL AAPL", "2*AAPL for both"),
                ("-AAPL -2*AAPL", "-3*AAPL for both"),
            )
        ),
    ],
)
async def test_a_combination_that_names_a_contract_twice_is_refused(
    sim_host, broker, aapl, legs, refusal
):
    got = await sim_host.runop("buy", f'"{legs}" 1 LMT 1')
    assert got == {"error": f"[{legs}] The combination {refusal}; no order sent"}
    assert received(broker) == []


@pytest.mark.parametrize(
    "legs, refusal",
    [
        # ratio legs that net to nothing: each trades no unit
        ([("AAPL", 0, "BUY"), ("MSFT", 0, "BUY")], "Leg AAPL of the combination has a ratio of 0"),
        (
            [("MSFT", 1, "BUY"), ("AAPL", -1, "SELL")],
            "Leg AAPL of the combination has a ratio of -1",
        ),
        (
            [("AAPL", -1, "BUY"), ("AAPL", 1, "BUY")],
            "Leg AAPL of the combination has a ratio of -1",
        ),
    ],
)
async def test_a_combination_of_legs_that_trade_nothing_is_refused(
    sim_host, broker, aapl, legs, refusal
):
    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    known = {"AAPL": aapl, "MSFT": msft}
    bag = Bag(
        symbol="AAPL",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(conId=known[name].conId, ratio=ratio, action=side, exchange="SMART")
            for name, ratio, side in legs
        ],
    )
    await sim_host.ib.ready(bag)
    with pytest.raises(OrderRefused, match=f"^{re.escape(refusal)}: a leg trades a whole number"):
        sim_host.ib.placeOrder(bag, LimitOrder("BUY", 1, 1.0))
    await broker.settle()
    assert received(broker) == []


@pytest.mark.parametrize(
    "name, bad",
    [
        ("BUY_MAX_QUANTITY", True),  # a bool is no number of units
        ("BUY_MAX_QUANTITY", math.nan),
        ("BUY_MAX_VALUE", math.inf),  # would switch the value limit off
        ("BUY_MAX_VALUE", -1.0),
        ("WORKING_ORDERS_WAIT", math.nan),
        ("PRICING_QUOTE_WAIT", -1),
    ],
)
async def test_a_limit_a_setting_cannot_hold_is_refused_by_name(
    sim_host, broker, aapl, monkeypatch, name, bad
):
    monkeypatch.setattr(ordergate, name, bad)
    with pytest.raises((TypeError, ValueError), match=rf"^setting velkor\.ordergate\.{name} must"):
        await sim_host.runop("buy", "AAPL 10 LMT 200")
    await broker.settle()
    assert received(broker) == []


def test_the_limits_live_in_the_gate_alone():
    from velkor.cmds.orders import buy

    for name in ("BUY_MAX_QUANTITY", "BUY_MAX_VALUE"):
        with pytest.raises(AttributeError, match=rf"the order gate \(velkor\.ordergate\.{name}\)"):
            setattr(buy, name, 5)
    with pytest.raises(AttributeError, match="has no setting BUY_QUOTE_WAITS"):
        buy.BUY_QUOTE_WAITS = 1  # a misspelt setting changes nothing: said, not kept
    assert not hasattr(buy, "BUY_MAX_QUANTITY") and not hasattr(buy, "BUY_QUOTE_WAITS")


def test_the_gate_judges_over_what_it_is_made_with(monkeypatch):
    """No host: a client that holds 300 shares, a quote and the look-ups are all it stands on."""
    from types import SimpleNamespace

    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 100)
    aapl = Stock("AAPL", "SMART", "USD", conId=265598)
    held = SimpleNamespace(contract=aapl, position=300.0, account="DU1")
    client = SimpleNamespace(positions=lambda: [held], openTrades=lambda: [], trades=lambda: [])
    quotes = SimpleNamespace(sides=lambda contract: (236.2, 236.3))
    gate = ordergate.OrderGate(client, quotes, SimpleNamespace(conIdCache={}), None, lambda: 1)
    assert gate.limitRefusal(aapl, "SELL", 300) is None  # only reduces what the client holds
    assert gate.limitRefusal(aapl, "BUY", 300) == (
        "300 exceeds the largest quantity of 100 (setting BUY_MAX_QUANTITY)"
    )
    assert gate.refusal(aapl, MarketOrder("HOLD", 1)) == "Not an order action: 'HOLD' (BUY or SELL)"


OVER = "300 exceeds the largest quantity of 100 (setting BUY_MAX_QUANTITY)"


def test_the_gate_judges_over_the_positions_its_client_answers_at_that_moment(monkeypatch):
    """What the gate read of the library client's positions stands only while the client's
    store of them is unchanged: each change, however it comes (a position told, another
    account's, the store emptied as a connection ends), is judged over at once, by the first
    listener of the client's event too; between changes the store is read once, not per order."""
    from collections import defaultdict
    from types import SimpleNamespace

    from ib_async import IB

    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 100)
    aapl = Stock("AAPL", "SMART", "USD", conId=265598)
    reads = []

    class Store(defaultdict):
        def values(self):
            reads.append(1)
            return super().values()

    ib = IB()
    ib.wrapper.positions = Store(dict)
    told = []
    # a listener of the client before the gate is made hears each position first
    ib.positionEvent += lambda _: told.append(gate.limitRefusal(aapl, "SELL", 300))
    quotes = SimpleNamespace(sides=lambda contract: (236.2, 236.3))
    gate = ordergate.OrderGate(ib, quotes, SimpleNamespace(conIdCache={}), None, lambda: 1)
    steps = [  # (what changes, whether the client tells it, selling 300 refused after)
        (lambda: None, False, OVER),
        (lambda: ib.wrapper.position("DU1", aapl, 300.0, 200.0), True, None),
        (lambda: ib.wrapper.position("DU1", aapl, 100.0, 200.0), True, OVER),
        (lambda: ib.wrapper.position("DU2", aapl, 200.0, 200.0), True, None),  # 300 over both
        (lambda: ib.wrapper.positions["DU2"].clear(), False, OVER),
        (lambda: ib.wrapper.position("DU2", aapl, 200.0, 200.0), True, None),
        (ib.wrapper.reset, False, OVER),  # as a connection ends: a new store, no event
        (lambda: ib.wrapper.position("DU1", aapl, 300.0, 200.0), True, None),
    ]
    for change, tells, refused in steps:
        told.clear()
        before = len(reads)
        change()
        assert told == ([refused] if tells else [])
        for _ in range(3):
            assert gate.limitRefusal(aapl, "SELL", 300) == refused
        assert len(reads) - before <= 1


async def test_a_holding_sold_away_is_judged_gone_by_the_first_to_hear_of_it(
    sim_host, broker, aapl, monkeypatch
):
    """The gateway tells a holding sold away: a listener of the host's that judges at once, the
    next line and a connection made again all judge over what the gateway reports by then."""
    from velkor.cli.__main__ import Terminal, keepConnected

    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 100)
    broker.setPosition(aapl, 300, 200.0)
    await broker.settle()
    assert sim_host.ib.limitRefusal(aapl, "SELL", 300) is None
    told = []
    sim_host.ib.positionEvent += lambda _: told.append(sim_host.ib.limitRefusal(aapl, "SELL", 300))
    broker.setPosition(aapl, 0)
    await broker.settle()
    assert told == [OVER]
    assert await sim_host.runop("buy", "AAPL -300 LMT 300") == {
        "error": f"[AAPL] {OVER}; no order sent"
    }
    assert received(broker) == []
    # held again while the terminal was away: judged over what the new connection reports
    terminal = Terminal(sim_host)
    keepConnected(sim_host, terminal)
    sim_host.ib.disconnect()
    broker.setPosition(aapl, 300, 200.0)
    await asyncio.wait_for(terminal.awaitReconnection(), WAIT)
    assert sim_host.ib.limitRefusal(aapl, "SELL", 300) is None
    sold = await sim_host.runop("buy", "AAPL -300 LMT 300")
    assert sold["quantity"] == 300 and received(broker) == [("SELL", 300, "LMT", 300.0, 1)]


def test_the_client_behind_the_gate_is_out_of_reach(sim_host):
    port = sim_host.ib
    for name in ("broker", "client", "wrapper", "connect", "reqOpenOrdersAsync", "whatIfOrder"):
        with pytest.raises(AttributeError, match=name):
            getattr(port, name)
    assert "_broker" not in repr(port)
    # what the commands call on `ib` is the port's own
    named = {"openTrades", "placeOrder", "cancelOrder", "reqMktData", "cancelMktData", "portfolio"}
    named |= {"positions", "fills", "trades", "tickers", "reqMktDepth"}
    named |= {"reqContractDetailsAsync", "reqMarketRuleAsync", "reqHistoricalDataAsync"}
    named |= {"reqFundamentalDataAsync", "reqPnLSingle", "isConnected", "disconnect"}
    assert all(callable(getattr(port, name)) for name in named)


async def test_orders_never_waits_and_orders_and_evictions_fail_safe_when_the_gateway_is_slow(
    sim_host, broker, aapl, monkeypatch, logs
):
    from velkor.sim.gateway import session

    async def silent(self, fields):
        pass  # a gateway too slow to list the account's open orders

    broker.setPosition(aapl, 100, 200.0)
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.0)
    # alone on the account, a list of none is asked for again without a word
    assert await sim_host.runop("orders", "") == []
    assert not [m for m in logs.messages("INFO") if "Other clients' working orders" in m]
    theirs = broker.addTrade(aapl, LimitOrder("BUY", 5, 150.0, clientId=99))
    await broker.settle()
    gate = sim_host.ib
    await gate.reqAllOpenOrdersAsync()  # the last list the gateway gave holds client 99's order
    monkeypatch.setitem(session.HANDLERS, 16, silent)
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_WAIT", 1.0)
    monkeypatch.setattr(ordergate, "WORKING_ORDERS_AGE", 0.0)
    listed = await sim_host.runop("orders", "")
    assert [r["id"] for r in listed] == [theirs.order.orderId, "Total"]
    # answered while the list it asked for again is still unanswered: it read the last one
    assert not gate._gate._learning.done()
    (said,) = [m for m in logs.messages("INFO") if "Other clients' working orders" in m]
    assert re.fullmatch(
        r"Other clients' working orders are as the gateway listed them [\d.]+ s ago \(setting "
        r"WORKING_ORDERS_AGE: 0\.0 s\); the gateway is asked again",
        said,
    )
    # the eviction nets the other clients' closes on a list of its own line: it waits for the
    # gateway, and fails safe
    slow = (
        "[AAPL] The gateway is slow: it did not list the account's working orders within "
        "1.0 s (setting WORKING_ORDERS_WAIT); no orders sent"
    )
    assert await sim_host.runop("evict", "AAPL") == {"error": slow}
    assert received(broker) == [("BUY", 5, "LMT", 150.0, 99)]  # theirs alone


@pytest.mark.parametrize("algo", ["", "-1 0 LMT"])  # MIDPRICE fills at once; LMT at the mid rests
async def test_two_terminals_evicting_one_after_the_other_end_flat(
    sim_host, other, broker, aapl, logs, algo
):
    from support.bounds import within

    for host in (sim_host, other):
        assert (await host.runop("buy", "AAPL 5 MKT"))["status"] == "Filled"
    # the lines run at once as the terminals run them, settled only once both have ended (the
    # client library keeps one answer for its clock requests: two at once would orphan one)
    first = asyncio.ensure_future(type(sim_host).runop(sim_host, "evict", f"* {algo}"))
    # The second is typed as the gateway takes the first's close, its answer still on the way
    # (a quarter second after the first, a busy machine had not sent that close yet).
    taken = asyncio.get_running_loop().create_future()
    broker.newOrderEvent += lambda trade: taken.done() or taken.set_result(trade)
    assert (await within(taken, "the first terminal's close")).order.action == "SELL"
    second = asyncio.ensure_future(type(other).runop(other, "evict", f"* {algo}"))
    await within(asyncio.gather(first, second), "the two evictions")
    await broker.settle()
    held = sum(p.position for p in broker.positions() if p.contract.conId == aapl.conId)
    closing = sum(
        t.order.totalQuantity - t.orderStatus.filled
        for t in broker.openTrades()
        if t.order.action == "SELL"
    )
    sells = [t.order.totalQuantity for t in broker.trades() if t.order.action == "SELL"]
    assert (held, closing, sells) == ((10, 10, [10]) if algo else (0, 0, [10]))


async def test_the_close_lock_is_the_file_its_path_names_let_go_after_each_close(
    sim_host, broker, aapl, monkeypatch
):
    """The terminal keeps its close lock's file open between closes: each close's hold ends by
    unlocking it (another terminal then locks it at once), a lock another terminal holds keeps a
    close back (refused after CLOSE_LOCK_WAIT), and a lock file removed and made anew by another
    terminal is the one locked, never the removed one the terminal still had open."""
    import fcntl
    import os

    from support.bounds import until, within

    monkeypatch.setattr(ordergate, "CLOSE_LOCK_WAIT", 0.3)
    broker.setPosition(aapl, 300, 200.0)
    await broker.settle()
    (account,) = sim_host.ib.managedAccounts()
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], "velkor", f"closes-{account}.lock")
    held = (
        "[AAPL] Another terminal of this account held its close lock for 0.3 s"
        " (setting CLOSE_LOCK_WAIT)"
    )

    def locked_by_another(other) -> bool:
        try:
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    async def close() -> dict:
        return await sim_host.runop("buy", "AAPL -1 LMT 300")

    for removed in (False, True):
        assert (await close())["quantity"] == 1
        if removed:  # another terminal finds no file and makes its own
            os.remove(path)
        with open(path, "a") as other:
            await within(until(lambda: locked_by_another(other)), "the hold's end")
            refused = await close()
            assert refused["error"].startswith(held), refused
        assert (await close())["quantity"] == 1  # its lock let go with its file
    sells = [r for r in received(broker) if r[0] == "SELL"]
    assert sells == [("SELL", 1, "LMT", 300.0, 1)] * 4
