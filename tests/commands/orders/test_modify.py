"""The `modify` command: its words, the direct change of one order by id, and the picker over
this client's own open orders; failures answer with error maps, a cancellation is passed on."""

import asyncio
import math
import os
import re
import sys
from decimal import Decimal

import pytest
from ib_async import LimitOrder, Order, Stock, TradeLogEntry

from support.session import Launch, Terminal
from velkor.cmds.orders.modify import IOpOrderModify

# Unit tests of the command over exact client-side states (the broker's own trade objects): the
# in-process face. Both faces answer orders alike (tests/simgateway/test_faces.py).
pytestmark = pytest.mark.in_process

MODIFY = "velkor.cmds.orders.modify"


@pytest.fixture
async def aapl(sim_host):
    (c,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    return c


@pytest.fixture
def working(broker, aapl):
    """This client's resting BUY 100 AAPL LMT 150 (Submitted, held as set)."""
    return broker.addTrade(aapl, LimitOrder("BUY", 100, 150.0, tif="DAY"))


@pytest.fixture
def modifies(sim_host, monkeypatch):
    """Every safeModify call: (contract, order, changes in the order given)."""
    calls = []
    real = sim_host.safeModify

    async def spy(contract, order, **changes):
        calls.append((contract, order, list(changes.items())))
        return await real(contract, order, **changes)

    monkeypatch.setattr(sim_host, "safeModify", spy)
    return calls


def parsed(sim_host, words):
    cmd = IOpOrderModify(sim_host)
    cmd.tokens = list(words)
    cmd.parse_tokens()
    return cmd


@pytest.mark.parametrize(
    "words, expected",
    [
        ([], (0, 0.0, 0.0, 0.0)),
        (["12"], (12, 0.0, 0.0, 0.0)),
        (["+7", "@", "155.00"], (7, 155.0, 0.0, 0.0)),
        (["12", "-", "150", "@", "155", "200"], (12, 155.0, 150.0, 200.0)),
        (["12", "200", "300"], (12, 0.0, 0.0, 300.0)),  # the last value of a form wins
        (["12", "@", "155", "@", "156"], (12, 156.0, 0.0, 0.0)),
        (["12", "@", "1", "-"], (12, 1.0, 0.0, 0.0)),  # a final prefix without a value is dropped
        (["12", "-150"], (12, 0.0, 0.0, -150.0)),  # an attached sign is a quantity
        (["12", "1.5e2"], (12, 0.0, 0.0, 150.0)),
        (["-3", "@", "5"], (-3, 5.0, 0.0, 0.0)),
    ],
)
def test_words(sim_host, words, expected):
    cmd = parsed(sim_host, words)
    assert (cmd.order_id, cmd.price, cmd.stop, cmd.quantity) == expected
    assert cmd.tokens == words


@pytest.mark.parametrize(
    "words, bad, kept",
    [
        (["12.5"], "12.5", 0),
        (["abc"], "abc", 0),
        (["@"], "@", 0),
        (["12", "@155"], "@155", 12),
        (["12", "@", "1", "x"], "x", 12),
    ],
)
def test_a_word_that_is_no_number_ends_the_command(sim_host, words, bad, kept):
    cmd = IOpOrderModify(sim_host)
    cmd.tokens = words
    with pytest.raises(ValueError, match=repr(bad)):
        cmd.parse_tokens()
    assert cmd.order_id == kept


async def test_a_bad_word_sends_nothing(sim_host, broker, working, modifies):
    with pytest.raises(ValueError):
        await sim_host.runop("modify", f"{working.order.orderId} @ 1 x")
    assert modifies == [] and working.order.lmtPrice == 150.0


@pytest.mark.parametrize(
    "words, changes",
    [
        ("@ 151.25", [("lmtPrice", Decimal("151.25"))]),
        (
            "@ 155.1",
            [("lmtPrice", Decimal(155.1))],
        ),  # every digit of the double, not the text typed
        ("@ 151 60", [("lmtPrice", Decimal(151)), ("totalQuantity", Decimal(60))]),
        ("60", [("totalQuantity", Decimal(60))]),
    ],
)
async def test_direct_change_reaches_the_broker(
    sim_host, broker, aapl, working, modifies, logs, words, changes
):
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} {words}")
    assert got == {"order_id": oid, "new_order_id": oid, "status": "modified"}
    ((contract, order, passed),) = modifies
    assert contract is aapl and passed == changes and all(type(v) is Decimal for _, v in passed)
    values = dict(changes)
    assert working.order.lmtPrice == float(values.get("lmtPrice", 150))
    assert working.order.totalQuantity == float(values.get("totalQuantity", 100))
    info = logs.messages("INFO", MODIFY)
    assert info[0].startswith("Submitting order update: ") and info[1].startswith("Updated: Trade(")


