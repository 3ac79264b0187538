"""The `cancel` command: orders chosen by id, by pattern over the local symbol, by quote row or
in a checkbox; this client's orders only, one request per order however many words select it."""

import asyncio
import logging

import pytest
from ib_async import LimitOrder, Option, Stock, TradeLogEntry

from velkor.cmds.orders.cancel import IOpOrderCancel

# Unit tests of the command over exact client-side states (the broker's own trade objects): the
# in-process face. Both faces answer orders alike (tests/simgateway/test_faces.py).
pytestmark = pytest.mark.in_process


@pytest.fixture
async def book(sim_host, broker):
    """Open orders by name: this client's AAPL parent with two children (one waiting on the
    parent), an MSFT order, an AAPL option, an AAPL order whose last event is "Inactive" and
    another client's AAPL order."""
    (aapl, msft) = await sim_host.qualify(
        Stock("AAPL", "SMART", "USD"), Stock("MSFT", "SMART", "USD")
    )
    option = Option(
        "AAPL", "20260116", 150, "C", "SMART", localSymbol="AAPL  260116C00150000", multiplier="100"
    )

    def add(name, contract, oid, status="Submitted", **kw):
        trade = broker.addTrade(contract, LimitOrder("BUY", 1, 1.0, orderId=oid, **kw))
        if status != "Submitted":  # the last event names the state; the order stays open
            trade.log.append(TradeLogEntry(trade.log[-1].time, status))
        return name, trade

    return dict(
        [
            add("parent", aapl, 11),
            add("waiting", aapl, 12, "PreSubmitted", parentId=11),
            add("child", aapl, 13, parentId=11),
            add("msft", msft, 14),
            add("option", option, 15),
            add("inactive", aapl, 16, "Inactive"),
            add("theirs", aapl, 17, clientId=99),
        ]
    )


@pytest.fixture
def requests(broker, monkeypatch):
    """The orders handed to cancelOrder, in order."""
    sent = []
    real = broker.cancelOrder
    monkeypatch.setattr(broker, "cancelOrder", lambda order: sent.append(order) or real(order))
    return sent


def test_words_become_ids_and_patterns(sim_host):
    (darg,) = IOpOrderCancel(sim_host).argmap()
    assert (
        darg.errmsg == "Order IDs can be order id integers or glob strings for symbols to cancel."
    )
    words = ["123", "0123", "007", "AAPL*", "-5", "+5", ":3", "1.5", "\u00b2", "safe"]
    assert darg.convert(words) == {123, 7, "AAPL*", "-5", "+5", ":3", "1.5", "\u00b2", "safe"}
    assert darg.convert([]) == set()
    for other in ("\u0663", "\uff19"):  # digits of other scripts: no order id, and no symbol
        with pytest.raises(ValueError, match=f"Not an order id: '{other}'"):
            darg.convert(["1", other])


@pytest.mark.parametrize(
    "words, chosen",
    [
        ("11", {"parent"}),
        ("12", {"waiting"}),  # by id a child waiting on its parent is taken too
        ("0011 11", {"parent"}),
        ("AAPL", {"parent", "child", "inactive"}),  # a pattern passes a parent in any state
        ("AAPL*", {"parent", "child", "inactive", "option"}),
        ("AAPL260116C*", {"option"}),  # blanks of the local symbol are left out
        ("AAPL 11 AAPL? [A]APL", {"parent", "child", "inactive"}),  # each order once
        ("MSFT AAPL[!L]*", {"msft", "option"}),
        ("safe", {"parent", "msft", "option", "inactive"}),
        ("safe AAPL*", {"parent", "option", "inactive"}),
        ("safe 13 14", {"msft"}),
    ],
)
async def test_selection_by_words(sim_host, broker, book, requests, logs, words, chosen):
    got = await sim_host.runop("cancel", words)
    assert got == {"action": "cancel", "orders": len(chosen)}
    assert len(requests) == len(chosen)
    assert {name for name, t in book.items() if any(o is t.order for o in requests)} == chosen
    info = logs.messages("INFO")
    assert [m.split("]")[0] for m in info] == [
        f"[{i} of {len(chosen)}" for i in range(1, len(chosen) + 1)
    ]
    assert all("Matched order to cancel: " in m for m in info)
    await broker.settle()
    assert all(book[name].orderStatus.status == "Cancelled" for name in chosen)


