"""The `scale` command: the order text handed to the host's parser, the checks before the
contract lookup, and the scale-in automation started as a background task."""

import asyncio
import contextlib
import re
from decimal import Decimal

import pytest

from support.bounds import within
from velkor.cmds.orders.scale import IOpScaleOrder


@pytest.fixture
def started(sim_host, monkeypatch):
    tasks = []
    monkeypatch.setattr(
        sim_host, "task_create", lambda title, coro: tasks.append((title, coro)) or coro.close()
    )
    return tasks


@pytest.mark.parametrize(
    "words, text",
    [
        (["AAPL", "100", "MKT"], "AAPL 100 MKT"),
        (["AAPL", "a b", "x\ty", "it's"], "AAPL 'a b' x\ty it's"),
        ([], ""),
    ],
)
async def test_order_text(sim_host, monkeypatch, words, text):
    seen = []

    def parse(t):
        seen.append(t)
        raise ValueError("stop")

    monkeypatch.setattr(sim_host.requestlang, "parse", parse)
    cmd = IOpScaleOrder(sim_host)
    cmd.cmd = words
    with pytest.raises(ValueError):
        await cmd.run()
    assert seen == [text]


def test_scale_from_the_terminal(run_terminal):
    done = run_terminal(
        "scale AAPL 1,5 AF",
        "scale AAPL 2.5 AF",
        "scale AAPL +$500 MKT",
        "scale MSFT $0 MKT",
        "scale SPX 1 LMT @ 6100",
        "scale AAPL 10 AF",
    )
    out = done.stdout + done.stderr
    assert "error: scale failed: Not a quantity or dollar amount: 1,5" in out  # never 15
    assert "error: scale failed: Quantity must be a whole number: 2.5" in out
    assert "error: scale failed: Not a quantity or dollar amount: +$500" in out
    assert "error: scale failed: Not a quantity or dollar amount: $0" in out
    assert "error: scale failed: SPX is an index (IND): the broker takes no orders on one" in out
    assert "[AAPL 10 AF] Requesting: AAPL 10 AF" in out


@pytest.fixture
def running(sim_host, monkeypatch):
    """The automations `scale` hands over, kept to be run by the test (closed if never run)."""
    tasks = []
    monkeypatch.setattr(sim_host, "task_create", lambda title, coro: tasks.append(coro))
    yield tasks
    for coro in tasks:
        coro.close()


@pytest.fixture
def received(broker):
    """Each order and change as the gateway received it: (action, quantity, type, limit)."""
    seen = []

    def record(trade):
        o = trade.order
        limit = o.lmtPrice if o.lmtPrice == o.lmtPrice and abs(o.lmtPrice) < 1e300 else None
        seen.append((o.action, o.totalQuantity, o.orderType, limit))

    broker.newOrderEvent += record
    broker.orderModifyEvent += record
    return seen


async def scale(sim_host, broker, running, line):
    """Runs `scale` and the automation it handed over; the automation's last trade."""
    assert await sim_host.runop("scale", line) is None
    (automation,) = running
    running.clear()
    trade = await within(automation, f"the automation of scale {line}")
    await broker.settle()
    return trade


@pytest.fixture
async def aapl(sim_host, broker, quoted, monkeypatch):
    from velkor.cli.host import orders

    monkeypatch.setattr(orders, "SCALE_STEP_PAUSE", 0.05)
    (entry,) = await quoted("AAPL")
    broker.setQuote(entry.contract, bid=100.0, ask=100.04, last=100.0)
    await broker.settle()
    return entry.contract


@pytest.mark.parametrize(
    "line, sent",
    [
        ("AAPL 100 LMT @ 150.00", [("BUY", 100, "LMT", 100.01)]),  # the typed limit caps it
        ("AAPL 100 LMT @ 90.007", [("BUY", 100, "LMT", 90.0)]),  # and rests there, rounded down
        ("AAPL -100 LMT @ 100.123", [("SELL", 100, "LMT", 100.13)]),  # up to sell
        ("AAPL 100 MKT", [("BUY", 100, "MKT", None)]),  # one market order
        ("AAPL -10 MKT", [("SELL", 10, "MKT", None)]),
        ("AAPL 10 PRTMKT", [("BUY", 10, "MKT PRT", None)]),
        ("AAPL -$1000 AF", [("SELL", 10, "LMT", 100.0)]),  # one limit at the far side
    ],
)
async def test_the_typed_order_type_and_limit_are_kept(
    sim_host, broker, aapl, running, received, line, sent
):
    await scale(sim_host, broker, running, line)
    assert received[: len(sent)] == sent


