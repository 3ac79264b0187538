"""A fill reaches the terminal (its execution, its order's status) before the gateway's position
message for it: an order judged in that gap is judged over the holding the fill left, not the one
the position message still shows, and nothing counts twice once that message comes. The gateway
holds its position messages back (POSITION_DELAY); what reached the broker is read from the
gateway's side."""

from types import SimpleNamespace

import pytest
from ib_async import Stock

from support import bounds
from velkor import ordergate
from velkor.sim.gateway import account as gateway_account

# Seconds the gateway holds a position message back: far longer than a line takes here, so the
# second order is judged inside the gap (each test checks it was).
GAP = 4.0
OVER = "10 exceeds the largest quantity of 5 (setting BUY_MAX_QUANTITY)"


@pytest.fixture
async def aapl(sim_host, broker, monkeypatch):
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(c, bid=236.2, ask=236.3, last=236.25)
    broker.setPosition(c, 10, 200.0)
    await broker.settle()
    # a sell of 10 goes out only while it reduces a holding of 10
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 5)
    return c


def reported(sim_host, contract) -> float:
    """The holding as the position messages the terminal has had report it."""
    return sum(p.position for p in sim_host.ib.positions() if p.contract.conId == contract.conId)


def received(broker) -> list:
    return [(t.order.action, t.order.totalQuantity, t.order.lmtPrice) for t in broker.trades()]


async def sold_away(sim_host, broker, aapl, monkeypatch, late: bool, sold: int = 10) -> None:
    """A resting sell of `sold` of the 10 held fills, its position message held back when `late`."""
    placed = await sim_host.runop("buy", f"AAPL -{sold} LMT 240")
    assert placed["quantity"] == sold, placed
    if late:
        monkeypatch.setattr(gateway_account, "POSITION_DELAY", GAP)
    broker.setQuote(aapl, bid=240.1, ask=240.2, last=240.15)
    broker.step()
    await broker.settle()
    (trade,) = [t for t in sim_host.ib.trades() if t.order.orderId == placed["orderId"]]
    assert trade.orderStatus.status == "Filled" and len(trade.fills) == 1, trade.log
    assert reported(sim_host, aapl) == (10 if late else 10 - sold)


async def settled(sim_host, broker, aapl, left: float = 0) -> None:
    """The held-back position message has come; the gate counts the fill once, in it."""
    await bounds.within(
        bounds.until(lambda: reported(sim_host, aapl) == left), "the position message"
    )
    await broker.settle()
    assert sim_host.ib._gate._fillLedger.unreported() == {}


@pytest.mark.parametrize("late", [True, False], ids=["position-late", "position-first"])
async def test_a_second_sell_of_a_holding_sold_away_is_no_reduction(
    sim_host, broker, aapl, monkeypatch, late
):
    await sold_away(sim_host, broker, aapl, monkeypatch, late)
    second = await sim_host.runop("buy", "AAPL -10 LMT 240")
    assert second == {"error": f"[AAPL] {OVER}; no order sent"}
    assert reported(sim_host, aapl) == (10 if late else 0)  # judged inside the gap
    assert not sim_host.ib.onlyReduces(aapl, "SELL", 10)
    if late:
        await settled(sim_host, broker, aapl)
    # flat, as the gateway reports it: a buy of 10 opens as much as the sell would have
    assert not sim_host.ib.onlyReduces(aapl, "BUY", 10)
    bought = await sim_host.runop("buy", "AAPL 10 LMT 236.3")
    assert bought == {"error": f"[AAPL] {OVER}; no order sent"}
    assert received(broker) == [("SELL", 10, 240.0)]


