"""Margin and the account on the simulated broker: figures a retail margin account gives, worked
out by hand to the cent; futures that move cash only by commission and settlement; the 201 check
that counts the orders already working."""

import itertools
import random
from datetime import datetime

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from ib_async import Future, LimitOrder, MarketOrder, Option, Stock, Ticker

from velkor.sim.broker import SimBroker, SimClock, margin
from velkor.sim.broker import orders as simulated_orders
from velkor.sim.market import EASTERN, FUTURES

from support import sim
from support.sim import MARKET_TIME


@pytest.fixture
async def broker():
    b = SimBroker(7, SimClock(MARKET_TIME))
    b.connect()
    return b


async def qualified(broker, contract):
    (found,) = await broker.qualifyContractsAsync(contract)
    assert found is not None, contract
    return found


def fixed(broker, contract, price, **more):
    broker.setQuote(contract, bid=price, ask=price, last=price, **more)


def values(broker):
    return {v.tag: float(v.value) for v in broker.accountValues()}


async def test_a_book_holds_the_margin_worked_out_by_hand(broker):
    m = broker.market
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    msft = await qualified(broker, Stock("MSFT", "SMART", "USD"))
    spy = await qualified(broker, Stock("SPY", "SMART", "USD"))
    qqq = await qualified(broker, Stock("QQQ", "SMART", "USD"))
    es = await qualified(broker, Future("ES", "20260320", "CME"))
    expiry = m.chains["SPY"][0][3]
    call, put = m.option("SPY", expiry, "C", 600.0), m.option("SPY", expiry, "P", 580.0)
    qexpiry = m.chains["QQQ"][0][3]
    short_leg, long_leg = m.option("QQQ", qexpiry, "C", 510.0), m.option("QQQ", qexpiry, "C", 520.0)
    for contract, price in (
        (aapl, 200.0),
        (msft, 400.0),
        (spy, 600.0),
        (qqq, 505.0),
        (call, 3.0),
        (put, 1.1),
        (short_leg, 6.0),
        (long_leg, 2.5),
    ):
        fixed(broker, contract, price)
    fixed(broker, es, 6000.0, close=5990.0)
    for contract, position in (
        (aapl, 100),
        (msft, -50),
        (call, 2),
        (put, -3),
        (short_leg, -1),
        (long_leg, 1),
        (es, 1),  # held since the previous close, which settled it at 5,990
    ):
        broker.setPosition(contract, position)
    #                                initial    maintenance
    # AAPL  +100 x 200 = 20,000       10,000.00    5,000.00   50% / 25%
    # MSFT   -50 x 400 = -20,000      10,000.00    5,000.00   50% / 25%
    # SPY 600 call +2 x 300 = 600          0.00        0.00   paid in full
    # SPY 580 put  -3 x 110 = -330    30,330.00   30,330.00   3 x (110 + 100 x max(20% x 600
    #                                                          - 20 out of the money, 10% x 580))
    # QQQ 510/520 call spread         1,000.00    1,000.00   the strikes' distance x 100
    #   (-600 + 250 of value)                                  (naked it would be 10,200)
    # ES +1 (6,000 against 5,990)    24,750.00   22,500.00   the exchange's margins
    # total                          76,080.00   63,830.00
    # cash 100,000; net liquidation 100,000 + 0 (shares) - 80 (options) + 500 (ES's gain since
    # its settlement) = 100,420; equity with loan 100,000 + 0 + 500 = 100,500 (options have no
    # loan value)
    assert {
        tag: values(broker)[tag]
        for tag in (
            "TotalCashValue",
            "NetLiquidation",
            "EquityWithLoanValue",
            "GrossPositionValue",
            "InitMarginReq",
            "MaintMarginReq",
            "AvailableFunds",
            "ExcessLiquidity",
            "BuyingPower",
        )
    } == {
        "TotalCashValue": 100_000.00,
        "NetLiquidation": 100_420.00,
        "EquityWithLoanValue": 100_500.00,
        "GrossPositionValue": 41_780.00,  # the shares and options; a future has no value here
        "InitMarginReq": 76_080.00,
        "MaintMarginReq": 63_830.00,
        "AvailableFunds": 24_420.00,
        "ExcessLiquidity": 36_670.00,
        "BuyingPower": 97_680.00,  # four times the available funds
    }


