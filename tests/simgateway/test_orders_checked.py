"""Orders as a trading script writes them, through a bare `ib_async.IB`: an unqualified contract
is resolved as a gateway resolves it (or refused with 200), an order a gateway would not take is
refused with its error and ends in the client's books, and no order or request, however wrong,
stops the market, poisons the shared account or reaches another client."""

import math
import re
import time
from datetime import datetime

import pytest
from ib_async import (
    IB,
    Bag,
    ComboLeg,
    Future,
    LimitOrder,
    MarketOrder,
    Option,
    Order,
    PriceCondition,
    Stock,
    TagValue,
)

from ib_async.util import UNSET_INTEGER

from velkor.sim.broker import SimClock
from velkor.sim.gateway import SimGateway
from velkor.sim.gateway.session import CURRENT
from velkor.sim.market import EASTERN

from support.bounds import within
from support.sim import SEED
from support.simgateway import WAIT, settle


def spyOptions(market):
    expiries, strikes, _ = market.chains["SPY"]
    spot = market.underlying("STK", "SPY").price
    return expiries[2], min(strikes, key=lambda k: abs(k - spot))


async def test_an_order_on_an_unqualified_contract_trades_what_it_names(sim_gateway, ib, connect):
    other = await connect(2)
    trade = ib.placeOrder(Stock("MSFT", "SMART", "USD"), MarketOrder("BUY", 1))
    await settle(sim_gateway, ib)
    sim_gateway.step(1)  # the market steps on with the order on its books
    await settle(sim_gateway, ib, other)
    (msft,) = await ib.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    assert trade.orderStatus.status == "Filled"
    assert [(p.contract.conId, p.position) for p in other.positions()] == [(msft.conId, 1)]

    # what names no listing, or several, is refused (200); nothing reaches the account
    expiry, strike = spyOptions(sim_gateway.model.market)
    unlisted = ib.placeOrder(
        Option("SPY", expiry, strike + 0.37, "P", "SMART"), MarketOrder("BUY", 1)
    )
    several = ib.placeOrder(Option("SPY", "", strike, "C", "SMART"), MarketOrder("BUY", 1))
    await settle(sim_gateway, ib)
    assert [(e[0], e[1]) for e in ib.errorsSeen] == [
        (unlisted.order.orderId, 200),
        (several.order.orderId, 200),
    ]
    assert unlisted.isDone() and several.isDone()
    assert len(ib.positions()) == 1

    # a combination resolves through its legs (its own id is 0 by nature)
    call, put = await ib.qualifyContractsAsync(
        Option("SPY", expiry, strike, "C", "SMART"), Option("SPY", expiry, strike, "P", "SMART")
    )
    legs = [ComboLeg(conId=call.conId, ratio=1, action="BUY", exchange="SMART")]
    legs.append(ComboLeg(conId=put.conId, ratio=1, action="SELL", exchange="SMART"))
    combo = ib.placeOrder(
        Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs), MarketOrder("BUY", 1)
    )
    await settle(sim_gateway, ib)
    assert combo.orderStatus.status == "Filled"
    held = {p.contract.conId: p.position for p in ib.positions()}
    assert (held[call.conId], held[put.conId]) == (1, -1)


def order(**fields) -> Order:
    return Order(**{"action": "BUY", "totalQuantity": 1, "orderType": "MKT", **fields})


