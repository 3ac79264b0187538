"""A market step is small pieces of work, between which a ticking gateway serves its clients,
however many options an account holds or its clients quote: options are valued a few hundred at a
time, the account's lines told one at a time, and a fill or an expiry within the step tells what
it changed, not the whole account's move at once."""

from datetime import datetime

import pytest
from ib_async import LimitOrder, MarketOrder, Stock, StopOrder

from velkor.sim.broker import SimBroker, SimClock, market_data
from velkor.sim.market import EASTERN
from velkor.sim.valuation import valueMany

from support.sim import SEED

from .test_valuation import chains


def model_at(moment: datetime) -> SimBroker:
    model = SimBroker(SEED, SimClock(moment.replace(tzinfo=EASTERN), frozen=True))
    model.cash = 10_000_000.0
    model.connect()
    return model


def test_options_are_valued_a_few_hundred_at_a_time_however_many_are_held_or_quoted(
    monkeypatch,
):
    """Two thousand options held, three thousand quoted (a thousand of them both): no piece
    values more than 200 (a few milliseconds; the quoted ones, valued in one pass, once held the
    loop some 15 ms a thousand), and each option is valued once in the step."""
    model = model_at(datetime(2026, 1, 6, 10, 30))
    options = chains(model.market)[:4000]
    for option in options[:2000]:
        model.setPosition(option, 1, 100.0)
    for option in options[1000:]:
        model.reqMktData(option)
    pieces = [0]  # options valued in each piece of the step

    def counted(*arrays):
        pieces[-1] += len(arrays[0])
        return valueMany(*arrays)

    monkeypatch.setattr(market_data, "valueMany", counted)
    for _ in model.stepping(60):
        pieces.append(0)
    assert max(pieces) <= 200
    assert sum(pieces) == len(options)


async def a_waiting_order(model) -> object:
    """A market order for shares placed before the session opens: the step into it fills it."""
    (spy,) = await model.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    trade = model.placeOrder(spy, MarketOrder("BUY", 100))
    await model.settle()
    assert trade.orderStatus.status == "PreSubmitted"
    return lambda: trade.orderStatus.status == "Filled"


async def expiring_options(model) -> object:
    """Options of the week held half a minute before they expire: the step past it settles them."""
    assert any(p.contract.lastTradeDateOrContractMonth == "20260109" for p in model.positions())
    return lambda: (
        not any(p.contract.lastTradeDateOrContractMonth == "20260109" for p in model.positions())
    )


@pytest.mark.parametrize(
    ("moment", "event"),
    [
        (datetime(2026, 1, 6, 9, 29, 30), a_waiting_order),
        (datetime(2026, 1, 9, 15, 59, 30), expiring_options),
    ],
    ids=["a fill", "an expiry"],
)
async def test_a_fill_or_an_expiry_within_a_step_tells_what_it_changed(moment, event):
    """A thousand SPY options held. The step moves every line, and a fill or a settlement in it
    once told all of them again at once, in one piece (the whole account's publication, which
    the gateway writes to every client that follows it)."""
    model = model_at(moment)
    held = [o for o in chains(model.market) if o.symbol == "SPY"][:1000]
    for option in held:
        model.setPosition(option, 1, 100.0)
    happened = await event(model)
    told = [0]  # portfolio lines told in each piece of the step
    model.updatePortfolioEvent += lambda item: told.__setitem__(-1, told[-1] + 1)
    for _ in model.stepping(60):
        told.append(0)
    assert happened()
    assert sum(told) > len(held)  # every line moved, and what the event changed was told again
    assert max(told) <= 2


async def test_what_a_client_asks_while_a_step_is_in_progress_waits_for_the_step_to_end():
    """Replies due while the market steps (an order's submission, a cancel) run after it: one
    run between its pieces once filled an order at a quote not yet told (its fill before the
    quote), or cancelled a stop that a quote told already had triggered."""
    moment = datetime(2026, 1, 6, 10, 30)
    twin = model_at(moment)  # the same market, stepped first: where the step will go
    (aapl,) = await twin.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    twin.step(1)
    after = twin.reqMktData(aapl)
    model = model_at(moment)
    (aapl,) = await model.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    ticker = model.reqMktData(aapl)
    model.setPosition(aapl, 100, 200.0)  # a line of the account, told after the quotes
    rises = after.last > ticker.last
    stop = model.placeOrder(aapl, StopOrder("BUY" if rises else "SELL", 1, after.last))
    await model.settle()
    assert stop.orderStatus.status == "Submitted" and not stop.fills
    told = []  # what the model tells, in its order
    model.pendingTickersEvent += lambda _: told.append(("quote", ticker.ask))
    buy = model.placeOrder(aapl, MarketOrder("BUY", 1))
    buy.fillEvent += lambda _, fill: told.append(("fill", fill.execution.price))
    work = model.stepping(1)
    next(work)  # the market has moved, its quotes not told yet
    await model.settle()  # the loop turns between the pieces, as a ticking gateway's does
    while not told:
        next(work)
    model.cancelOrder(stop.order)  # the stop's trigger is told; the step has not worked it yet
    await model.settle()
    for _ in work:
        pass
    await model.settle()
    # the step's quote first, then the fill at its ask (quotes showing what fills took between)
    assert told[0] == ("quote", after.ask)
    assert [t for t in told if t[0] == "fill"] == [("fill", after.ask)]
    assert stop.orderStatus.status == "Filled"


@pytest.mark.parametrize(
    ("moment", "order", "code"),
    [
        (  # the step would have ended it at its date, cancelled (202)
            datetime(2026, 1, 6, 10, 30),
            LimitOrder("BUY", 1, 100.0, tif="GTD", goodTillDate="20260106 10:00:00 US/Eastern"),
            201,
        ),
        (  # the step into the close would have ended it as a day order, without an error
            datetime(2026, 1, 6, 15, 59, 59),
            MarketOrder("BUY", 1_000_000),
            201,
        ),
    ],
    ids=["a good-till date passed", "more than the funds, at the close"],
)
async def test_an_order_refused_as_a_step_begins_is_refused(moment, order, code):
    """The refusal of an order placed just before a step is told after the step (replies wait
    for its end): the step leaves such an order to its refusal. It once worked it as one the
    broker had taken, and the refusal, coming after, found the order ended another way."""
    model = model_at(moment)
    (aapl,) = await model.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    model.reqMktData(aapl)  # a quote the step tells, in a piece of its own
    errors = []
    model.errorEvent += lambda reqId, errorCode, text, contract: errors.append(errorCode)
    trade = model.placeOrder(aapl, order)
    work = model.stepping(1)
    next(work)  # the market has moved
    await model.settle()  # the refusal's turn comes while the step is in progress
    for _ in work:
        pass
    await model.settle()
    assert (trade.orderStatus.status, errors) == ("Cancelled", [code]), trade.log