async def test_a_future_moves_cash_by_commission_and_settlement_only(broker):
    es = await qualified(broker, Future("ES", "20260320", "CME"))
    fixed(broker, es, 6000.0, close=5990.0)
    trade = broker.placeOrder(es, MarketOrder("BUY", 1))
    await broker.settle()
    assert trade.orderStatus.status == "Filled"
    before = values(broker)
    assert before["TotalCashValue"] == 100_000 - 2.25  # the commission, not 300,000 of notional
    assert before["GrossPositionValue"] == 0.0 and before["InitMarginReq"] == 24_750.0
    fixed(broker, es, 6004.0, close=5990.0)
    assert values(broker)["NetLiquidation"] == 100_000 - 2.25 + 4 * 50  # not yet settled
    assert values(broker)["TotalCashValue"] == 100_000 - 2.25
    broker.clock.advance(86_400)  # the next day: yesterday settled at 6,010
    fixed(broker, es, 6012.0, close=6010.0)
    after = values(broker)
    assert after["TotalCashValue"] == 100_000 - 2.25 + 10 * 50
    assert after["NetLiquidation"] == 100_000 - 2.25 + 12 * 50
    sold = broker.placeOrder(es, MarketOrder("SELL", 1))
    await broker.settle()
    assert sold.orderStatus.status == "Filled" and broker.positions() == []
    assert values(broker)["TotalCashValue"] == 100_000 - 4.50 + 12 * 50


async def test_a_future_expires_settled_and_out_of_the_account():
    """ESH6 held into its last day: at its last trading moment it settles at its final price
    (what it gained since its last settlement paid into cash), leaves the account and its
    margin, and an order or a quote for it is refused as for an expired contract."""
    broker = SimBroker(7, SimClock(datetime(2026, 3, 19, 15, 0, tzinfo=EASTERN), frozen=True))
    broker.connect()
    refused = []
    broker.errorEvent += lambda reqId, code, text, contract: refused.append((code, text))
    es = await qualified(broker, Future("ES", "20260320", "CME"))
    broker.clock.set(datetime(2026, 3, 20, 15, 0, tzinfo=EASTERN))
    bought = broker.placeOrder(es, MarketOrder("BUY", 2))
    await broker.settle()
    assert bought.orderStatus.status == "Filled" and values(broker)["InitMarginReq"] == 49_500.0
    paid = bought.orderStatus.avgFillPrice

    broker.clock.set(datetime(2026, 3, 20, 16, 0, 1, tzinfo=EASTERN))
    broker.step(1)
    final = broker._mark(es)
    after = values(broker)
    assert broker.positions() == [] and after["InitMarginReq"] == 0.0
    assert after["TotalCashValue"] == pytest.approx(100_000 - 4.50 + 2 * 50 * (final - paid))
    assert after["NetLiquidation"] == after["TotalCashValue"]

    broker.clock.set(datetime(2026, 3, 23, 10, 0, tzinfo=EASTERN))
    broker.step(1)
    sold = broker.placeOrder(es, MarketOrder("SELL", 2))
    await broker.settle()
    assert sold.orderStatus.status == "Cancelled" and broker.positions() == []
    assert refused[-1] == (201, "Order rejected - reason: the contract has expired")
    quote = broker.reqMktData(es)  # nor does it quote: an expired contract is no longer listed
    assert quote.bid != quote.bid and quote.last != quote.last
    assert refused[-1] == (200, "No security definition has been found for the request")


@pytest.mark.parametrize(
    "fills",
    [
        [("SELL", 5881.25), ("SELL", 5881.25), ("SELL", 5881.0)],
        [("BUY", 5881.0), ("BUY", 5881.5), ("BUY", 5882.25)],
        # one set of fills in three orders: each ends flat with the same cash
        [("BUY", 6000.0), ("BUY", 6004.0), ("SELL", 6002.0), ("SELL", 5999.0)],
        [("SELL", 6002.0), ("BUY", 6004.0), ("SELL", 5999.0), ("BUY", 6000.0)],
        [("BUY", 6004.0), ("SELL", 5999.0), ("SELL", 6002.0), ("BUY", 6000.0)],
    ],
    ids=["sold on", "bought on", "in and out", "out and in", "across"],
)
async def test_a_futures_cash_moves_by_commissions_and_what_is_closed_whatever_the_order(
    broker, fills
):
    """Adds move cash by their commissions alone, closes by what they realise over the
    contracts' average price; the account's net liquidation is what the fills paid, marked at
    the price, whatever came first."""
    es = await qualified(broker, Future("ES", "20260320", "CME"))
    position = paid = 0.0
    for n, (action, price) in enumerate(fills, 1):
        fixed(broker, es, price)
        cash = values(broker)["TotalCashValue"]
        broker.placeOrder(es, MarketOrder(action, 1))
        await broker.settle()
        signed = 1.0 if action == "BUY" else -1.0
        if position * signed >= 0:  # opens or adds
            assert values(broker)["TotalCashValue"] == pytest.approx(cash - 2.25)
        position += signed
        paid += signed * price * 50
        net = 100_000 - 2.25 * n - paid + position * price * 50
        assert values(broker)["NetLiquidation"] == pytest.approx(net)
    if position == 0:
        assert values(broker)["TotalCashValue"] == pytest.approx(100_000 - 9.0 - 150.0)