REFUSED = [
    ("nan quantity", order(totalQuantity=math.nan), 321),
    ("infinite quantity", order(totalQuantity=math.inf), 321),
    ("zero quantity", order(totalQuantity=0), 434),
    ("negative quantity", order(totalQuantity=-5), 321),
    ("fractional quantity", order(totalQuantity=1.5), 321),
    ("limit without a price", order(orderType="LMT"), 321),
    ("negative limit", order(orderType="LMT", lmtPrice=-5.0), 321),
    ("limit that is no number", order(orderType="LMT", lmtPrice=math.nan), 321),
    ("stop without a trigger", order(orderType="STP"), 321),
    ("unknown order type", order(orderType="FOO"), 387),
    # types a gateway offers that this market does not model (see checks.ORDER_TYPES)
    ("relative order", order(orderType="REL", auxPrice=0.01), 387),
    ("snap to market", order(orderType="SNAP MKT"), 387),
    ("trailing market if touched", order(orderType="TRAIL MIT", auxPrice=1.0), 387),
    ("pegged to the midpoint", order(orderType="PEG MID"), 387),
    # what a type it takes may carry that it does not work either: worked without it, each of
    # these would fill at once
    (
        "market order by an algorithm",
        order(algoStrategy="Vwap", algoParams=[TagValue("maxPctVol", "0.1")]),
        387,
    ),
    (
        "scale order",
        order(orderType="LMT", lmtPrice=900.0, scaleInitLevelSize=1, scalePriceIncrement=0.1),
        387,
    ),
    (
        "conditional order",
        order(conditions=[PriceCondition(price=9000.0, conId=1, exch="SMART")]),
        387,
    ),
    ("undefined trigger method", order(orderType="STP", auxPrice=500.0, triggerMethod=5), 321),
    ("trail without its trail", order(orderType="TRAIL"), 321),
    (
        "trail as an amount and a percent",
        order(orderType="TRAIL", auxPrice=1.0, trailingPercent=1.0),
        321,
    ),
    ("trail limit without its offset", order(orderType="TRAIL LIMIT", auxPrice=1.0), 321),
    ("opening stop", order(orderType="STP", auxPrice=500.0, tif="OPG"), 321),
    ("market on close at once", order(orderType="MOC", tif="IOC"), 321),
    ("limit on close without a limit", order(orderType="LOC"), 321),
    ("unknown action", order(action="HOLD"), 321),
    ("unknown time in force", order(tif="XYZ"), 321),
]


@pytest.mark.parametrize("case, wrong, code", REFUSED, ids=[c[0] for c in REFUSED])
async def test_an_order_a_gateway_would_not_take_is_refused_and_ends(
    sim_gateway, ib, case, wrong, code
):
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    trade = ib.placeOrder(spy, wrong)
    await settle(sim_gateway, ib)
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    ((reqId, refused, text),) = ib.errorsSeen
    assert (reqId, refused) == (trade.order.orderId, code)
    assert "Error" not in text.split(":")[0] or text.startswith("Error validating request")
    # ended in the client's books, never left working (the client takes 321 and 434 for warnings)
    assert trade.orderStatus.status == "Cancelled" and trade not in ib.openTrades()
    assert sim_gateway.model.trades() == [] and ib.positions() == []
    values = {v.tag: v.value for v in ib.accountValues() if v.currency == "USD"}
    assert float(values["NetLiquidation"]) == float(values["TotalCashValue"]) == 100_000

    # a what-if of the same order returns: ended by its error, or with the account as it is
    # and the refusal as its warning (after an error the client takes for a warning)
    state = await within(ib.whatIfOrderAsync(spy, wrong), f"the what-if of a {case}")
    if code in (321, 434):
        assert state.status == "Inactive" and state.warningText == text
        assert state.initMarginChange == "0"
    else:
        assert state == []


ORDER_IDS = [
    # (case, the order's id as the client writes it, its parent's, the id the error goes under)
    ("negative", -5, 0, -5),
    ("zero", 0, 0, 0),
    ("the unset marker", UNSET_INTEGER, 0, UNSET_INTEGER),
    ("past 32 bits", 2**31, 0, 2**31),
    ("past 64 bits", 2**63, 0, 2**63),
    ("a space before", " 8", 0, -1),
    ("another script's digit", "\u0663", 0, -1),
    ("a parent past 32 bits", 7, 2**31, 7),
    ("a parent with a space", 7, " 6", 7),
]


