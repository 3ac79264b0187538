"""An order judged over the whole of it, on every change and as the account moves under it: the
size limits meet a change's whole quantity and value, a close changed past what is left to close
is an opener, an eviction nets the other clients' closes as they stand, and an order let through
only because it reduced is named once it no longer does. Through the terminal's host over the
wire, the client library's pacing on; what reached the gateway is read from the gateway's side."""

import pytest
from ib_async import Client, Stock, StopLimitOrder

from support.bounds import until
from support.simgateway import second_host
from velkor.ordergate import CLOSE_REF

MODIFY = "velkor.cmds.orders.modify"


@pytest.fixture(autouse=True)
def paced(sim_host, monkeypatch):
    monkeypatch.setattr(sim_host._broker.client, "MaxRequests", Client.MaxRequests)


@pytest.fixture
async def other(sim_host, data_dir, monkeypatch):
    """A second terminal on the same gateway and account, as client 2, paced too."""
    async with second_host(sim_host, data_dir / "second") as host:
        monkeypatch.setattr(host._broker.client, "MaxRequests", Client.MaxRequests)
        yield host


async def stock(sim_host, broker, symbol, bid, ask, **sizes):
    (c,) = await sim_host.qualify(Stock(symbol, "SMART", "USD"))
    broker.setQuote(c, bid=bid, ask=ask, last=ask, **sizes)
    await broker.settle()
    return c


def held_at_gateway(broker, orderId):
    """(action, total quantity, limit, orderRef) of an order as the gateway holds it."""
    (trade,) = [t for t in broker.trades() if t.order.orderId == orderId]
    o = trade.order
    return o.action, o.totalQuantity, o.lmtPrice, o.orderRef


async def part_filled(sim_host, broker, which):
    """An order part filled at the gateway: a buy of 10,000 SNDL that bought 5,300 (no holding
    before), or a sell of 4,000 AAPL that sold 3,500 (opening a short)."""
    if which == "SNDL":
        await stock(sim_host, broker, "SNDL", 1.18, 1.19, askSize=5300)
        placed = await sim_host.runop("buy", "SNDL 10000 LMT 1.19")
    elif which == "STOP":  # a stop limit of 4,200 that sold 3,500, put on the books as it stands
        broker.cash = 5_000_000.0
        aapl = await stock(sim_host, broker, "AAPL", 248.5, 248.6)
        working = broker.addTrade(aapl, StopLimitOrder("SELL", 4200, 248.5, 249.0), filled=3500)
        broker.setPosition(aapl, -3500, 248.5)
        await broker.settle()
        return working.order.orderId
    else:
        broker.cash = 5_000_000.0  # the short's margin
        await stock(sim_host, broker, "AAPL", 248.5, 248.6, bidSize=3500)
        placed = await sim_host.runop("buy", "AAPL -4000 LMT 248.5")
    oid = placed["orderId"]
    assert broker.orderOf(1, oid).orderStatus.filled == (5300 if which == "SNDL" else 3500)
    return oid


QUANTITY = "14,000 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)"
VALUE = "An order worth {} exceeds the largest order value of 1,000,000.00 (setting BUY_MAX_VALUE)"


@pytest.mark.parametrize(
    "which, change, refusal",
    [
        ("SNDL", "14000", QUANTITY),  # 8,700 left to buy: under the limit, the order is not
        ("AAPL", "4200", VALUE.format("1,043,700.00")),  # 700 left to sell
        ("AAPL", "@ 260", VALUE.format("1,040,000.00")),  # a new price, the same 4,000
        ("STOP", "- 248.9", VALUE.format("1,043,700.00")),  # a new stop, the same 4,200
    ],
)
async def test_a_change_meets_the_limits_with_the_whole_order(
    sim_host, broker, logs, which, change, refusal
):
    oid = await part_filled(sim_host, broker, which)
    before = held_at_gateway(broker, oid)
    got = await sim_host.runop("modify", f"{oid} {change}")
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    name = "SNDL" if which == "SNDL" else "AAPL"
    assert logs.messages("ERROR") == [
        f"[{name}] Change of order {oid} not sent: {refusal}",
        f"Failed to modify order [{oid}]",
    ]
    assert held_at_gateway(broker, oid) == before


