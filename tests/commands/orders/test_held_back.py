"""A wait on the gateway's answer that ends while the client library still holds the request back
says so, whichever request it waited on: the request has not reached the gateway, so "no answer
from the broker" or "the gateway is slow" would blame the wrong side."""

import asyncio

import pytest
from ib_async import LimitOrder

from velkor import ordergate
from velkor.cli.host import cancels, pacing
from velkor.cmds.orders import buy as buy_module
from velkor.cmds.orders import modify as modify_module

PLACE_ORDER, CANCEL_ORDER, ALL_OPEN_ORDERS = 3, 4, 16
HELD = "the client library held the request back past HELD_ANSWER_WAIT (0.2 s)"


async def _cancel(host, trade):
    await host.runop("cancel", str(trade.order.orderId))
    await asyncio.sleep(0.6)  # past the cancel's wait and the holding back's bound


# (what the gateway leaves unanswered, the line, where the words are said)
CASES = {
    "the order's answer": (PLACE_ORDER, "buy", "WARNING"),
    "the change's answer": (PLACE_ORDER, "modify", "answer"),
    "the cancel's answer": (CANCEL_ORDER, "cancel", "WARNING"),
    "the working orders": (ALL_OPEN_ORDERS, "sell", "answer"),
}


@pytest.mark.parametrize("case", CASES)
async def test_a_wait_outlasted_by_the_library_holding_back_says_so(
    sim_host, broker, aapl, monkeypatch, logs, case
):
    from velkor.sim.gateway import session

    silenced, line, said = CASES[case]
    for module, name in (
        (buy_module, "BUY_ANSWER_WAIT"),
        (modify_module, "MODIFY_ANSWER_WAIT"),
        (cancels, "CANCEL_ANSWER_WAIT"),
        (ordergate, "WORKING_ORDERS_WAIT"),
    ):
        monkeypatch.setattr(module, name, 0.05)
    monkeypatch.setattr(pacing, "HELD_ANSWER_WAIT", 0.2)
    broker.setPosition(aapl, 10, 200.0)  # held: a sell asks for the other clients' orders
    await sim_host.ib.ready(aapl)
    working = sim_host.ib.placeOrder(aapl, LimitOrder("BUY", 1, 100.0))
    await broker.settle()

    async def unanswered(self, fields):
        pass  # as if it never came: the library holds it back

    monkeypatch.setitem(session.HANDLERS, silenced, unanswered)
    monkeypatch.setattr(sim_host.pace.hold, "holding", True)
    oid = working.order.orderId
    if line == "cancel":
        await _cancel(sim_host, working)
        got = None
    else:
        words = {"buy": "AAPL 1 LMT 99", "modify": f"{oid} @ 101", "sell": "AAPL -1 LMT 250"}
        got = await sim_host.runop("buy" if line == "sell" else line, words[line])
    texts = [str(got)] if said == "answer" else logs.messages(said)
    assert any(HELD in text for text in texts), texts
    assert not any("within 0.05 s" in text for text in texts), texts