@pytest.mark.parametrize(
    "orderId, parentId, reqId", [c[1:] for c in ORDER_IDS], ids=[c[0] for c in ORDER_IDS]
)
async def test_an_order_id_that_names_no_order_is_refused(
    sim_gateway, ib, orderId, parentId, reqId
):
    """An id that is not positive (an empty field reads as 0), wider than a broker's 32 bits,
    or not written as the protocol writes a number, the order's or its parent's, is refused with
    the gateway's error, and no order reaches the market; one the client tracks ends there, and
    the next id the gateway gives stays the first."""
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    order = LimitOrder("BUY", 1, 500.0, orderId=orderId, parentId=parentId)
    tracked = isinstance(orderId, int) and orderId != 0
    if tracked:
        trade = ib.placeOrder(spy, order)
    else:  # the client would give the order an id of its own, or cannot write this one
        ib.client.placeOrder(orderId, spy, order)
    await settle(sim_gateway, ib)
    ((refusedUnder, code, text),) = ib.errorsSeen
    assert (refusedUnder, code) == (reqId, 321)
    assert ("parent id" if parentId else "order id") in text and sim_gateway.model.trades() == []
    assert sim_gateway.nextOrderId(1) == 1
    if tracked:
        assert trade.orderStatus.status == "Cancelled" and trade not in ib.openTrades()


async def test_an_order_id_below_one_used_is_refused_as_a_duplicate(sim_gateway, ib):
    """Order ids of a client rise: after 105, an order 55 is refused (103) and ends, and the
    order 105 works on."""
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    kept = ib.placeOrder(spy, LimitOrder("BUY", 1, 500.0, orderId=105))
    await settle(sim_gateway, ib)
    low = ib.placeOrder(spy, LimitOrder("BUY", 1, 500.0, orderId=55))
    await settle(sim_gateway, ib)
    ((reqId, code, text),) = ib.errorsSeen
    assert (reqId, code) == (55, 103) and text.startswith("Duplicate order id")
    assert low.orderStatus.status == "Cancelled" and kept.orderStatus.status == "Submitted"
    assert [t.order.orderId for t in sim_gateway.model.trades()] == [105]
    assert sim_gateway.nextOrderId(1) == 106


async def test_the_terminals_order_types_and_a_combinations_credit_are_taken(sim_gateway, ib):
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    taken = [ib.placeOrder(spy, order(orderType=kind)) for kind in ("MKT PRT", "MIDPRICE")]
    expiry, strike = spyOptions(sim_gateway.model.market)
    call, put = await ib.qualifyContractsAsync(
        Option("SPY", expiry, strike, "C", "SMART"), Option("SPY", expiry, strike, "P", "SMART")
    )
    legs = [ComboLeg(conId=call.conId, ratio=1, action="SELL", exchange="SMART")]
    legs.append(ComboLeg(conId=put.conId, ratio=1, action="BUY", exchange="SMART"))
    credit = ib.placeOrder(
        Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs),
        LimitOrder("BUY", 1, -500.0),  # a credit no one gives: it rests
    )
    await settle(sim_gateway, ib)
    assert ib.errorsSeen == []
    assert [t.orderStatus.status for t in taken] == ["Filled", "Filled"]
    assert credit.orderStatus.status == "Submitted"