@pytest.mark.parametrize(
    "words, said",
    [
        ("", None),  # the id alone asks for the order as it stands
        ("@", "@ without a value"),
        ("@ 0", "@ 0 is a limit price not above 0"),
        ("@ -0", "@ -0 is a limit price not above 0"),
        ("- -5", "- -5 is a stop price not above 0"),
        ("-150", "-150 is a quantity not above 0"),
        ("nan", "nan is a quantity that is not a number"),
        ("@ -1 0", "@ -1 is a limit price not above 0; 0 is a quantity not above 0"),
    ],
)
async def test_no_change_asked_answers_the_order_as_it_stands(
    sim_host, broker, working, modifies, logs, words, said
):
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} {words}")
    # the order's state comes back as it stands, and a line says why nothing changed
    assert logs.messages("WARNING") == (
        []
        if said is None
        else [
            f"[AAPL] Order {oid} is left as it is: {said}; only a value above 0 asks for a change"
        ]
    )
    assert got == {
        "order_id": oid,
        "symbol": "AAPL",
        "action": "BUY",
        "quantity": 100.0,
        "price": 150.0,
        "stop": working.order.auxPrice,
        "order_type": "LMT",
        "status": "Submitted",
    }
    assert type(got["quantity"]) is float and modifies == [] and len(working.log) == 2


async def test_a_price_that_rounds_to_nothing_is_refused_with_its_reason(
    sim_host, broker, working, logs
):
    oid = working.order.orderId
    assert await sim_host.runop("modify", f"{oid} @ 1e-9") == {
        "success": False,
        "error": f"Failed to modify order {oid}",
    }
    assert (
        f"[AAPL] Change of order {oid} not sent: 1e-09 rounds to 0.0 at the tick of AAPL"
        in logs.messages("ERROR")
    )
    assert len(working.log) == 2  # nothing reached the broker


async def test_unset_prices_answer_none(sim_host, broker, aapl):
    trade = broker.addTrade(
        aapl, Order(action="SELL", totalQuantity=3, orderType="MKT", lmtPrice=0, auxPrice=0)
    )
    got = await sim_host.runop("modify", str(trade.order.orderId))
    assert (got["price"], got["stop"], got["order_type"]) == (None, None, "MKT")


async def test_unknown_order(sim_host, working, modifies, logs):
    assert await sim_host.runop("modify", "999 @ 1") == {"error": "Order 999 not found"}
    assert logs.messages("ERROR") == ["Order [999] not found!"] and modifies == []


async def test_nothing_to_change_is_refused(sim_host, broker, working, logs):
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} @ 150")  # the host finds nothing to change
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    assert (
        logs.messages("ERROR")
        == [
            f"[AAPL] Change of order {oid} not sent: the order already has a limit of 150: "
            "nothing to change",
            f"Failed to modify order [{oid}]",
        ]
        and logs.messages("INFO", MODIFY) == []
    )
    assert len(working.log) == 2


@pytest.mark.parametrize("local, named", [("AAPL", "AAPL"), ("", "AAPL")])
async def test_a_failing_change_is_logged_and_answered(
    sim_host, working, monkeypatch, logs, local, named
):
    working.contract.localSymbol = local

    async def broken(*args, **kwargs):
        raise RuntimeError("no route")

    monkeypatch.setattr(sim_host, "safeModify", broken)
    got = await sim_host.runop("modify", f"{working.order.orderId} @ 151")
    assert got == {"error": "Direct modification failed"}
    (record,) = [r for r in logs if r.level == "ERROR"]
    assert record.message == f"[{named}] Failed to update?" and "no route" in str(record.exception)


