"""Order entry's size limits on every path that opens or adds exposure (`buy`, `modify`), and the
changes the host will not send; what reached the broker is read from the gateway's side."""

import pytest

OPTION = "SPY260320C00585000"
HIGHER = "SPY260320C00590000"


def received(broker):
    """(action, quantity, type, limit) of every order the gateway holds, as it holds it now."""
    return [
        (t.order.action, t.order.totalQuantity, t.order.orderType, t.order.lmtPrice)
        for t in broker.trades()
    ]


async def test_only_reducing_counts_the_working_orders_on_the_same_side(sim_host, broker, aapl):
    broker.setPosition(aapl, 9000, 200.0)
    first = await sim_host.runop("buy", "AAPL -9000 LMT 300")
    assert first["quantity"] == 9000  # closes the long: never held back
    again = await sim_host.runop("buy", "AAPL -9000 LMT 300")
    assert again == {
        "error": "[AAPL] An order worth 2,700,000.00 exceeds the largest order value of "
        "1,000,000.00 (setting BUY_MAX_VALUE); no order sent"
    }
    assert received(broker) == [("SELL", 9000, "LMT", 300.0)]


@pytest.mark.parametrize(
    "words, answer",
    [
        # a sell limit through the market trades at the bid: valued there, not at 1
        ("AAPL -9999 LMT 1", "An order worth 2,361,763.80 exceeds the largest order value"),
        ("AAPL -4300 LMT 1", "An order worth 1,015,660.00 exceeds the largest order value"),
    ],
)
async def test_an_order_is_valued_at_the_price_it_can_trade_at(
    sim_host, broker, aapl, words, answer
):
    got = await sim_host.runop("buy", words)
    assert got["error"].startswith(f"[AAPL] {answer}") and received(broker) == []


async def test_a_dollar_amount_is_sized_at_the_price_it_can_trade_at(sim_host, broker, aapl):
    got = await sim_host.runop("buy", "AAPL -$1000 LMT 1")  # 4 shares at the bid, not 1,000
    assert got["quantity"] == 4 and received(broker)[0][:2] == ("SELL", 4)
    got = await sim_host.runop("buy", "AAPL $1000 LMT 300")  # a buy through the ask: at the ask
    assert got["quantity"] == 4


async def test_every_leg_counts_by_its_ratio(sim_host, broker):
    got = await sim_host.runop("buy", f'"{OPTION} -1000*{HIGHER}" 10 LMT 1')
    assert got == {
        "error": f"[{OPTION} -1000*{HIGHER}] 10,010 across the legs exceeds the largest "
        "quantity of 10,000 (setting BUY_MAX_QUANTITY); no order sent"
    }
    got = await sim_host.runop("buy", f'"{OPTION} -10*{HIGHER}" 100 LMT 1')
    assert "exceeds the largest order value" in got["error"]  # 1,000 calls sold, each ~$1,000+
    assert received(broker) == []


async def test_modify_holds_a_raise_to_the_size_limits(sim_host, broker, aapl, logs):
    oid = (await sim_host.runop("buy", "AAPL 10 LMT 200"))["orderId"]
    got = await sim_host.runop("modify", f"{oid} 100000")
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    reason = "100,000 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)"
    assert f"[AAPL] Change of order {oid} not sent: {reason}" in logs.messages("ERROR")
    got = await sim_host.runop("modify", f"{oid} 5")  # a smaller order is never held back
    assert got == {"order_id": oid, "new_order_id": oid, "status": "modified"}
    assert received(broker) == [("BUY", 5, "LMT", 200.0)]


@pytest.mark.parametrize("words", ["inf", "1e300", "2.5", "@ inf", "@ 1e300", "- 150"])
async def test_modify_sends_nothing_no_order_may_carry(sim_host, broker, aapl, words):
    oid = (await sim_host.runop("buy", "AAPL 10 LMT 200"))["orderId"]
    assert await sim_host.runop("modify", f"{oid} {words}") == {
        "success": False,
        "error": f"Failed to modify order {oid}",
    }
    assert received(broker) == [("BUY", 10, "LMT", 200.0)]
    assert sim_host.ib.isConnected()
    assert [e.message for e in broker.trades()[0].log].count("Modify") == 0


@pytest.mark.parametrize(
    "words, sent, said",
    [
        # the typed size of the credit takes the order's sign, said before it leaves
        (
            "@ 8.4",
            (1, -8.4),
            "Order {oid} works at a credit (limit -9): limit typed as 8.4 is sent as -8.4",
        ),
        # `buy`'s own form of a credit asks for no change here: the form to type is shown
        (
            "@ -8.4",
            (1, -9.0),
            "Order {oid} is left as it is: @ -8.4 is a limit price not above 0; order {oid} works "
            "at a credit (limit -9): type @ 8.4 to send -8.4",
        ),
        ("@ 8.4 2", (2, -8.4), "limit typed as 8.4 is sent as -8.4"),
        ("2", (2, -9.0), None),  # a quantity keeps the credit as it stands
    ],
)
async def test_a_positive_price_for_a_credit_stays_a_credit(
    sim_host, broker, logs, words, sent, said
):
    spread = f'"-{OPTION} {HIGHER}"'
    oid = (await sim_host.runop("buy", f"{spread} 1 LMT -9"))["orderId"]
    got = await sim_host.runop("modify", f"{oid} {words}")
    assert ("new_order_id" in got) == (sent != (1, -9.0)), got
    ((trade,),) = [[t for t in broker.trades() if t.order.orderId == oid]]
    assert (trade.order.action, trade.order.totalQuantity, trade.order.lmtPrice) == ("BUY", *sent)
    assert sim_host.ib.trades()[-1].order.lmtPrice == sent[1]  # the client holds what it sent
    warned = [m for m in logs.messages("WARNING") if "credit" in m]
    if said is None:
        assert warned == []
    else:
        assert len(warned) == 1 and said.format(oid=oid) in warned[0], warned


async def test_a_picked_price_across_zero_is_said_before_it_leaves(
    sim_host, broker, logs, monkeypatch
):
    # the picker takes a typed price as it stands: a negative one turns a debit into a credit
    spread = f'"{OPTION} -{HIGHER}"'
    oid = (await sim_host.runop("buy", f"{spread} 1 LMT 2"))["orderId"]
    (trade,) = [t for t in sim_host.ib.openTrades() if t.order.orderId == oid]

    async def qask(questions):
        return {
            "Current Order": trade,
            "New Limit Price": "-1",
            "New Stop Price": "",
            "New Quantity": "",
        }

    monkeypatch.setattr(sim_host, "qask", qask)
    assert await sim_host.runop("modify") == {"status": "completed"}
    ((held,),) = [[t for t in broker.trades() if t.order.orderId == oid]]
    assert held.order.lmtPrice == -1.0
    warned = [m for m in logs.messages("WARNING") if "works at a" in m]
    assert (
        len(warned) == 1
        and f"Order {oid} works at a debit (limit 2): the limit -1 sends it at a credit"
        in warned[0]
    )