@pytest.mark.parametrize(
    "legs, refusal",
    [
        # one contract bought in a leg and sold in another trades nothing but commissions
        ([("SPY", 1, "BUY"), ("SPY", 1, "SELL")], "the combination buys and sells the same"),
        # one named twice on a side is one leg of the ratios' sum, said once
        ([("SPY", 1, "BUY"), ("SPY", 2, "BUY")], "the combination names the same contract"),
        (
            [("AAPL", 1, "SELL"), ("SPY", 1, "BUY"), ("AAPL", 1, "SELL")],
            "the combination names the same contract",
        ),
        # nor does a combination of legs of no units
        ([("SPY", 0, "BUY"), ("AAPL", 0, "BUY")], "invalid ratio 0 of the combination's leg"),
        ([("AAPL", 1, "BUY"), ("SPY", -1, "BUY")], "invalid ratio -1 of the combination's leg"),
    ],
)
async def test_a_combination_of_legs_no_gateway_takes_is_refused(sim_gateway, ib, legs, refusal):
    stocks = {
        s: (await ib.qualifyContractsAsync(Stock(s, "SMART", "USD")))[0] for s in ("SPY", "AAPL")
    }
    combo = [
        ComboLeg(conId=stocks[name].conId, ratio=ratio, action=side, exchange="SMART")
        for name, ratio, side in legs
    ]
    trade = ib.placeOrder(
        Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=combo),
        LimitOrder("BUY", 1, 1),
    )
    await settle(sim_gateway, ib)
    ((reqId, code, text),) = ib.errorsSeen
    assert (reqId, code) == (trade.order.orderId, 321)
    assert text.startswith(f"Error validating request: {refusal}")
    assert trade.orderStatus.status == "Cancelled" and sim_gateway.model.trades() == []


async def test_a_refused_change_leaves_the_order_working_as_it_was(sim_gateway, ib):
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    resting = ib.placeOrder(spy, LimitOrder("BUY", 2, 100.0))
    await settle(sim_gateway, ib)
    resting.order.totalQuantity = 0
    ib.placeOrder(spy, resting.order)
    await settle(sim_gateway, ib)
    assert [e[1] for e in ib.errorsSeen] == [434]
    assert resting.orderStatus.status == "Submitted"
    (working,) = sim_gateway.model.openTrades()
    assert working.order.totalQuantity == 2


async def test_a_fault_in_the_model_is_answered_and_the_market_serves_on(
    sim_gateway, ib, connect, monkeypatch, logs
):
    other = await connect(2)

    def broken(*args, **kwargs):
        raise RuntimeError("an internal detail")

    monkeypatch.setattr(sim_gateway.model, "listedMatches", broken)
    monkeypatch.setattr(sim_gateway.model, "positions", broken)
    assert await within(ib.reqContractDetailsAsync(Stock("AAPL", "SMART", "USD")), "details") == []
    ((_, code, text),) = ib.errorsSeen
    assert code == 322 and "RuntimeError" not in text and "internal detail" not in text
    # a request without an id gets its (empty) answer, since no error could reach it
    assert await within(ib.reqPositionsAsync(), "positions") == []

    monkeypatch.setattr(sim_gateway.model.market, "step", broken)
    sim_gateway.step(1)
    sim_gateway.step(1)
    assert (await within(other.reqCurrentTimeAsync(), "the other client")).year == 2026
    failures = [m for m in logs.messages("ERROR") if "market step failed" in m]
    assert len(failures) == 1  # once per interval, not once per step


@pytest.mark.parametrize("stepping", [True, False], ids=["as the market steps", "between steps"])
async def test_a_reply_that_fails_ends_its_own_order_alone(
    sim_gateway, ib, connect, monkeypatch, logs, stepping
):
    """The replies due while the market steps wait for its end (those of orders in a group:
    an order alone is answered at once). One of them failing once lost the others (their
    orders stayed PendingSubmit, their clients never answered) and broke the step; each now
    runs on its own, in its request's context, as a callback of the loop does. Its own order,
    which its client waits for, ends with an error (it once stayed unanswered between steps
    too)."""
    other = await connect(2)
    model = sim_gateway.model
    submit, seen = model._submit, []

    def failing(trade, work=True):
        request = CURRENT.get()  # the request the reply answers
        seen.append((trade.order.clientId, request and request.reqId))
        if trade.order.clientId == 1:
            raise RuntimeError("an internal detail")
        submit(trade, work)

    monkeypatch.setattr(model, "_submit", failing)
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    model.reqMktData(spy)  # a quote the step tells, in a piece of its own
    work = model.stepping(1) if stepping else iter([None])
    next(work)  # stepping: the market has moved, its quote is still to be told
    lost = ib.placeOrder(spy, LimitOrder("BUY", 1, 100.0, ocaGroup="one"))
    kept = other.placeOrder(spy, LimitOrder("BUY", 2, 100.0, ocaGroup="two"))
    await settle(sim_gateway, ib, other)
    if stepping:
        assert lost.orderStatus.status == kept.orderStatus.status == "PendingSubmit"
    for _ in work:
        pass
    await settle(sim_gateway, ib, other)
    assert seen == [(1, lost.order.orderId), (2, kept.order.orderId)]
    assert kept.orderStatus.status == "Submitted"
    ((reqId, code, text),) = ib.errorsSeen
    assert (reqId, code, lost.orderStatus.status) == (lost.order.orderId, 322, "Cancelled")
    assert "internal detail" not in text
    assert [o.orderStatus.status for o in model.trades()] == ["Cancelled", "Submitted"]
    assert any("internal detail" in str(r.exception) for r in logs if r.level == "ERROR")