@pytest.mark.parametrize(
    "line, bound, side",
    [("AAPL 100 LMT @ 90", 90.0, "ask is 100.04"), ("AAPL -100 LMT @ 101", 101.0, "bid is 100")],
)
async def test_a_bound_it_starts_at_is_said_and_the_order_rests_there(
    sim_host, broker, aapl, running, received, logs, line, bound, side
):
    """`scale AAPL 100 LMT @ 150.00` below the market sent its order at 150 and said nothing
    of the stepping that would never come."""
    trade = await scale(sim_host, broker, running, line)
    assert [p for *_, p in received] == [bound] and not trade.isDone()
    said = f"[AAPL] Scale-in takes no step: order {trade.order.orderId} starts at its bound "
    said += f"{bound:g} (the {side}) and rests there until it fills or is cancelled"
    assert said in logs.messages("WARNING")


async def test_the_scale_in_steps_by_its_bounds_to_the_far_side(
    sim_host, broker, aapl, running, received, monkeypatch
):
    from velkor.cli.host import orders

    monkeypatch.setattr(orders, "SCALE_STEP_PAUSE", 0.05)
    # 0.25 of the spread (0.04) from the bid, then 0.25 of it a step: a tick each time
    trade = await scale(sim_host, broker, running, "AAPL 10")
    assert [p for *_, p in received] == [100.01, 100.02, 100.03, 100.04]
    assert trade.orderStatus.status == "Filled" and trade.order.lmtPrice == 100.04
    received.clear()
    # bounds typed as whole numbers arrive as floats: from the far side at once
    trade = await scale(sim_host, broker, running, "AAPL 10 ticklow=2 tickhigh=1")
    assert received == [("BUY", 10, "LMT", 100.04)] and trade.orderStatus.status == "Filled"


async def test_a_dollar_amount_is_sized_at_the_dearest_price_its_steps_reach(
    sim_host, broker, aapl, running, received
):
    # from the bid (100) the steps climb to the ask (101): sized there, 9 and not 10, and never
    # stepped past it, so the stepping cannot spend more than the amount
    broker.setQuote(aapl, bid=100.0, ask=101.0, last=100.0)
    await broker.settle()
    trade = await scale(sim_host, broker, running, "AAPL $1000 LMT ticklow=0 tickhigh=0.5")
    assert {q for _, q, _, _ in received} == {9}
    assert [p for *_, p in received] == [100.0, 100.5, 101.0]
    assert trade.orderStatus.status == "Filled" and 9 * trade.orderStatus.avgFillPrice <= 1000


@pytest.mark.parametrize(
    "line, setting, value",
    [
        ("AAPL 100 MKT", "BUY_MAX_QUANTITY", 50),  # the quantity
        ("AAPL 10 LMT @ 99", "BUY_MAX_VALUE", 500),  # the value at the typed limit
        ("AAPL -10 MKT", "BUY_MAX_VALUE", 500),  # or at the quote already there
        ("AAPL $2000 AF", "BUY_MAX_QUANTITY", 5),  # sized at that quote
    ],
)
async def test_a_size_limit_known_before_the_start_is_raised(
    sim_host, broker, aapl, running, monkeypatch, line, setting, value
):
    from velkor import ordergate

    monkeypatch.setattr(ordergate, setting, value)
    with pytest.raises(ValueError, match=f"setting {setting}"):
        await sim_host.runop("scale", line)
    assert running == [] and broker.trades() == []


async def test_an_index_is_refused_before_the_start(sim_host, broker, running):
    with pytest.raises(ValueError, match=r"SPX is an index \(IND\): the broker takes no orders"):
        await sim_host.runop("scale", "SPX 1 LMT @ 6100")
    assert running == [] and broker.trades() == []


@pytest.mark.parametrize("line", ["AAPL +$500 MKT", "MSFT $0 MKT", "AAPL 10 ticklow=x"])
async def test_what_buy_refuses_scale_refuses(sim_host, broker, running, line):
    with pytest.raises(ValueError, match="Not a"):
        await sim_host.runop("scale", line)
    assert running == [] and broker.trades() == []


async def test_starts_the_automation(sim_host, started, logs, monkeypatch):
    calls = []
    real = sim_host.positionActiveLifecycleDoctrine
    monkeypatch.setattr(
        sim_host, "positionActiveLifecycleDoctrine", lambda *a: calls.append(a) or real(*a)
    )
    assert await sim_host.runop("scale", "aapl 100 MKT") is None
    ((title, _),) = started
    assert title == "[AAPL] Scale-In Automation"
    ((contract, request, low, high),) = calls
    assert contract.symbol == "AAPL" and request.qty == 100 and (low, high) == (0.25, 0.25)
    assert type(low) is float
    assert logs.messages("INFO")[0].startswith("[aapl 100 MKT] Requesting: ")