@pytest.mark.parametrize(
    "words, shown",
    [
        ("17", "{17}"),  # another client's order
        ("aapl*", "{'aapl*'}"),
        ("-5", "{'-5'}"),
        (":9", "{':9'}"),  # a row that holds no quote selects nothing
        ("99", "{99}"),
    ],
)
async def test_nothing_selected(sim_host, book, requests, logs, words, shown):
    assert await sim_host.runop("cancel", words) == {"error": f"Order {shown} not found"}
    assert requests == [] and logs.messages("ERROR") == [f"Order {shown} not found!"]


async def test_quote_row_stands_for_its_symbol(sim_host, book, requests, quoted, monkeypatch):
    await quoted("AAPL", "MSFT")
    row = next(i for i, (key, _) in enumerate(sim_host.quotesPositional) if key == "MSFT")
    resolved = []
    real = sim_host.quoteResolve
    monkeypatch.setattr(sim_host, "quoteResolve", lambda text: resolved.append(text) or real(text))
    assert await sim_host.runop("cancel", f":{row}") == {"action": "cancel", "orders": 1}
    assert requests == [book["msft"].order] and resolved == [f":{row}"]


async def test_rows_are_not_read_without_orders_of_this_client(
    sim_host, broker, quoted, monkeypatch
):
    await quoted("AAPL")
    monkeypatch.setattr(sim_host, "quoteResolve", lambda text: pytest.fail("resolved"))
    assert await sim_host.runop("cancel", ":0") == {"error": "Order {':0'} not found"}


# ---- the checkbox -------------------------------------------------------------------------


@pytest.fixture
def asked(sim_host, monkeypatch):
    """The questions handed to qask; `asked.answer(questions)` gives what qask answers."""

    class Asked(list):
        answer = staticmethod(lambda questions: None)

    seen = Asked()

    async def qask(questions):
        seen.append(questions)
        return seen.answer(questions)

    monkeypatch.setattr(sim_host, "qask", qask)
    return seen


async def test_checkbox_over_this_clients_working_orders(sim_host, book, asked, requests):
    asked.answer = lambda q: {"Orders to Cancel": [q[0].choices[1].value, q[0].choices[-1].value]}
    assert await sim_host.runop("cancel") == {"action": "cancel", "orders": 2}
    ((question,),) = asked
    assert question.name == "Orders to Cancel" and question.multiple
    orders = [c.value for c in question.choices]
    listed = [name for name, t in book.items() if any(o is t.order for o in orders)]
    assert sorted(listed) == ["child", "msft", "option", "parent", "waiting"]
    assert orders[-1] is book["msft"].order  # by contract: AAPL, its option, then MSFT
    assert requests == [orders[1], orders[-1]]


@pytest.mark.parametrize("decimals, value", [(2, "300.00"), (0, "300.0000"), (None, "300.0000")])
async def test_checkbox_label(sim_host, broker, asked, monkeypatch, decimals, value):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.addTrade(aapl, LimitOrder("BUY", 2, 1.5, orderId=17))
    monkeypatch.setattr(sim_host, "multiplier", lambda c: 100.0)
    monkeypatch.setattr(sim_host, "decimals", lambda c: decimals)
    await sim_host.runop("cancel")
    ((question,),) = asked
    (choice,) = question.choices
    assert choice.title == f"[17] BUY AAPL   LMT (2 * $1.50) == ${value} status:Submitted events:2"


async def test_checkbox_value_has_thousands_separators(sim_host, broker, asked, monkeypatch):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.addTrade(aapl, LimitOrder("SELL", 1000, 1234.5, orderId=5))
    await sim_host.runop("cancel")
    ((question,),) = asked
    assert "(1000 * $1234.50) == $1,234,500.00 status:" in question.choices[0].title


@pytest.mark.parametrize(
    "answer, expected, logged",
    [
        (
            None,
            {"error": "Cancel canceled by user"},
            ("INFO", "Cancel canceled by user cancelling"),
        ),
        ({}, {"error": "Cancel canceled by user"}, ("INFO", "Cancel canceled by user cancelling")),
        (  # nothing ticked: the empty set between its braces, never its Python form "set()"
            {"Orders to Cancel": []},
            {"error": "Order {} not found"},
            ("ERROR", "Order {} not found!"),
        ),
    ],
)
async def test_checkbox_left_without_a_choice(
    sim_host, book, asked, requests, logs, answer, expected, logged
):
    asked.answer = lambda q: answer
    assert await sim_host.runop("cancel") == expected
    assert requests == [] and [
        (r.level, r.message) for r in logs if r.level in ("INFO", "ERROR")
    ] == [logged]