def hold_a_chain(model) -> None:
    """Option lines enough for a market step to figure them in several pieces, and shares
    whose move moves the available funds."""
    expiries, strikes, _ = model.market.chains["SPY"]
    for strike in strikes[:60]:
        for right in "CP":
            model.setPosition(model.market.option("SPY", expiries[2], right, strike), 1, 100.0)
    model.setPosition(model.market.underlying("STK", "SPY").contract, 100)


# How far a market step has figured the account: its lines figured beside the last ones, set,
# and their margin being figured (the account's values not yet).
STEP_PHASES = {
    "lines figured beside the last": lambda m: (
        m._aside is not None and m._aside.valued >= len(m._aside.options) and bool(m._aside.todo)
    ),
    "lines set": lambda m: m._aside is not None and m._aside.setting,
    "margin being figured": lambda m: m._aside is None and m._figured[0][1] != m._linesChanged,
}


def stepped_to(model, phase: str):
    """A market step of `model`, its pieces made up to `phase` (`STEP_PHASES`); the rest."""
    work = model.stepping(1)
    next(work)  # the market has moved
    while not STEP_PHASES[phase](model):
        next(work)
    return work


async def test_an_order_alone_placed_as_the_market_steps_is_answered_before_the_steps_end(
    sim_gateway, ib
):
    """An order placed while a step figures the account's lines once waited for the step's
    end (its checks would have made the rest of the step at once): it is judged now against
    the account's last figures, whole, as a broker's risk check is, and answered at once. One
    those figures cannot carry is refused at once; one taken works from the step's end, at the
    quotes the step told, and its fill is booked on the step's figures."""
    model = sim_gateway.model
    hold_a_chain(model)
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    model.reqMktData(spy)
    last = model._account()
    work = model.stepping(1)
    while model._aside is None or model._aside.valued < len(model._aside.options):
        next(work)  # the market has moved; the step figures its lines beside the last ones
    taken = ib.placeOrder(spy, LimitOrder("BUY", 10, 2000.0))
    refused = ib.placeOrder(spy, LimitOrder("BUY", 10_000, 2000.0))
    await settle(sim_gateway, ib)
    assert model._stepping and model._aside.todo  # the checks made none of the step's lines
    assert model._availableFunds() == last["AvailableFunds"]  # the last figures, whole
    assert (taken.orderStatus.status, taken.orderStatus.filled) == ("Submitted", 0.0)
    assert refused.orderStatus.status == "Cancelled"
    assert [e[:2] for e in ib.errorsSeen] == [(refused.order.orderId, 201)]
    for _ in work:
        pass
    await settle(sim_gateway, ib)
    assert taken.orderStatus.status == "Filled"
    assert taken.fills[0].execution.price == model.ticker(spy).ask  # the quote the step told
    assert model._account() == model._figureAccount()  # booked on the step's own figures