async def test_tick_bounds(sim_host, started, monkeypatch):
    await sim_host.runop("scale", "AAPL 10 ticklow=0.5 tickhigh=3.0")
    await sim_host.runop("scale", "AAPL 10 ticklow=2 tickhigh=0")  # whole numbers read as floats
    assert len(started) == 2
    parse = sim_host.requestlang.parse

    def whole(text):
        request = parse(text)
        request.config["ticklow"] = 1
        return request

    monkeypatch.setattr(sim_host.requestlang, "parse", whole)
    with pytest.raises(AssertionError):
        await sim_host.runop("scale", "AAPL 10")
    request = parse("AAPL 10")
    request.config["ticklow"] = Decimal("0.5")
    monkeypatch.setattr(sim_host.requestlang, "parse", lambda text: request)
    await sim_host.runop("scale", "AAPL 10")
    assert len(started) == 3


@pytest.mark.parametrize("words", ["AAPL 0", "AAPL 10 MKT"])
async def test_checks_and_missing_contract(sim_host, started, logs, monkeypatch, words):
    if words == "AAPL 0":
        with pytest.raises(ValueError, match="Not a quantity or dollar amount: 0"):
            await sim_host.runop("scale", words)  # the order language refuses it as buy does
        request = sim_host.requestlang.parse("AAPL 1")
        request.qty = 0  # a parser that lets it through meets the command's own check
        monkeypatch.setattr(sim_host.requestlang, "parse", lambda text: request)
        with pytest.raises(AssertionError):
            await sim_host.runop("scale", words)
        assert started == []
        return
    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", lambda sym: _none(sym))
    assert await sim_host.runop("scale", words) == {"error": "Contract not found"}
    assert logs.messages("ERROR") == ["Contract not found for: "] and started == []


async def _none(sym):
    return "", None


async def test_the_automation_sends_prices_on_the_tick(
    sim_host, broker, quoted, received, logs, monkeypatch
):
    # A quarter of the spread above the bid is no price a gateway takes: a buy rounds it down.
    from velkor.cli.host import orders

    monkeypatch.setattr(orders, "SCALE_STEP_PAUSE", 0.05)
    (nvda,) = await quoted("NVDA")
    broker.setQuote(nvda.contract, bid=137.12, ask=137.14, last=137.12)
    await broker.settle()
    request = sim_host.requestlang.parse("NVDA 20")
    trade = await within(
        sim_host.positionActiveLifecycleDoctrine(nvda.contract, request, 0.25, 0.0), "the scale-in"
    )
    await broker.settle()
    # a bound of no spread still steps: one tick at a time
    assert [p for *_, p in received] == [137.12, 137.13, 137.14]
    assert trade.orderStatus.status == "Filled" and not logs.messages("ERROR")


async def test_a_step_after_the_order_filled_meanwhile_sends_no_change(
    sim_host, broker, aapl, running, received, monkeypatch
):
    """The working orders are learned before each step's change; an order that filled while
    they were learned is left as it ended (a change of an ended order is no order at all)."""
    gate, asked = sim_host.orders.ib, []

    class Filling:
        """The host's broker client, whose second learning of the working orders sees the
        scale-in's first order filled."""

        def __getattr__(self, name):
            return getattr(gate, name)

        async def ready(self, contract=None):
            asked.append(contract)
            await gate.ready(contract)
            if len(asked) == 2:
                broker.setQuote(aapl, bid=99.0, ask=100.0, last=99.5)
                await broker.settle()

    monkeypatch.setattr(sim_host.orders, "ib", Filling())
    trade = await scale(sim_host, broker, running, "AAPL 10")
    assert received == [("BUY", 10, "LMT", 100.01)]
    assert trade.orderStatus.status == "Filled"


@pytest.mark.parametrize(
    "line, refusal",
    [
        # no quote of MSFT yet: the first step is judged by its units alone
        ("MSFT 20000 MKT", "20,000 exceeds the largest quantity of 10,000"),
        ("AAPL 10 LMT ticklow=-1 tickhigh=-1", "ticklow=-1 would start the buy beyond the near"),
        ("AAPL 10 LMT tickhigh=-0.5", "tickhigh=-0.5 would step the buy away from the market"),
        ("AAPL -10 LMT ticklow=-0.25", "ticklow=-0.25 would start the sell beyond the near"),
    ],
)
async def test_a_first_step_the_automation_refuses_fails_the_line(
    sim_host, broker, running, line, refusal
):
    with pytest.raises(ValueError, match=re.escape(refusal)):
        await sim_host.runop("scale", line)
    assert running == [] and broker.trades() == []