async def test_cancellation_is_logged_then_passed_on(sim_host, working, monkeypatch, logs):
    started = asyncio.Event()

    async def stalled(*args, **kwargs):
        started.set()
        await asyncio.Event().wait()

    monkeypatch.setattr(sim_host, "safeModify", stalled)
    task = asyncio.ensure_future(sim_host.runop("modify", f"{working.order.orderId} @ 151"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logs.messages("ERROR") == ["[AAPL] Failed to update?"]


async def test_sent_stays_sent_when_reporting_fails(sim_host, broker, working, monkeypatch, logs):
    import prettyprinter

    def broken(*args, **kwargs):
        raise RuntimeError("cannot print")

    monkeypatch.setattr(prettyprinter, "pformat", broken)
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} @ 151")
    assert got == {"order_id": oid, "new_order_id": oid, "status": "modified"}
    assert working.order.lmtPrice == 151.0
    assert logs.messages("ERROR") == ["[AAPL] Order update sent; reporting it failed"]


async def test_the_first_listed_trade_with_the_id_is_the_one_asked_for(sim_host, broker, aapl):
    # the broker client lists this client's own trades first, then the other clients'
    theirs = broker.addTrade(aapl, LimitOrder("BUY", 1, 10.0, orderId=500, clientId=99))
    mine = broker.addTrade(aapl, LimitOrder("BUY", 1, 10.0, orderId=500))
    got = await sim_host.runop("modify", "500 @ 11")
    assert got == {"order_id": 500, "new_order_id": 500, "status": "modified"}
    assert (theirs.order.lmtPrice, mine.order.lmtPrice) == (10.0, 11.0)


@pytest.mark.parametrize(
    "symbol, entered, typed, held",
    [
        ("AAPL", "200.006", "200.123", 200.12),  # buy sends 200.00; the change is on the tick too
        ("AAPL", "200.006", "200.129", 200.12),  # a buy's limit rounds down, as buy rounds it
        ("SPX260116C05900000", "2.97", "3.53", 3.5),  # an index option ticks in 0.05 below 3.00
        ("SPX260116C05900000", "3.53", "4.27", 4.2),  # and in 0.10 above
    ],
)
async def test_a_changed_price_is_rounded_to_the_tick_as_order_entry_rounds_it(
    sim_host, broker, symbol, entered, typed, held
):
    placed = await sim_host.runop("buy", f"{symbol} 1 LMT {entered}")
    oid = placed["orderId"]
    got = await sim_host.runop("modify", f"{oid} @ {typed}")
    assert got == {"order_id": oid, "new_order_id": oid, "status": "modified"}
    (trade,) = broker.trades()
    assert trade.order.lmtPrice == held and trade.log[-1].message == "Modified"


async def test_a_change_the_broker_refuses_is_answered_with_its_reason(
    sim_host, broker, aapl, logs
):
    part_filled = broker.addTrade(aapl, LimitOrder("BUY", 10, 150.0), filled=6)
    oid = part_filled.order.orderId
    got = await sim_host.runop("modify", f"{oid} 5")
    reason = "Order modify rejected: the quantity is below what has filled"
    assert got == {
        "error": f"The broker refused the change of order {oid}: error 201: {reason}",
        "order_id": oid,
    }
    assert part_filled.order.totalQuantity == 10
    assert logs.messages("ERROR", MODIFY) == [
        f"[AAPL] The broker refused the change of order {oid}: error 201: {reason}"
    ]


async def test_a_change_is_modified_only_once_the_broker_acknowledged_it(
    sim_host, broker, working, monkeypatch, logs
):
    from velkor.cmds.orders import modify as modify_module

    monkeypatch.setattr(modify_module, "MODIFY_ANSWER_WAIT", 0.05)
    monkeypatch.setattr(broker, "_acknowledgeChange", lambda trade: None)  # a silent gateway
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} @ 151")
    assert got == {
        "error": f"No acknowledgement of the change of order {oid} from the broker within 0.05 s "
        "(setting MODIFY_ANSWER_WAIT); it may or may not have been made",
        "order_id": oid,
    }
    assert logs.messages("ERROR", MODIFY) == [
        f"[AAPL] No acknowledgement of the change of order {oid} within 0.05 s"
    ]