@pytest.mark.parametrize("phase", STEP_PHASES)
async def test_orders_placed_as_the_market_steps_are_weighed_together_and_fill_once(
    sim_gateway, ib, connect, phase
):
    """Two clients' orders placed while a step figures the account, each within its funds
    alone and not together: the first holds its funds from its placing, so the second is
    refused, whatever the step has figured; the first fills at the step's end once, the
    holding and the cash moving by its fills alone."""
    model = sim_gateway.model
    hold_a_chain(model)
    other = await connect(2)
    other.errorsSeen = []
    other.errorEvent += lambda reqId, code, text, contract: other.errorsSeen.append((reqId, code))
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    model.reqMktData(aapl)
    quantity = math.floor(
        0.6 * model._account()["AvailableFunds"] / model._fundsNeeded([(aapl, 1)])[0]
    )
    price = round(model.ticker(aapl).ask * 1.05, 2)  # marketable after the step's move too
    cash = model.cash
    work = stepped_to(model, phase)
    first = ib.placeOrder(aapl, LimitOrder("BUY", quantity, price))
    await settle(sim_gateway, ib)
    second = other.placeOrder(aapl, LimitOrder("BUY", quantity, price))
    await settle(sim_gateway, ib, other)
    assert model._stepping
    assert (first.orderStatus.status, second.orderStatus.status) == ("Submitted", "Cancelled")
    assert other.errorsSeen == [(second.order.orderId, 201)]
    for _ in work:
        pass
    await settle(sim_gateway, ib, other)
    assert first.orderStatus.status == "Filled"
    executions = [(f.execution.shares, f.execution.price) for f in first.fills]
    assert sum(shares for shares, _ in executions) == quantity
    held = [p.position for p in model.positions() if p.contract.conId == aapl.conId]
    assert held == [quantity]
    paid = sum(shares * price for shares, price in executions)
    paid += sum(f.commissionReport.commission for f in first.fills)
    assert math.isclose(model.cash, cash - paid, abs_tol=1e-6)
    assert model._account() == model._figureAccount()


@pytest.mark.parametrize("phase", STEP_PHASES)
async def test_orders_taken_as_a_market_step_fails_are_judged_at_once(
    sim_gateway, ib, monkeypatch, logs, phase
):
    """A ticking gateway's step that fails once it has taken two orders (the test's knob: the
    step breaks at `phase`): they are not left Submitted for the next step. The one the market
    meets fills at once, at the quote it stands at, the other works on, the account is whole
    after, and the failure is said in the gateway's log with what became of them."""
    model = sim_gateway.model
    hold_a_chain(model)
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    model.reqMktData(spy)
    await settle(sim_gateway, ib)
    trades = []
    stepping = model.stepping

    def failing(seconds):
        work = stepping(seconds)
        yield next(work)  # the market has moved
        while not STEP_PHASES[phase](model):
            yield next(work)
        trades.append(ib.placeOrder(spy, LimitOrder("BUY", 10, 2000.0)))
        trades.append(ib.placeOrder(spy, LimitOrder("BUY", 10, 1.0)))
        waited = time.monotonic() + WAIT
        while not (
            len(model.trades()) == 2
            and all(t.orderStatus.status == "Submitted" for t in model.trades())
        ):
            assert time.monotonic() < waited, "the orders were not taken as the market stepped"
            yield  # the gateway serves its client between the step's slices
        work.throw(RuntimeError("a fault in the step"))

    monkeypatch.setattr(model, "stepping", failing)
    await within(sim_gateway.tick(1), "the failed step")
    await settle(sim_gateway, ib)
    meets, below = trades
    assert not model._stepping
    assert meets.orderStatus.status == "Filled"
    assert [f.execution.price for f in meets.fills] == [model.ticker(spy).ask]
    assert (below.orderStatus.status, below.fills) == ("Submitted", [])
    assert [t.orderStatus.status for t in model.trades()] == ["Filled", "Submitted"]
    assert model._account() == model._figureAccount()
    (said,) = [m for m in logs.messages("ERROR") if "market step failed" in m]
    assert "a fault in the step" in said and "2 orders taken during the step" in said