def test_a_refused_scale_in_fails_a_piped_run(run_terminal):
    # refused by the gate before it starts, then by the broker (margin) once it sent its order
    done = run_terminal("scale MSFT 20000 MKT", "scale AAPL 4000 LMT @ 230")
    assert done.returncode == 1
    assert "error: scale failed: 20,000 exceeds the largest quantity of 10,000" in done.stdout
    assert "error: [AAPL] Scale-in ended: the broker refused order" in done.stdout
    assert "error 201: Order rejected - reason: the order needs" in done.stdout
    assert "done" not in done.stdout


@pytest.mark.parametrize("line", ["AAPL 2500 LMT", "AAPL 2500 MKT"])
async def test_an_order_the_broker_refuses_fails_the_line(sim_host, broker, aapl, received, line):
    """2,500 shares at about 100 need 125,000 of initial margin; the account has 100,000. The
    line waits for the broker's answer to the automation's order, so its refusal is the line's
    answer and the automation ends there, never stepping a refused order."""
    answer = await within(sim_host.runop("scale", line), f"scale {line}")
    assert "Scale-in ended: the broker refused order" in answer["error"]
    assert "error 201: Order rejected - reason: the order needs" in answer["error"]
    await broker.settle()
    assert len(received) == 1
    assert [t.orderStatus.status for t in broker.trades()] == ["Cancelled"]


@pytest.mark.parametrize(
    "line, status, sent",
    [
        ("AAPL 10", "Submitted", "BUY 10 AAPL LMT @ 100.01"),
        ("AAPL 10 MKT", "Filled", "BUY 10 AAPL MKT"),  # the whole order, not what is left of it
    ],
)
async def test_the_line_ends_once_the_broker_took_its_order(
    sim_host, broker, aapl, logs, monkeypatch, line, status, sent
):
    from velkor.cli.host import orders

    monkeypatch.setattr(orders, "SCALE_STEP_PAUSE", 60.0)  # no step before the line is over

    async def run():
        answer = await sim_host.runop("scale", line)
        return answer, [t.orderStatus.status for t in sim_host.ib.trades()]

    # the order as the host knew it when the line ended
    assert await within(run(), f"scale {line}") == (None, [status])
    (said,) = [m for m in logs.messages("INFO") if "Scale-in sent" in m]
    assert re.fullmatch(rf"\[AAPL\] Scale-in sent order \d+ {re.escape(sent)}", said)


async def test_a_line_cut_short_leaves_the_automation_working(sim_host, broker, aapl, received):
    """Ctrl-C while the line waits for the first order's answer ends the line alone: the
    scale-in it started steps on to its fill."""
    line = asyncio.ensure_future(sim_host.runop("scale", "AAPL 10"))

    # cut as the gateway takes the order: its answer cannot have reached the line yet
    broker.newOrderEvent += lambda trade: line.cancel()
    with contextlib.suppress(asyncio.CancelledError):
        await within(line, "the line")
    (task,) = [t for t in sim_host.tasks.tasks if "Scale-In" in t.name]
    await within(task.task, "the scale-in")
    await broker.settle()
    assert [p for *_, p in received] == [100.01, 100.02, 100.03, 100.04]
    assert [t.orderStatus.status for t in broker.trades()] == ["Filled"] and line.cancelled()


async def test_a_step_the_broker_refuses_ends_the_stepping(
    sim_host, broker, aapl, running, received, logs, monkeypatch
):
    """A broker that refuses the first step: the stepping ends there and says so, the order
    left working where the broker keeps it."""
    refuse = (201, "Order rejected - reason: no changes now")
    monkeypatch.setattr(broker, "_changeRefusal", lambda trade, contract, order: refuse)
    await scale(sim_host, broker, running, "AAPL 10")
    assert received == [("BUY", 10, "LMT", 100.01)]  # a refused change is no order of the book's
    (stopped,) = logs.messages("ERROR")[-1:]
    assert stopped.startswith("[AAPL] Scale-in stopped: the broker refused the change of order")
    assert stopped.endswith(
        "to 100.02: error 201: Order rejected - reason: no changes now; it works on at 100.01"
    )
    assert [(t.orderStatus.status, t.order.lmtPrice) for t in broker.trades()] == [
        ("Submitted", 100.01)
    ]