async def test_a_close_of_a_holding_sold_away_finds_nothing_left(
    sim_host, broker, aapl, monkeypatch, logs
):
    """The portfolio still shows the 10 (its messages come with the position's): `evict` makes
    a close of them, which finds nothing left to close."""
    await sold_away(sim_host, broker, aapl, monkeypatch, late=True)
    await sim_host.runop("evict", "AAPL")
    assert logs.messages("ERROR") == [
        "[AAPL] Not sent: [AAPL] Nothing is left to close of AAPL: the gateway reports 10 held and "
        "10 sold since; no order sent"
    ]
    assert reported(sim_host, aapl) == 10
    assert received(broker) == [("SELL", 10, 240.0)]
    await settled(sim_host, broker, aapl)


async def test_a_change_of_a_working_sell_past_what_is_left_is_no_reduction(
    sim_host, broker, aapl, monkeypatch, logs
):
    """A working sell of 1 beside a resting sell of 9 that fills: changed to sell 10, it would
    sell 9 more than the 1 left."""
    small = await sim_host.runop("buy", "AAPL -1 LMT 250")
    assert small["quantity"] == 1, small
    await sold_away(sim_host, broker, aapl, monkeypatch, late=True, sold=9)
    changed = await sim_host.runop("modify", f"{small['orderId']} @ 250 10")
    assert changed == {"success": False, "error": f"Failed to modify order {small['orderId']}"}
    assert f"[AAPL] Change of order {small['orderId']} not sent: {OVER}" in logs.messages("ERROR")
    assert reported(sim_host, aapl) == 10
    assert sorted(received(broker)) == [("SELL", 1, 250.0), ("SELL", 9, 240.0)]
    await settled(sim_host, broker, aapl, left=1)


async def test_the_filled_part_of_a_working_sell_counts_before_its_position(
    sim_host, broker, aapl, monkeypatch
):
    """6 of a sell of 10 fill, their position message held back: what is left of the
    sell (4) reduces the 4 held, and no more."""
    broker.setQuote(aapl, bid=236.2, ask=236.3, last=236.25, bidSize=6)
    monkeypatch.setattr(gateway_account, "POSITION_DELAY", GAP)
    placed = await sim_host.runop("buy", "AAPL -10 LMT 236.2")
    await broker.settle()
    (trade,) = [t for t in sim_host.ib.trades() if t.order.orderId == placed["orderId"]]
    assert trade.orderStatus.filled == 6 and not trade.isDone(), trade.log
    assert reported(sim_host, aapl) == 10
    assert not sim_host.ib.onlyReduces(aapl, "SELL", 1)
    await settled(sim_host, broker, aapl, left=4)
    assert not sim_host.ib.onlyReduces(aapl, "SELL", 1)
    sim_host.ib.cancelOrder(trade.order)
    await broker.settle()
    assert sim_host.ib.onlyReduces(aapl, "SELL", 4)
    assert not sim_host.ib.onlyReduces(aapl, "SELL", 5)


def test_each_fill_counts_once_until_a_position_holds_it():
    """The client library's messages, one at a time, on a sell of 300 of the 300 held: the
    holding judged after each."""
    from ib_async import Execution, LimitOrder, OrderStatus, Trade

    aapl, ib = holding_300()
    w = ib.wrapper

    def listed():  # the order as an answer of the open orders tells it
        order = LimitOrder("SELL", 300, 236.0, orderId=5, clientId=1, permId=77)
        trade = Trade(aapl, order, OrderStatus(orderId=5, status="Submitted"))
        w.trades[w.orderKey(1, 5, 77)] = w.permId2Trade[77] = trade

    listed()
    gate = gate_of(ib)

    def status(filled):
        return lambda: w.orderStatus(
            5, "Submitted", filled, 300 - filled, 236.0, 77, 0, 236.0, 1, ""
        )

    def execution(execId, shares):
        done = Execution(execId=execId, shares=shares, side="SLD", price=236.0, permId=77)
        done.clientId, done.orderId, done.acctNumber = 1, 5, "DU1"
        return lambda: w.execDetails(-1, aapl, done)

    def position(units):
        return lambda: w.position("DU1", aapl, units, 200.0)

    steps = [  # (the message, the holding judged after it)
        (lambda: None, 300),
        (status(100), 200),  # the status tells a fill before its execution
        (execution("e1.01", 100), 200),  # that fill's execution
        (execution("e1.01", 100), 200),  # told twice
        (execution("e2.01", 100), 100),  # a second fill, its status to come
        (position(200), 100),  # the first fill's position: the second's still to come
        (execution("e2.02", 50), 150),  # a correction: the second fill was of 50
        (status(150), 150),
        (position(150), 150),  # the second fill's
        (position(150), 150),  # told again (its cost, say): nothing more is let go
        (position(100), 100),  # a fill not heard of (another client's), reported
        (w.reset, 0),  # a connection ends: the positions and orders come anew
        (position(100), 100),
        (listed, 100),
        (status(150), 100),  # as it stood: in the positions reported
        (status(200), 50),  # a fill after the new connection
        (position(50), 50),
    ]
    for step, (tell, held) in enumerate(steps):
        tell()
        assert judged(gate, aapl) == held, f"after step {step}"
    assert gate._fillLedger.unreported() == {}