async def test_the_picker_hands_a_refused_change_back_unchanged(sim_host, broker, logs):
    oid = await part_filled(sim_host, broker, "AAPL")
    trade = next(t for t in sim_host.ib.openTrades() if t.order.orderId == oid)
    sim_host.answers.append(
        {
            "Current Order": trade,
            "New Limit Price": "",
            "New Stop Price": "",
            "New Quantity": "4200",
        }
    )
    assert await sim_host.runop("modify", "") == {"error": "Order modification failed"}
    assert f"[AAPL] Change of order {oid} not sent: {VALUE.format('1,043,700.00')}" in (
        logs.messages("ERROR")
    )
    assert held_at_gateway(broker, oid)[1] == 4000


@pytest.mark.parametrize(
    "change, held, warned",
    [
        ("20", ("SELL", 20, ""), True),  # past the 10 held: an opener, unmarked
        ("5", ("SELL", 5, CLOSE_REF), False),
        ("@ 236.4", ("SELL", 10, CLOSE_REF), False),
    ],
)
async def test_a_close_changed_past_what_is_left_is_an_opener(
    sim_host, broker, logs, change, held, warned
):
    aapl = await stock(sim_host, broker, "AAPL", 236.2, 236.3)
    broker.setPosition(aapl, 10, 200.0)
    await broker.settle()
    assert await sim_host.runop("evict", "AAPL -1 0 LMT") is None
    (close,) = broker.trades()
    oid = close.order.orderId
    assert held_at_gateway(broker, oid)[::3] == ("SELL", CLOSE_REF)
    got = await sim_host.runop("modify", f"{oid} {change}")
    assert got == {"order_id": oid, "new_order_id": oid, "status": "modified"}
    assert held_at_gateway(broker, oid)[:2] + held_at_gateway(broker, oid)[3:] == held
    said = [m for m in logs.messages("WARNING") if "no longer a close" in m]
    assert said == (
        [
            f"[AAPL] Order {oid} is no longer a close: SELL 20 is past the 10 left to close "
            "(the gateway reports 10 held); it goes out without the close mark, judged as an opener"
        ]
        if warned
        else []
    )


async def test_a_close_changed_past_what_is_left_meets_the_limits(sim_host, broker, logs):
    aapl = await stock(sim_host, broker, "AAPL", 236.2, 236.3)
    broker.setPosition(aapl, 5000, 200.0)  # its close, 1.18M, goes out as a close
    await broker.settle()
    assert await sim_host.runop("evict", "AAPL -1 0 LMT") is None
    (close,) = broker.trades()
    oid = close.order.orderId
    got = await sim_host.runop("modify", f"{oid} 5001")
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    assert held_at_gateway(broker, oid)[1::2] == (5000, CLOSE_REF)


async def test_an_eviction_nets_the_other_clients_closes_as_they_stand(
    sim_host, other, broker, logs
):
    aapl = await stock(sim_host, broker, "AAPL", 236.2, 236.3)
    broker.setPosition(aapl, 10, 200.0)
    await broker.settle()
    assert await sim_host.runop("evict", "AAPL -1 0 LMT") is None
    (close,) = broker.trades()
    oid, limit = close.order.orderId, close.order.lmtPrice
    # client 1's close closes it all: nothing is left, and the close that does is named
    assert await other.runop("evict", "AAPL -1 0 LMT") == {
        "error": "No positions found for symbol: AAPL"
    }
    assert "No contracts found for: AAPL" in logs.messages("ERROR")
    assert (
        "[AAPL] Nothing is left to close of AAPL: the 10 held are closed by working closes: "
        f"order {oid} SELL 10 AAPL LMT @ {limit:g} (client 1)"
    ) in logs.messages("WARNING")
    # client 1 cancels it; client 2's list, from its line before, still held it
    await sim_host.runop("cancel", str(oid))
    assert broker.orderOf(1, oid).orderStatus.status == "Cancelled"
    assert await other.runop("evict", "AAPL -1 0 LMT") is None
    working = [t.order for t in broker.trades() if not t.isDone()]
    assert [(o.clientId, o.action, o.totalQuantity, o.orderRef) for o in working] == [
        (2, "SELL", 10, CLOSE_REF)
    ]