@pytest.mark.parametrize(
    ("phase", "symbol", "beside", "funds"),
    [
        ("lines figured beside the last", "SPY", "", "last"),
        ("lines figured beside the last", "AAPL", "", "last"),
        ("lines set", "SPY", "", "the step's"),
        ("lines set", "AAPL", "", "last"),
        ("lines set", "AAPL", "a sale of SPY working", "the step's"),
        ("margin being figured", "SPY", "", "the step's"),
        ("margin being figured", "AAPL", "", "last"),
    ],
)
async def test_an_orders_check_as_the_market_steps_reads_one_account_whole(
    sim_gateway, ib, phase, symbol, beside, funds
):
    """An order's check while a step figures the account weighs it against the last figures
    until the step sets its lines; then an order on a symbol the step moved against the step's
    own, margin and funds alike, and one on another against the last, whole (its margin is
    the same in both), unless it is weighed beside working orders of a moved symbol. Once the
    lines were set, a check of a symbol the step moved weighed the step's margin against the
    funds last figured: an account that never stood. The refusal tells the funds the order
    was weighed against (a working sale holds none)."""
    model = sim_gateway.model
    hold_a_chain(model)  # SPY's lines
    (stock, spy) = await ib.qualifyContractsAsync(
        *(Stock(s, "SMART", "USD") for s in (symbol, "SPY"))
    )
    if beside:
        ib.placeOrder(spy, LimitOrder("SELL", 1, 10_000.0))
        await settle(sim_gateway, ib)
    last = model._account()["AvailableFunds"]
    work = stepped_to(model, phase)
    refused = ib.placeOrder(stock, LimitOrder("BUY", 100_000, 1.0))
    await settle(sim_gateway, ib)
    assert model._stepping and refused.orderStatus.status == "Cancelled"
    for _ in work:
        pass
    stepped = model._account()["AvailableFunds"]
    assert stepped != last  # the step moved the account
    ((orderId, code, text),) = ib.errorsSeen
    told = re.search(r"the account has (-?[\d,.]+) USD of available funds", text)
    assert (orderId, code) == (refused.order.orderId, 201), text
    assert float(told[1].replace(",", "")) == (last if funds == "last" else stepped)


async def test_a_cancel_that_fails_ends_its_order_with_the_error(
    sim_gateway, ib, connect, monkeypatch
):
    """Cancels asked as the market steps (held to its end): the one whose answer fails ends all
    the same, with the error, and the other is cancelled; neither stays PendingCancel."""
    other = await connect(2)
    model = sim_gateway.model
    cancelled = model._cancelled

    def failing(trade):
        if trade.order.clientId == 1:
            raise RuntimeError("an internal detail")
        cancelled(trade)

    monkeypatch.setattr(model, "_cancelled", failing)
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    model.reqMktData(spy)
    trades = [c.placeOrder(spy, LimitOrder("BUY", 1, 100.0)) for c in (ib, other)]
    await settle(sim_gateway, ib, other)
    work = model.stepping(1)
    next(work)
    ib.cancelOrder(trades[0].order)
    other.cancelOrder(trades[1].order)
    await settle(sim_gateway, ib, other)
    for _ in work:
        pass
    await settle(sim_gateway, ib, other)
    assert [t.orderStatus.status for t in trades] == ["Cancelled", "Cancelled"]
    assert [o.orderStatus.status for o in model.trades()] == ["Cancelled", "Cancelled"]
    assert [(reqId, code) for reqId, code, _ in ib.errorsSeen] == [(trades[0].order.orderId, 322)]


