"""The `cancel` command: orders chosen by id, by pattern over the local symbol, by quote row or
in a checkbox; this client's orders only, one request per order however many words select it."""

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
    words = ["123", "0123", "007", "AAPL*", "-5", "+5", ":3", "1.5", "\u0663", "\u00b2", "safe"]
    assert darg.convert(words) == {123, 7, "AAPL*", "-5", "+5", ":3", "1.5", 3, "\u00b2", "safe"}
    assert darg.convert([]) == set()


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