async def test_a_session_lost_before_the_acknowledgement_is_an_error(
    sim_host, broker, working, monkeypatch
):
    monkeypatch.setattr(broker, "_acknowledgeChange", lambda trade: broker.disconnect())
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} @ 151")
    assert got == {
        "error": f"The broker session was lost before the change of order {oid} was "
        "acknowledged; it may or may not have been made",
        "order_id": oid,
    }


@pytest.mark.parametrize(
    "words, reason",
    [
        ("inf", "totalQuantity must be a finite number, not inf"),
        ("1e300", "1e+300 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)"),
        ("2.5", "Quantity must be a whole number: 2.5"),
        ("@ inf", "lmtPrice must be a finite number, not inf"),
        (
            "@ 1e300",
            "lmtPrice 1e+300 puts one unit above the largest order value of "
            "1,000,000.00 (setting BUY_MAX_VALUE)",
        ),
        ("100000", "100,000 exceeds the largest quantity of 10,000 (setting BUY_MAX_QUANTITY)"),
        # a limit through the market is valued at the ask it takes
        (
            "@ 250 6000",
            "An order worth 1,200,600.00 exceeds the largest order value of "
            "1,000,000.00 (setting BUY_MAX_VALUE)",
        ),
        ("- 150", "A LMT order takes no stop or aux price (150)"),
    ],
)
async def test_a_change_no_order_may_carry_is_refused_before_sending(
    sim_host, broker, aapl, working, modifies, logs, words, reason
):
    broker.setQuote(aapl, bid=200.0, ask=200.1, last=200.0)
    oid = working.order.orderId
    got = await sim_host.runop("modify", f"{oid} {words}")
    assert got == {"success": False, "error": f"Failed to modify order {oid}"}
    assert (working.order.totalQuantity, working.order.lmtPrice) == (100, 150.0)
    assert [e.message for e in working.log].count("Modify") == 0  # nothing reached the broker
    assert f"[AAPL] Change of order {oid} not sent: {reason}" in logs.messages("ERROR")


# ---- the picker -------------------------------------------------------------------------


@pytest.fixture
def asked(sim_host, monkeypatch):
    """The questions handed to qask; `asked.answer` is what qask gives back (or raises)."""

    class Asked(list):
        answer = None

    seen = Asked()

    async def qask(questions):
        seen.append(questions)
        if isinstance(seen.answer, BaseException):
            raise seen.answer
        return seen.answer(questions) if callable(seen.answer) else seen.answer

    monkeypatch.setattr(sim_host, "qask", qask)
    return seen


def answering(limit="", stop="", quantity="", pick=0):
    def answer(questions):
        return {
            "Current Order": questions[0].choices[pick].value,
            "New Limit Price": limit,
            "New Stop Price": stop,
            "New Quantity": quantity,
        }

    return answer