async def test_an_order_cancelled_before_its_refusal_is_told_is_refused(sim_gateway, ib):
    """A script's burst: an order, one that lacks the funds, and the cancel of that one. The
    gateway refuses the order as it reads it; the cancel, read before the refusal was told,
    once ended it as cancelled without the refusal, as if the broker had taken it."""
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    taken = ib.placeOrder(spy, LimitOrder("BUY", 1, 100.0))
    refused = ib.placeOrder(spy, MarketOrder("BUY", 1_000_000))
    ib.cancelOrder(refused.order)
    await settle(sim_gateway, ib)
    assert [(reqId, code) for reqId, code, _ in ib.errorsSeen][:1] == [(refused.order.orderId, 201)]
    assert (taken.orderStatus.status, refused.orderStatus.status) == ("Submitted", "Cancelled")
    assert [t.orderStatus.status for t in sim_gateway.model.trades()] == ["Submitted", "Cancelled"]


async def test_a_cancel_asked_as_the_step_fills_the_order_is_answered(monkeypatch):
    """A market order placed before the open, and its cancel asked as the step into the open
    fills it: the cancel waits for the step's end, then finds the order filled. It once got no
    answer at all; a gateway says the order is no longer cancellable (161)."""
    gateway = SimGateway(
        SEED, SimClock(datetime(2026, 1, 6, 9, 29, 30, tzinfo=EASTERN), frozen=True), clientId=1
    )
    await gateway.start("127.0.0.1", 0)
    ib = IB()
    try:
        await ib.connectAsync(*gateway.address, clientId=1, timeout=WAIT)
        errors = []
        ib.errorEvent += lambda reqId, code, text, contract: errors.append((reqId, code))
        (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
        model = gateway.model
        model.reqMktData(spy)  # a quote the step tells, in a piece of its own
        trade = ib.placeOrder(spy, MarketOrder("BUY", 100))
        await settle(gateway, ib)
        assert trade.orderStatus.status == "PreSubmitted"
        work = model.stepping(60)
        next(work)  # into the open; the order is worked at the step's end
        ib.cancelOrder(trade.order)
        await settle(gateway, ib)
        for _ in work:
            pass
        await settle(gateway, ib)
        assert trade.orderStatus.status == "Filled"
        assert errors == [(trade.order.orderId, 161)]
    finally:
        ib.disconnect()
        await gateway.stop()


async def test_a_fault_in_one_clients_share_of_an_event_is_that_clients_alone(
    sim_gateway, ib, connect, monkeypatch
):
    other = await connect(2)

    def broken(*args):
        raise RuntimeError("an internal detail")

    monkeypatch.setattr(sim_gateway.sessions[1], "onPosition", broken)  # the first one told
    (msft,) = await other.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    other.placeOrder(msft, MarketOrder("BUY", 2))
    await settle(sim_gateway, ib, other)
    assert [(p.contract.conId, p.position) for p in other.positions()] == [(msft.conId, 2)]


async def test_auctions_are_a_stocks_and_a_combination_fills_whole(sim_gateway, ib):
    """Opening and closing orders only on a stock; a combination only at its price or its
    midpoint (no stop): other contracts are refused the type (387) and nothing works."""
    expiry, strike = spyOptions(sim_gateway.model.market)
    es, call, put = await ib.qualifyContractsAsync(
        Future("ES", exchange="CME", localSymbol="ESH6"),
        Option("SPY", expiry, strike, "C", "SMART"),
        Option("SPY", expiry, strike, "P", "SMART"),
    )
    legs = [ComboLeg(conId=c.conId, ratio=1, action="BUY", exchange="SMART") for c in (call, put)]
    combo = Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs)
    trades = [
        ib.placeOrder(es, order(orderType="MOC")),
        ib.placeOrder(call, order(tif="OPG")),
        ib.placeOrder(combo, order(orderType="STP", auxPrice=1.0)),
    ]
    await settle(sim_gateway, ib)
    assert [(reqId, code) for reqId, code, _ in ib.errorsSeen] == [
        (t.order.orderId, 387) for t in trades
    ]
    assert all(t.orderStatus.status == "Cancelled" for t in trades)
    assert sim_gateway.model.trades() == []