async def test_cancel_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpOrderCancel' requires a live market data gateway"
    ):
        await offline_sim_host.runop("cancel", "1")


# ---- the broker's answer, over the wire --------------------------------------------------


CANCEL_ORDER = 4  # the wire's message id of a cancel


@pytest.fixture
async def before_the_open(data_dir, monkeypatch):
    """The host over the wire half a minute before the open, with the cancels the gateway's
    sessions handle noted (`host.cancelsHandled`: the order ids, in order)."""
    from datetime import datetime

    from halvix import mirrolet

    from support.simgateway import wire_host
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway import session
    from velkor.sim.market import EASTERN

    handled = []
    plain = session.HANDLERS[CANCEL_ORDER]

    async def noted(self, fields):
        handled.append(int(list(fields._fields)[2]))
        return await plain(self, fields)

    monkeypatch.setitem(session.HANDLERS, CANCEL_ORDER, noted)
    clock = SimClock(datetime(2026, 1, 6, 9, 29, 30, tzinfo=EASTERN), frozen=True)
    async with wire_host(clock, data_dir) as host:
        monkeypatch.setattr(mirrolet, "CLOCK", host.scheduleNow)
        host.cancelsHandled = handled
        yield host


async def _placed(host, order):
    from ib_async import Stock

    (spy,) = await host.qualify(Stock("SPY", "SMART", "USD"))
    host.simGateway.model.reqMktData(spy)  # a quote the step into the open tells
    await host.ib.ready(spy)
    trade = host.ib.placeOrder(spy, order)
    await host.simGateway.model.settle()
    return trade


async def _answered(host, trade):
    """The host's follow-up of the cancel of `trade`, to its end."""
    from support.bounds import within

    await within(host.orders.cancels.said(trade.order.orderId), "the broker's answer to the cancel")


async def test_a_cancel_the_broker_refuses_as_the_order_fills_is_said_as_refused(
    before_the_open, logs, caplog, request
):
    """The market order fills in the step into the open, between the typed cancel and the
    broker's handling of it (held to the step's end): the broker refuses the cancel (161). That
    was only the client library's error line; the answer's count of requests read as done."""
    from ib_async import MarketOrder

    from velkor.cli.log_setup import REQUEST_WARNINGS

    host = before_the_open
    model = host.simGateway.model
    trade = await _placed(host, MarketOrder("BUY", 100))
    orderId = trade.order.orderId
    assert trade.orderStatus.status == "PreSubmitted"
    caplog.set_level("INFO", logger="ib_async")
    wrapper = logging.getLogger("ib_async.wrapper")  # as the terminal routes its lines
    if REQUEST_WARNINGS not in wrapper.filters:
        wrapper.addFilter(REQUEST_WARNINGS)
        request.addfinalizer(lambda: wrapper.removeFilter(REQUEST_WARNINGS))
    work = model.stepping(60)
    next(work)  # into the open: the order is worked at the step's end, the cancel after it
    assert await host.runop("cancel", str(orderId)) == {"action": "cancel", "orders": 1}
    for _ in work:
        pass
    await model.settle()
    await _answered(host, trade)
    (gateway_side,) = [t for t in model.trades() if t.order.permId == trade.order.permId]
    assert gateway_side.orderStatus.status == "Filled" and host.cancelsHandled == [orderId]
    filled = f"100 of 100 at {gateway_side.orderStatus.avgFillPrice:g}"
    assert logs.messages("ERROR") == [
        f"[SPY] The broker refused to cancel order {orderId}: it filled first ({filled}); "
        "error 161: Cancel attempted when order is not in a cancellable state. "
        f"Order permId ={trade.order.permId}"
    ]
    # said once, in words: the client library's own line of it is left out
    assert not [r for r in caplog.records if "Error 161" in r.getMessage()]


