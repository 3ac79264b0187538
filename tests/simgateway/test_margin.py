"""Margin and the account on the simulated broker: figures a retail margin account gives, worked
out by hand to the cent; futures that move cash only by commission and settlement; the 201 check
that counts the orders already working."""

import pytest
from ib_async import Future, LimitOrder, MarketOrder, Stock

from velkor.sim.broker import SimBroker, SimClock
from velkor.sim.market import FUTURES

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
