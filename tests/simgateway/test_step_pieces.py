"""A market step is small pieces of work, between which a ticking gateway serves its clients,
however many options an account holds or its clients quote: options are valued a few hundred at a
time, the account's lines told one at a time, and a fill or an expiry within the step tells what
it changed, not the whole account's move at once."""

from datetime import datetime

import pytest
from ib_async import MarketOrder, Stock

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