def test_every_listed_future_carries_its_exchange_margins():
    assert all(spec.margin[0] > spec.margin[1] > 0 for spec in FUTURES)


async def test_the_201_check_counts_the_orders_already_working(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    fixed(broker, aapl, 200.0)
    errors = []
    broker.errorEvent += lambda reqId, code, text, contract: errors.append((reqId, code, text))
    # 900 x 200 x 50% = 90,000 of margin each, against 100,000 of funds: one fits
    resting = [broker.placeOrder(aapl, LimitOrder("BUY", 900, 190.0)) for _ in range(3)]
    await broker.settle()
    assert [t.orderStatus.status for t in resting] == ["Submitted", "Cancelled", "Cancelled"]
    assert errors[0] == (
        resting[1].order.orderId,
        201,
        "Order rejected - reason: the order needs 90,000.00 USD of initial margin and the account "
        "has 10,000.00 USD of available funds beyond its working orders",
    )
    broker.cancelOrder(resting[0].order)
    await broker.settle()
    again = broker.placeOrder(aapl, LimitOrder("BUY", 900, 190.0))
    await broker.settle()
    assert again.orderStatus.status == "Submitted" and len(errors) == 2
    # a short sale is not paid for by the resting buy it would net against: it needs its own
    # 20,000 x 50%, and 10,000 are left
    short = broker.placeOrder(aapl, LimitOrder("SELL", 200, 210.0))
    await broker.settle()
    assert short.orderStatus.status == "Cancelled" and errors[-1][1] == 201
    assert "needs 20,000.00 USD" in errors[-1][2]


async def test_what_if_answers_the_margin_the_order_adds(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    fixed(broker, aapl, 200.0)
    state = await broker.whatIfOrderAsync(aapl, MarketOrder("BUY", 100))
    assert (state.initMarginChange, state.maintMarginChange) == ("10000.00", "5000.00")
    assert state.equityWithLoanChange == "0.00"  # shares keep their loan value


def spy_option(strike: float, right: str, expiry: str = "20260116") -> Option:
    return Option("SPY", expiry, float(strike), right, "SMART", multiplier="100")


@pytest.mark.parametrize(
    "held, initial",
    [
        # 570/580 put spread and 620/630 call spread, one each: one side can lose, 1,000
        ({(570, "P"): 1, (580, "P"): -1, (620, "C"): -1, (630, "C"): 1}, 1_000.0),
        # wings of 5 and 10: the wider side's 1,000
        ({(575, "P"): 1, (580, "P"): -1, (620, "C"): -1, (630, "C"): 1}, 1_000.0),
        # two call spreads beside one put spread: one pair (1,000) and a call spread (1,000)
        ({(570, "P"): 1, (580, "P"): -1, (620, "C"): -2, (630, "C"): 2}, 2_000.0),
        # an iron butterfly (both shorts at 600): 1,000
        ({(590, "P"): 1, (600, "P"): -1, (600, "C"): -1, (610, "C"): 1}, 1_000.0),
        # the short put above the short call: both sides lose between them, 1,000 each
        ({(600, "P"): 1, (610, "P"): -1, (590, "C"): -1, (600, "C"): 1}, 2_000.0),
        # of other expiries, a calendar apart: each side its own
        (
            {(570, "P"): 1, (580, "P"): -1, (620, "C", "20260220"): -1, (630, "C", "20260220"): 1},
            2_000.0,
        ),
        # a short straddle: the larger leg's 12,200 (2 + 20% of 600) and the other's 200 of value
        ({(600, "C"): -1, (600, "P"): -1}, 12_400.0),
        # a short strangle: 10,200 (2 + 20% of 600 less 20 out of the money) and 200
        ({(620, "C"): -1, (580, "P"): -1}, 10_400.0),
        # of two expiries: each naked, 12,200
        ({(600, "C"): -1, (600, "P", "20260220"): -1}, 24_400.0),
        # a calendar: the later call is worth at least the earlier one's exercise, nothing
        ({(600, "C"): -1, (600, "C", "20260220"): 1}, 0.0),
        # a diagonal whose later call's strike is 10 higher: 1,000
        ({(600, "C"): -1, (610, "C", "20260220"): 1}, 1_000.0),
        # the long call expiring first covers nothing: naked, 12,200
        ({(600, "C", "20260220"): -1, (600, "C"): 1}, 12_200.0),
    ],
    ids=[
        "condor",
        "unequal wings",
        "more calls",
        "butterfly",
        "inverted",
        "two expiries",
        "straddle",
        "strangle",
        "straddle of two expiries",
        "calendar",
        "diagonal",
        "long leg first",
    ],
)
def test_options_paired_hold_what_they_can_lose(held, initial):
    """An iron condor held the margin of both its spreads (2,000 for wings of 10), a short
    straddle both legs naked and a calendar its short leg naked, though at most one side of each
    can finish in the money (and a calendar's later leg is worth the earlier's exercise); the
    broker refused what it would take."""
    # each option marked at 2.00, SPY at 600
    legs = [
        margin.Leg(spy_option(*key), position, 2.0, 100.0, 600.0) for key, position in held.items()
    ]
    assert margin.requirements(legs) == (initial, initial)
    book = margin.Book()
    for place, leg in enumerate(legs):
        book.set(place, place, leg)
    assert book.total() == (initial, initial)


# ---------------------------------------------------------------------------- kept figures
# The account figures margin group by group and each holding's line only when it changed; its
# figures are the very ones a fresh look at every holding gives.

BOOK_CONTRACTS = [
    Stock("AAA", "SMART", "USD", conId=1),
    Stock("BBB", "SMART", "USD", conId=2),
    Future("ES", "20260320", "CME", multiplier="50", conId=3),
    *(
        Option(symbol, expiry, strike, right, "SMART", multiplier="100", conId=10 + k)
        for k, (symbol, expiry, strike, right) in enumerate(
            (s, e, k, r)
            for s in ("AAA", "BBB")
            for e in ("20260116", "20260220")
            for r in "CP"
            for k in (90.0, 100.0, 110.0)
        )
    ),
]


def book_leg(contract, position: int, mark: float) -> margin.Leg:
    return margin.Leg(
        contract,
        float(position),
        mark,
        100.0 if contract.secType == "OPT" else (50.0 if contract.secType == "FUT" else 1.0),
        100.0 if contract.secType == "OPT" else 0.0,
        False,
        (24_750.0, 22_500.0) if contract.secType == "FUT" else (0.0, 0.0),
    )


holdings = st.tuples(
    st.sampled_from(range(len(BOOK_CONTRACTS))),
    st.integers(-300, 300),
    st.sampled_from([0.5, 1.25, 3.0, 97.5, 101.0]),
)


def test_a_fill_figures_its_own_right_of_its_group_once(monkeypatch):
    """A book of one expiry's puts and calls; an order for one more call is checked beside it,
    then fills. The check figures the calls once; the puts are not figured again, and the book
    after the fill holds the legs the check figured: a fill's cost does not grow with the
    options held of its expiry. The figures stay the rule's."""
    book, held = margin.Book(), {}
    options = [c for c in BOOK_CONTRACTS if c.secType == "OPT" and c.symbol == "AAA"]
    for key, contract in enumerate(options[:6]):  # one expiry: three calls, three puts
        held[key] = book_leg(contract, -1 if key % 2 else 1, 1.25)
        book.set(key, key, held[key])
    book.total()
    figured = []
    rule = margin._oneRight
    monkeypatch.setattr(
        margin, "_oneRight", lambda legs, *args: figured.append(len(legs)) or rule(legs, *args)
    )
    filled = book_leg(options[0], 2, 1.25)  # the first call, one more
    checked = book.total(["AAA"], {0: (0, filled)})
    book.set(0, 0, filled)
    held[0] = filled
    after = book.total()
    assert figured == [3]  # the calls, once
    assert book.total(["AAA"]) == checked
    monkeypatch.setattr(margin, "_oneRight", rule)
    assert after == margin.requirements([held[k] for k in sorted(held)])


@settings(max_examples=150, deadline=None)
@given(st.lists(holdings, min_size=1, max_size=40), st.lists(holdings, max_size=3))
def test_the_margin_book_adds_up_as_the_rule_does(changes_in_turn, order):
    """Holdings set one after the other (some nil, some again), each time the book's total is
    the rule's over the legs in their places; so is an order's (new contracts after them)."""
    book, held = margin.Book(), {}
    for key, position, mark in changes_in_turn:
        leg = book_leg(BOOK_CONTRACTS[key], position // (1 if key < 3 else 100), mark)
        book.set(key, key, leg)
        held[key] = leg
        assert repr(book.total()) == repr(margin.requirements([held[k] for k in sorted(held)]))
    with_order = dict(held)
    changes = {}
    for key, position, mark in order:
        place = key if key in held else 100 + key
        changes[key] = (place, book_leg(BOOK_CONTRACTS[key], position // 100, mark))
        with_order[key] = changes[key][1]
    places = {k: changes[k][0] if k in changes else k for k in with_order}
    expected = margin.requirements([with_order[k] for k in sorted(with_order, key=places.get)])
    assert repr(book.total(changes=changes)) == repr(expected)
    assert repr(book.total()) == repr(margin.requirements([held[k] for k in sorted(held)]))


def the_rule(held: dict) -> tuple[float, float]:
    return margin.requirements([held[k] for k in sorted(held)])


@settings(max_examples=150, deadline=None)
@given(st.lists(st.tuples(holdings, st.sampled_from(["fills", "fills marked again", "no fill"]))))
def test_an_order_checked_beside_the_book_then_filled_leaves_the_rule_s_figures(turns):
    """Each holding's change is checked beside the book first, as an order is, then fills as
    checked, fills at another mark, or does not fill: the check and the book after it are the
    rule's, whether the book takes up the figures the check made or makes its own."""
    book, held = margin.Book(), {}
    for (key, position, mark), outcome in turns:
        leg = book_leg(BOOK_CONTRACTS[key], position // (1 if key < 3 else 100), mark)
        assert repr(book.total(changes={key: (key, leg)})) == repr(the_rule({**held, key: leg}))
        if outcome != "no fill":
            if outcome == "fills marked again":
                leg = book_leg(BOOK_CONTRACTS[key], leg.position, mark + 0.25)
            book.set(key, key, leg)
            held[key] = leg
        assert repr(book.total()) == repr(the_rule(held))
        symbol = BOOK_CONTRACTS[key].symbol
        assert repr(book.total([symbol])) == repr(
            the_rule({k: v for k, v in held.items() if v.contract.symbol == symbol})
        )


def mark_afresh(broker, contract) -> float:
    """A contract's mark from its quote, looked at again."""
    ticker = Ticker(contract=contract)
    broker._fill(ticker, sides=False)
    price = ticker.marketPrice()
    return ticker.close if price != price else price


def leg_afresh(broker, contract, position: float) -> margin.Leg:
    und, broad, futureMargin = broker._legBase(contract)
    return margin.Leg(
        contract,
        position,
        mark_afresh(broker, contract),
        float(contract.multiplier or 1),
        0.0 if und is None else mark_afresh(broker, und),
        broad,
        futureMargin,
    )


def figured_afresh(broker) -> tuple[dict, list]:
    """The account's values and portfolio figured from nothing, every holding looked at again
    through its quote, as the account once figured them on each look."""
    lines = []
    for held in broker._holdings.values():
        mark, mult = mark_afresh(broker, held.contract), float(held.contract.multiplier or 1)
        value = held.position * mark * mult
        unrealized = round(value - held.position * held.avgCost, 2)
        lines.append((held, mark, round(value, 2), unrealized))
    shown = [line for line in lines if line[0].position]
    futures = [line for line in shown if line[0].contract.secType == "FUT"]
    others = [line for line in shown if line[0].contract.secType != "FUT"]
    variation = sum(broker._variation(held, mark) for held, mark, *_ in futures)
    shares = sum(value for held, _, value, _ in others if held.contract.secType == "STK")
    net = broker.cash + sum(value for _, _, value, _ in others) + variation
    equity = broker.cash + shares + variation
    init, maint = margin.requirements(
        [leg_afresh(broker, held.contract, held.position) for held, *_ in shown]
    )
    values = {
        "NetLiquidation": net,
        "AvailableFunds": equity - init,
        "ExcessLiquidity": equity - maint,
        "GrossPositionValue": sum(abs(value) for _, _, value, _ in others),
        "InitMarginReq": init,
        "MaintMarginReq": maint,
        "EquityWithLoanValue": equity,
        "UnrealizedPnL": sum(unrealized for *_, unrealized in shown),
        "RealizedPnL": sum(held.realized for held, *_ in lines),
    }
    items = [
        (held.contract.conId, held.position, mark, value, unr) for held, mark, value, unr in shown
    ]
    return {tag: round(value, 2) for tag, value in values.items()}, items


def pnl_afresh(broker) -> tuple[dict, tuple]:
    """Each position's P&L figures (conId -> position, value, daily, unrealized, realized) and
    the account's (daily, unrealized, realized), every holding looked at again."""
    singles, daily, unrealized, realized = {}, 0.0, 0.0, 0.0
    for conId, held in broker._holdings.items():
        held.startDay(broker.clock.now().date())
        ticker = Ticker(contract=held.contract)
        broker._fill(ticker, sides=False)
        close = ticker.close
        mark, mult = mark_afresh(broker, held.contract), float(held.contract.multiplier or 1)
        value = held.position * mark * mult if held.position else 0.0
        opening = held.openingPosition * close * mult if held.openingPosition else 0.0
        day = value - opening - held.dayCost
        shown = round(held.position * mark * mult, 2)
        singles[conId] = (
            int(held.position),
            shown,
            round(day, 2),
            round(shown - held.position * held.avgCost, 2),
            round(held.realized, 2),
        )
        daily += day
        unrealized += round(held.position * mark * mult - held.position * held.avgCost, 2)
        realized += held.realized
    return singles, (round(daily, 2), round(unrealized, 2), round(realized, 2))


def margin_afresh(broker, orders, symbols) -> tuple[float, float]:
    """The margin of the holdings of `symbols` with `orders` filled on top (a contract not held
    after them), every leg looked at again."""
    book = {
        conId: [held.contract, held.position]
        for conId, held in broker._holdings.items()
        if held.contract.symbol in symbols
    }
    for contract, signed in orders:
        book.setdefault(contract.conId, [contract, 0.0])[1] += signed
    return margin.requirements([leg_afresh(broker, c, p) for c, p in book.values() if p])


@pytest.mark.parametrize("seed", [1, 2, 3])
async def test_the_account_figured_line_by_line_is_the_account_figured_afresh(broker, seed):
    """Fills, positions set, steps, a price set, a thin book whose fills move the mark of the
    shares under options held, and a new day, in a seeded order, on an account of shares,
    futures, option spreads and covered calls: after each, the account's values, its portfolio,
    each position's P&L and the account's, and what an order would take are those a fresh look
    at every holding gives."""
    rng = random.Random(seed)
    m = broker.market
    pool = [await qualified(broker, Stock(s, "SMART", "USD")) for s in ("AAPL", "SPY")]
    pool.append(await qualified(broker, Future("ES", "20260320", "CME")))
    for symbol in ("AAPL", "SPY"):
        expiry = m.chains[symbol][0][2]
        price = m.underlying("STK", symbol).price
        near = sorted(m.strikesOf(symbol, expiry), key=lambda k: abs(k - price))[:4]
        pool += [m.option(symbol, expiry, right, k) for k in near for right in "CP"]
    broker.cash = 10_000_000.0
    for contract in pool:
        broker.setPosition(
            contract, rng.choice([-2, -1, 1, 3]) * (100 if contract.secType == "STK" else 1)
        )

    async def anything():
        what = rng.randrange(7)
        contract = rng.choice(pool)
        if what == 6:  # a thin book whose last is past the ask: a buy moves the mark
            price = round(m.underlying("STK", "AAPL").price, 2)
            broker.setQuote(pool[0], bid=price, ask=price + 0.01, last=price + 0.05, askSize=100)
            broker.placeOrder(pool[0], MarketOrder("BUY", 200))
            await broker.settle()
        elif what <= 1:
            size = rng.choice([1, 2]) * (100 if contract.secType == "STK" else 1)
            broker.placeOrder(contract, MarketOrder(rng.choice(["BUY", "SELL"]), size))
            await broker.settle()
        elif what == 2:
            broker.setPosition(
                contract, rng.choice([0, -1, 2]) * (100 if contract.secType == "STK" else 1)
            )
        elif what == 3:
            broker.step(60)
        elif what == 4:
            broker.setPrice("AAPL", m.underlying("STK", "AAPL").price * rng.uniform(0.98, 1.02))
        else:
            broker.clock.advance(rng.choice([3600, 86_400]))

    singles = {c.conId: broker.reqPnLSingle("", "", c.conId) for c in pool}
    total = broker.reqPnL("")
    for _ in range(40):
        await anything()
        values, items = figured_afresh(broker)
        figures, totals = pnl_afresh(broker)
        broker.reqAccountSummaryAsync()  # the P&L as the next publication tells it
        assert {
            conId: (p.position, p.value, p.dailyPnL, p.unrealizedPnL, p.realizedPnL)
            for conId, p in singles.items()
        } == {conId: figures[conId] for conId in singles}
        assert (total.dailyPnL, total.unrealizedPnL, total.realizedPnL) == totals
        kept = broker._account()
        assert {tag: repr(kept[tag]) for tag in values} == {
            tag: repr(v) for tag, v in values.items()
        }
        assert [
            (i.contract.conId, i.position, i.marketPrice, i.marketValue, i.unrealizedPNL)
            for i in broker.portfolio()
        ] == items
        order = [(rng.choice(pool), rng.choice([-1, 1]))]
        symbols = {order[0][0].symbol}
        assert repr(broker._marginWith(order, symbols)) == repr(
            margin_afresh(broker, order, symbols)
        )


# Linked orders of three stocks: each set, of one of them, a plain order, a bracket (an entry and
# two exits) or a one-cancels-all group of two or three.
LINKED_LEGS = {1: "AAA", 2: "BBB", 3: "CCC"}  # conId -> its symbol
linked_orders = st.lists(
    st.tuples(
        st.sampled_from(["plain", "bracket", "oca"]),
        st.sampled_from(list(LINKED_LEGS)),
        st.lists(st.integers(-3, 3), min_size=3),
    ),
    min_size=1,
    max_size=5,
)


def synthetic_funds(orders) -> float:
    """Funds as the account's have them: each stock's margin from its position (here 1 AAA and
    0.5 BBB short held), long and short at their own rates."""
    held = {"AAA": 1.0, "BBB": -0.5, "CCC": 0.0}
    moved = dict.fromkeys(held, 0.0)
    for r in orders:
        for conId, amount in r.legs:
            moved[LINKED_LEGS[conId]] += amount
    return sum(
        (0.5 if s + m > 0 else 0.75) * abs(s + m) - (0.5 if s > 0 else 0.75) * abs(s)
        for s, m in ((held[k], moved[k]) for k in held)
    )


def reserving(sets) -> list:
    """The orders of `sets` as the funds see them: a plain order, a bracket, a one-cancels-all
    group, or a bracket whose exits share one group with every other such bracket's ("shared"),
    of one stock or of a combination of two."""
    from velkor.sim.broker import linkage

    orders, orderId = [], 0
    for kind, conId, amounts in sets:
        first = orderId + 1
        for n, amount in enumerate(amounts[:3] if kind != "plain" else amounts[:1]):
            orderId += 1
            order = LimitOrder("BUY" if amount >= 0 else "SELL", abs(amount) or 1, 1.0)
            order.orderId = orderId
            if kind in ("bracket", "shared") and n:
                order.parentId = first
            if kind == "oca":
                order.ocaGroup = f"group {first}"
            if kind == "shared" and n:
                order.ocaGroup = "shared exits"
            conIds = conId if isinstance(conId, tuple) else (conId,)  # a pair: a combination
            legsOf = tuple((each, float(amount)) for each in conIds)
            symbols = frozenset(LINKED_LEGS[each] for each in conIds)
            orders.append(linkage.Reserving(order, None, float(amount), 1, legsOf, symbols))
    return orders


@settings(max_examples=200, deadline=None)
@given(linked_orders, st.booleans())
def test_linked_orders_take_the_most_funds_any_way_they_fill_together(sets, weigh):
    """Weighed by the two ends each stock's orders reach together, symbol by symbol, linked
    orders come to the most that any one way of each set, all filled together, takes."""
    from velkor.sim.broker import linkage

    orders = reserving(sets)
    weighed = orders[:1] if weigh else ()

    links = linkage._Links(orders)
    each = []
    for key in links.roots:
        every = links.under(key)
        alone = len(every) == 1 and every[0] not in weighed
        each.append([every] if alone else links.ways(key))
    brute = max(
        synthetic_funds([r for way in combo for r in way]) for combo in itertools.product(*each)
    )
    found = linkage.mostFunds(orders, synthetic_funds, weighed, lambda conId: True)
    assert found == pytest.approx(brute)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.tuples(
            st.sampled_from(["plain", "bracket", "oca", "shared"]),
            st.sampled_from([*LINKED_LEGS, (1, 2), (2, 3)]),
            st.lists(st.integers(-3, 3), min_size=3),
        ),
        min_size=1,
        max_size=6,
    ),
    st.data(),
)
def test_the_working_orders_weighed_once_give_the_sums_weighed_afresh(sets, data):
    """An order's check makes the working orders' sets once (`Weighing`) and adds the order's
    own set to them as it would fill and as it stands: each sum is the very one `mostFunds` makes
    of all the orders, the same ways weighed in the same order. Funds that tell every order of a
    sum from another show it; a set that hangs on a working order (exits of two brackets in one
    group) is among them."""
    from velkor.sim.broker import linkage

    orders = reserving(sets)
    candidate = data.draw(st.sampled_from(orders))
    working = [r for r in orders if r is not candidate]
    own = next(each for each in linkage.linkedSets([*working, candidate]) if candidate in each)
    others = [r for r in working if not any(r is o for o in own)]
    rest = [r for r in own if r is not candidate and data.draw(st.booleans())]
    weighed = [*own, *rest] if len(own) > 1 else ()

    def funds(part) -> float:
        return float(hash(tuple(map(id, part))) % 1000)

    def outright(conId) -> bool:
        return conId != 3

    beside = linkage.Weighing(others, funds, weighed, outright)
    for extra in (own, rest, []):
        assert beside.most(extra) == linkage.mostFunds([*others, *extra], funds, weighed, outright)


@pytest.mark.parametrize("seed", range(3))
async def test_a_check_from_the_working_book_weighs_what_the_walk_over_every_order_weighs(
    broker, monkeypatch, seed
):
    """Orders placed, changed, cancelled and filled in a random turn, on stocks of two symbols,
    SPY options and a SPY spread, with a bracket now and then: each new order's funds check from
    the working book is the walk over every order (the suite's cross-check asserts it, here at
    every check, and that the open orders are the same), and the book serves most checks."""
    monkeypatch.setattr(simulated_orders, "CHECK_WALK_ORDERS", 1_000_000)
    rng = random.Random(seed)
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    msft = await qualified(broker, Stock("MSFT", "SMART", "USD"))
    call = await qualified(broker, spy_option(600, "C"))
    put = await qualified(broker, spy_option(590, "P"))
    for contract, price in ((aapl, 200.0), (msft, 400.0)):
        fixed(broker, contract, price)
    broker.setQuote(call, bid=4.9, ask=5.1, last=5.0)
    broker.setQuote(put, bid=2.9, ask=3.1, last=3.0)
    spread = sim.spread(call, put)
    prices = {aapl.conId: 200.0, msft.conId: 400.0, call.conId: 5.0, put.conId: 3.0, 0: 2.0}
    served = []
    counted = broker._countedShortfall
    monkeypatch.setattr(
        broker, "_countedShortfall", lambda order: served.append(counted(order)) or served[-1]
    )

    def place():
        contract = rng.choice([aapl, msft, call, put, spread])
        price = prices[contract.conId]
        action = rng.choice(["BUY", "SELL"])
        through = rng.random() < 0.2  # marketable: it fills
        limit = round(price * (1.05 if (action == "BUY") == through else 0.95), 2)
        return broker.placeOrder(contract, LimitOrder(action, rng.randint(1, 40), limit))

    working: list = []
    for _ in range(160):
        working = [t for t in working if not t.isDone()]
        turn = rng.random()
        if turn < 0.55 or not working:
            working.append(place())
        elif turn < 0.6:  # a bracket works a while: the checks beside it walk the orders
            parent = broker.placeOrder(aapl, LimitOrder("BUY", 10, 150.0, transmit=False))
            exit = LimitOrder("SELL", 10, 250.0, parentId=parent.order.orderId)
            broker.placeOrder(aapl, exit)
            for _ in range(3):
                await broker.settle()
                working.append(place())
            broker.cancelOrder(parent.order)
        elif turn < 0.85:
            broker.cancelOrder(rng.choice(working).order)
        else:
            trade = rng.choice(working)
            trade.order.totalQuantity += rng.randint(1, 20)
            broker.placeOrder(trade.contract, trade.order)
        await broker.settle()
    assert len(served) > 60
    assert sum(s is not None for s in served) > len(served) / 2
    assert any(t.orderStatus.status == "Filled" for t in broker.trades())
    assert any("initial margin" in t.log[-1].message for t in broker.trades())