async def test_a_cancel_the_broker_takes_is_said_when_it_is_answered(before_the_open, logs):
    from ib_async import LimitOrder

    host = before_the_open
    trade = await _placed(host, LimitOrder("BUY", 10, 100.0))
    orderId = trade.order.orderId
    assert await host.runop("cancel", str(orderId)) == {"action": "cancel", "orders": 1}
    await _answered(host, trade)
    assert host.cancelsHandled == [orderId]
    assert [t.orderStatus.status for t in host.simGateway.model.trades()] == ["Cancelled"]
    assert logs.messages("INFO")[-1] == f"[SPY] Order {orderId} cancelled"


async def test_an_answer_read_in_the_turn_the_cancel_goes_out_is_not_missed(
    before_the_open, logs, monkeypatch
):
    """At the prompt's loop the broker's answer could be read in the very turn the cancel went
    out, before the follow-up started to listen: the order was cancelled, and the terminal said
    no answer had come. Here the client library reads the gateway's status as the cancel leaves."""
    from ib_async import LimitOrder

    from velkor.cli.host import cancels

    host = before_the_open
    trade = await _placed(host, LimitOrder("BUY", 10, 100.0))
    orderId = trade.order.orderId
    monkeypatch.setattr(cancels, "CANCEL_ANSWER_WAIT", 0.5)
    wrapper = host._broker.wrapper

    def read_at_once(sent):  # what the client library does with the gateway's status message
        o = sent.order
        wrapper.orderStatus(
            orderId, "Cancelled", 0.0, o.totalQuantity, 0.0, o.permId, 0, 0.0, 1, ""
        )

    host.ib.cancelOrderEvent += read_at_once
    assert await host.runop("cancel", str(orderId)) == {"action": "cancel", "orders": 1}
    await _answered(host, trade)
    assert host.cancelsHandled == [orderId] and logs.messages("WARNING") == []
    assert logs.messages("INFO")[-1] == f"[SPY] Order {orderId} cancelled"


async def test_a_cancel_left_unanswered_is_said_once_its_wait_ends(
    before_the_open, logs, monkeypatch
):
    from ib_async import LimitOrder

    from velkor.cli.host import cancels
    from velkor.sim.gateway import session

    host = before_the_open
    trade = await _placed(host, LimitOrder("BUY", 10, 100.0))
    monkeypatch.setattr(cancels, "CANCEL_ANSWER_WAIT", 0.2)

    async def unanswered(self, fields):  # read, never answered
        host.cancelsHandled.append(int(list(fields._fields)[2]))

    monkeypatch.setitem(session.HANDLERS, CANCEL_ORDER, unanswered)
    await host.runop("cancel", str(trade.order.orderId))
    await _answered(host, trade)
    assert host.cancelsHandled == [trade.order.orderId]
    assert logs.messages("WARNING") == [
        f"[SPY] No answer from the broker to the cancel of order {trade.order.orderId} within "
        "0.2 s (setting CANCEL_ANSWER_WAIT); `orders` shows where it stands"
    ]


@pytest.mark.parametrize("ending", ["filled", "cancelled"])
async def test_an_order_that_has_ended_is_said_as_such(before_the_open, logs, ending):
    """Its id once read "Order {9} not found", as if it had never been placed."""
    from ib_async import LimitOrder, MarketOrder

    host = before_the_open
    model = host.simGateway.model
    if ending == "filled":
        trade = await _placed(host, MarketOrder("BUY", 100))
        model.step(60)  # the open fills it
        await model.settle()
        said = f"filled (100 of 100 at {trade.orderStatus.avgFillPrice:g})"
    else:
        trade = await _placed(host, LimitOrder("BUY", 10, 100.0))
        host.ib.cancelOrder(trade.order)
        await model.settle()
        await _answered(host, trade)
        said = "been cancelled (none filled)"
    host.cancelsHandled.clear()
    orderId = trade.order.orderId
    why = f"Order {orderId} of SPY has already {said}: nothing to cancel"
    assert await host.runop("cancel", str(orderId)) == {"error": why}
    assert host.cancelsHandled == [] and logs.messages("WARNING")[-1] == why
    # beside an order still open, the ended one is said and the open one cancelled
    working = await _placed(host, LimitOrder("BUY", 10, 100.0))
    answer = await host.runop("cancel", f"{orderId} {working.order.orderId}")
    assert answer == {"action": "cancel", "orders": 1}
    assert host.cancelsHandled == [working.order.orderId]