async def test_picker_lists_this_clients_working_orders(sim_host, broker, aapl, working, asked):
    (msft,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    later = broker.addTrade(msft, LimitOrder("SELL", 5, 400.0))
    cheaper = broker.addTrade(aapl, LimitOrder("BUY", 7, 140.0))
    refused = broker.addTrade(aapl, LimitOrder("BUY", 1, 1.0))
    refused.log.append(TradeLogEntry(refused.log[-1].time, "Inactive"))
    broker.addTrade(aapl, LimitOrder("BUY", 1, 1.0, clientId=99))
    broker.addTrade(
        aapl, LimitOrder("BUY", 1, 1.0), "PreSubmitted"
    )  # any other last status is listed
    assert await sim_host.runop("modify") == {"error": "Cancelled"}
    ((current, *values),) = asked
    assert current.name == "Current Order" and not current.multiple
    assert [(q.name, q.choices) for q in values] == [
        ("New Limit Price", None),
        ("New Stop Price", None),
        ("New Quantity", None),
    ]
    picked = [c.value for c in current.choices]
    assert picked[0].order.lmtPrice == 1.0 and picked[1:] == [cheaper, working, later]
    assert current.choices[2].title == (
        "BUY  100    -> AAPL LMT DAY lmt:$150.00  aux:$2e+308  status:Submitted events:2"
    )
    assert current.choices[3].title.startswith("SELL 5      -> MSFT LMT")


@pytest.mark.parametrize("words", ["", "0 @ 5", "-3 200"])
async def test_without_a_positive_id_the_picker_asks(
    sim_host, working, asked, modifies, logs, words
):
    assert await sim_host.runop("modify", words) == {"error": "Cancelled"}
    assert len(asked) == 1 and modifies == []
    assert logs.messages("INFO") == ["User canceled modification request"]


@pytest.mark.parametrize(
    "typed, changes",
    [
        (("", "", "50"), [("totalQuantity", Decimal("50"))]),
        (("151", "", "80"), [("lmtPrice", Decimal("151")), ("totalQuantity", Decimal("80"))]),
        (("155.1", "", ""), [("lmtPrice", Decimal("155.1"))]),  # typed digits, exactly
    ],
)
async def test_picked_order_is_changed(sim_host, broker, working, asked, modifies, typed, changes):
    asked.answer = answering(*typed)
    before = working.order
    assert await sim_host.runop("modify") == {"status": "completed"}
    ((_, order, passed),) = modifies
    assert order is before and passed == changes
    values = dict(changes)
    assert working.order.lmtPrice == float(values.get("lmtPrice", 150))
    assert working.order.totalQuantity == float(values.get("totalQuantity", 100))


async def test_a_picked_change_the_broker_refuses_is_answered_with_its_reason(
    sim_host, broker, aapl, asked
):
    part_filled = broker.addTrade(aapl, LimitOrder("BUY", 10, 150.0), filled=6)
    asked.answer = answering(quantity="5")
    got = await sim_host.runop("modify")
    oid = part_filled.order.orderId
    assert got["error"].startswith(f"The broker refused the change of order {oid}: error 201: ")
    assert part_filled.order.totalQuantity == 10


async def test_no_values_typed(sim_host, working, asked, modifies):
    asked.answer = answering()
    assert await sim_host.runop("modify") == {"error": "No update values provided"}
    assert modifies == [] and len(working.log) == 2


@pytest.mark.parametrize(
    "answer, logged",
    [
        (answering(limit="abc"), ("ERROR", "[AAPL] Failed to update?")),
        # read as the typed words are, never as another number (199, 12)
        (answering(limit="1_99"), ("ERROR", "[AAPL] Failed to update?")),
        (answering(quantity="\u0661\u0662"), ("ERROR", "[AAPL] Failed to update?")),
        (
            answering(limit="150"),
            [
                (
                    "ERROR",
                    "[AAPL] Change of order 1 not sent: the order already has a limit of "
                    "150: nothing to change",
                ),
                ("ERROR", "[AAPL] Failed to update?"),
            ],
        ),  # the host finds nothing to change, and says so
        (lambda q: {"Current Order": q[0].choices[0].value}, ("ERROR", "[AAPL] Failed to update?")),
        (RuntimeError("prompt broke"), None),
        (KeyboardInterrupt(), None),
    ],
)
async def test_picker_failures(sim_host, working, asked, logs, answer, logged):
    asked.answer = answer
    assert await sim_host.runop("modify") == {"error": "Order modification failed"}
    assert len(working.log) == 2 and working.order.lmtPrice == 150.0
    errors = [(r.level, r.message) for r in logs if r.level in ("ERROR", "WARNING")]
    logged = [logged] if isinstance(logged, tuple) else logged or []
    assert errors == logged
    if logged:
        assert [r for r in logs if r.level == "ERROR"][-1].exception is not None


async def test_interrupted_after_the_pick_warns(sim_host, working, asked, monkeypatch, logs):
    async def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(sim_host, "safeModify", interrupted)
    working.contract.localSymbol = ""
    asked.answer = answering(limit="151")
    assert await sim_host.runop("modify") == {"error": "Order modification failed"}
    assert [(r.level, r.message) for r in logs if r.level != "INFO"] == [
        ("WARNING", "[AAPL] Canceled update!")
    ]


async def test_picker_passes_a_cancellation_on(sim_host, working, asked):
    asked.answer = asyncio.CancelledError()
    with pytest.raises(asyncio.CancelledError):
        await sim_host.runop("modify")


async def test_modify_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpOrderModify' requires a live market data gateway"
    ):
        await offline_sim_host.runop("modify", "1 @ 2")