def holding_300():
    """AAPL, and a client of the library holding 300 of it, fed by hand."""
    from ib_async import IB

    aapl = Stock("AAPL", "SMART", "USD", conId=265598)
    ib = IB()
    ib.wrapper.position("DU1", aapl, 300.0, 200.0)
    return aapl, ib


def gate_of(ib):
    """The order gate over `ib`, every quote 236.20 / 236.30."""
    return ordergate.OrderGate(
        ib,
        SimpleNamespace(sides=lambda c: (236.2, 236.3)),
        SimpleNamespace(conIdCache={}),
        None,
        lambda: 1,
    )


def judged(gate, contract) -> float:
    """The holding of `contract` the gate judges over (the order it is judging aside): the
    position the client follows and the fills since, as the gate has them once it has judged."""
    gate.limitRefusal(contract, "BUY", 1)
    client = gate._client
    reported = sum(p.position for p in client.positions() if p.contract.conId == contract.conId)
    return reported + gate._fillLedger.unreported().get(contract.conId, 0.0)


@pytest.mark.parametrize(
    "sold, reported_after, judged_as",
    [
        (250, 0.0, 0),  # 300 held; 250 sold here and 50 by another client, reported at once
        (100, 150.0, 50),  # the same with 100 sold here: 150, or 50 if the sale is still to come
    ],
    ids=["either side of flat", "on one side"],
)
def test_a_report_that_holds_another_clients_fill_too_leaves_the_least_holding(
    monkeypatch, sold, reported_after, judged_as
):
    """A position message whose change no run of the fills heard makes (this terminal's fill and
    another client's, reported together) does not say whether it holds the fill heard: the gate
    judges over the least holding either reading leaves. Judged over the fill as still to come,
    a buy of 250 passed as closing a short the account never held."""
    from ib_async import LimitOrder, OrderStatus, Trade

    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 0.5)  # only what reduces goes out
    aapl, ib = holding_300()
    w = ib.wrapper
    order = LimitOrder("SELL", sold, 236.0, orderId=5, clientId=1, permId=77)
    w.trades[w.orderKey(1, 5, 77)] = w.permId2Trade[77] = Trade(
        aapl, order, OrderStatus(orderId=5, status="Submitted")
    )
    gate = gate_of(ib)

    def reduces(action, quantity) -> bool:
        return gate.limitRefusal(aapl, action, quantity) is None

    assert reduces("SELL", 300 - sold)  # followed from here: the working sell reduces the rest
    w.orderStatus(5, "Filled", sold, 0, 236.0, 77, 0, 236.0, 1, "")
    assert reduces("SELL", 300 - sold) and not reduces("SELL", 301 - sold)
    w.position("DU1", aapl, reported_after, 200.0)
    for action in ("BUY", "SELL"):
        assert not reduces(action, judged_as + 1), action
    if judged_as:
        assert reduces("SELL", judged_as)
    w.position("DU1", aapl, reported_after, 200.0)  # told again: nothing more is known
    assert not reduces("BUY", 1)