OUTGROWN = (
    "[AAPL] Order {} SELL 9000 AAPL LMT @ 300 was let through past the size limits because it "
    "only reduced what the account holds; it no longer does: filled, it would open {} short of "
    "AAPL"
)


def said(logs):
    return [m for m in logs.messages("WARNING") if "no longer does" in m]


@pytest.fixture
async def outgrown(sim_host, broker, logs):
    """Holding 9,000 AAPL, a sell of 9,000 at 300 ($2.7M, let through as it only reduces), then
    three sells of 3,000 that fill: the holding is gone, the 9,000 still work."""
    broker.cash = 5_000_000.0
    aapl = await stock(sim_host, broker, "AAPL", 236.2, 236.3, bidSize=100_000)
    broker.setPosition(aapl, 9000, 200.0)
    await broker.settle()
    big = (await sim_host.runop("buy", "AAPL -9000 LMT 300"))["orderId"]
    for opens in ("3,000", "6,000", "9,000"):
        sold = await sim_host.runop("buy", "AAPL -3000 LMT 236.2")
        assert broker.orderOf(1, sold["orderId"]).orderStatus.status == "Filled"
        await until(lambda opens=opens: OUTGROWN.format(big, opens) in said(logs))
    assert not [p for p in broker.positions() if p.contract.conId == aapl.conId and p.position]
    return aapl, big


async def test_a_reduction_that_outlives_its_holding_is_named_at_once(
    sim_host, broker, logs, outgrown
):
    aapl, big = outgrown
    assert said(logs) == [
        OUTGROWN.format(big, "3,000"),  # as the first sell works beside it
        OUTGROWN.format(big, "6,000"),
        OUTGROWN.format(big, "9,000"),
    ]
    await sim_host.runop("orders", "")
    mark = (
        f"[{big} :: AAPL] No longer only reduces what the account holds, as it did when let "
        "through past the size limits: filled, it would open 9,000 short of AAPL"
    )
    assert mark in logs.messages("WARNING")
    assert held_at_gateway(broker, big)[:2] == ("SELL", 9000)


@pytest.mark.parametrize("end", ["cancel", "change", "held again"])
async def test_an_outgrown_reduction_is_marked_until_it_ends_or_fits(
    sim_host, broker, logs, outgrown, end
):
    aapl, big = outgrown
    if end == "cancel":
        await sim_host.runop("cancel", str(big))
    elif end == "change":  # 2,000 at 300 is within the limits as an opener
        assert (await sim_host.runop("modify", f"{big} 2000"))["status"] == "modified"
    else:
        broker.setPosition(aapl, 9000, 200.0)
        await broker.settle()
    logs.clear()
    await sim_host.runop("orders", "")
    assert not [m for m in logs.messages("WARNING") if "No longer only reduces" in m]
    assert sim_host.ib.outgrown() == []


async def test_a_terminal_started_again_names_it_too(sim_host, broker, logs, outgrown, data_dir):
    aapl, big = outgrown
    sim_host.ib.disconnect()
    logs.clear()
    async with second_host(sim_host, data_dir / "again", clientId=1) as again:
        await until(lambda: OUTGROWN.format(big, "9,000") in said(logs))
        assert [(t.order.orderId, units) for t, _, units in again.ib.outgrown()] == [(big, 9000)]