def test_terminal_places_changes_and_cancels_an_order(tmp_path, data_dir):
    # The order's id is the one the broker client gives it: read from the first answer.
    terminal = Terminal(
        Launch(sys.executable, tmp_path, data_dir, dict(os.environ, NO_COLOR="1"), args=("--raw",))
    )
    terminal.type("buy AAPL 10 LMT 1")
    order = re.search(r"'orderId': (\d+)", terminal.settle())[1]
    for line in (
        f"modify {order} @ 2.006 20",
        f"modify {order}",
        f"modify {order} 5000",
        f"modify {order} @ 0.00004",
        f"cancel {order}",
        f"modify {order} @ 3",
    ):
        terminal.type(line)
    out = terminal.finish().stdout
    assert f"'new_order_id': {order}," in out and "'status': 'modified'" in out, out
    # the order as changed: the price on the tick
    assert "'quantity': 20.0," in out and "'price': 2.0," in out, out  # a buy's limit: down
    assert f"The broker refused the change of order {order}: error 201: Order rejected" in out
    assert f"'error': 'Failed to modify order {order}'}}" in out  # 0.00004 rounds to nothing
    assert "{'action': 'cancel', 'orders': 1}" in out and out.rstrip().endswith(
        f"error: Order {order} not found"
    ), out


# ---- a change the broker refuses, over the wire ------------------------------------------


PLACE_ORDER = 3  # the wire's message id of an order or a change


@pytest.fixture
async def on_the_wire(data_dir, monkeypatch):
    """The host over the wire at 10:30 with a resting BUY 10 AAPL LMT 1, and the orders and
    changes the gateway's sessions handle noted (`host.placesHandled`: the order ids, in order)."""
    from datetime import datetime

    from halvix import mirrolet

    from support.simgateway import wire_host
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway import session
    from velkor.sim.market import EASTERN

    handled = []
    plain = session.HANDLERS[PLACE_ORDER]

    async def noted(self, fields):
        handled.append(int(list(fields._fields)[1]))
        return await plain(self, fields)

    monkeypatch.setitem(session.HANDLERS, PLACE_ORDER, noted)
    clock = SimClock(datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN), frozen=True)
    async with wire_host(clock, data_dir) as host:
        monkeypatch.setattr(mirrolet, "CLOCK", host.scheduleNow)
        (aapl,) = await host.qualify(Stock("AAPL", "SMART", "USD"))
        await host.ib.ready(aapl)
        host.resting = host.ib.placeOrder(aapl, LimitOrder("BUY", 10, 1.0))
        await host.simGateway.model.settle()
        host.placesHandled = handled
        yield host


@pytest.mark.parametrize("after", ["the order told again", "nothing more"])
async def test_a_refused_change_leaves_the_order_working_and_says_the_refusal(
    on_the_wire, monkeypatch, after
):
    """The client library reads any error for a live order as its end: the order read
    "Cancelled" until the broker's next word of it, and for good from a broker that says nothing
    more; it left the open orders, and a cancel of it was refused as of an ended order."""
    from eventkit import Event

    host = on_the_wire
    model = host.simGateway.model
    trade = host.resting
    oid = trade.order.orderId
    if after == "nothing more":
        refuse = model._refuseChange

        def only_the_error(*args):
            told, model.openOrderEvent = model.openOrderEvent, Event("openOrderEvent")
            try:
                refuse(*args)
            finally:
                model.openOrderEvent = told

        monkeypatch.setattr(model, "_refuseChange", only_the_error)
    got = await host.runop("modify", f"{oid} 5000")
    assert got["error"].startswith(f"The broker refused the change of order {oid}: error 201: ")
    (working,) = model.trades()
    assert host.placesHandled == [oid, oid]
    assert (working.orderStatus.status, working.order.totalQuantity) == ("Submitted", 10)
    assert trade.orderStatus.status == "Submitted" and trade in host.ib.openTrades()
    assert [e.status for e in trade.log if e.status in ("Cancelled", "ValidationError")] == []
    refused = next(e for e in trade.log if e.errorCode)
    assert (refused.status, refused.message) == (
        "Submitted",
        "Change refused: " + got["error"].split(": ", 1)[1],
    )
    assert await host.runop("cancel", str(oid)) == {"action": "cancel", "orders": 1}
    await model.settle()
    assert working.orderStatus.status == "Cancelled"
