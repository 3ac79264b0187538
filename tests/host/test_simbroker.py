"""The simulated broker: deterministic market, reference data, pricing, orders and account."""

import copy
import math

import pytest
from ib_async import (
    Bag,
    ComboLeg,
    Contract,
    Future,
    Index,
    LimitOrder,
    MarketOrder,
    Option,
    Order,
    Stock,
    StopOrder,
)

from velkor.sim.broker import SimBroker, SimClock
from velkor.sim.market import blackScholes, impliedVol


async def qualified(broker, contract):
    (found,) = await broker.qualifyContractsAsync(contract)
    assert found is not None, contract
    return found


def test_same_seed_same_market_and_another_seed_another(clock):
    def prices(seed, steps):
        b = SimBroker(seed, SimClock(clock.now()))
        for _ in range(steps):
            b.step(60)
        return [(u.contract.localSymbol, u.price) for u in b.market.underlyings.values()]

    assert prices(7, 5) == prices(7, 5)
    assert prices(7, 5) != prices(8, 5)
    assert prices(7, 0) != prices(7, 5)


@pytest.mark.parametrize(
    "contract, expected",
    [
        (Stock("AAPL", "SMART", "USD"), ("STK", "AAPL")),
        (Index("SPX", "CBOE"), ("IND", "SPX")),
        (Future("ES", "20260320", "CME"), ("FUT", "ESH6")),
        (Future("ES", exchange="CME", localSymbol="ESM6"), ("FUT", "ESM6")),
        (
            Contract(secType="OPT", localSymbol="SPY   260107C00590000"),
            ("OPT", "SPY   260107C00590000"),
        ),
        (
            Option("SPX", "20260107", 5900, "P", "SMART", tradingClass="SPXW"),
            ("OPT", "SPXW  260107P05900000"),
        ),
    ],
)
async def test_qualification_fills_the_contract_in_place(broker, contract, expected):
    contract = copy.deepcopy(contract)  # filled in place: each run (each loop) gets a fresh one
    found = await qualified(broker, contract)
    assert found is contract and found.conId > 0
    assert (found.secType, found.localSymbol) == expected


@pytest.mark.parametrize(
    "contract",
    [
        Stock("NOSUCH", "SMART", "USD"),
        Future("ES", exchange="CME"),  # three months listed: ambiguous
        Option("SPY", "20260107", 590.5, "C", "SMART"),  # off the strike grid
        Option("SPY", "20300101", 590, "C", "SMART"),  # no such expiry
    ],
)
async def test_unknown_or_ambiguous_contracts_do_not_qualify(broker, contract):
    assert await broker.qualifyContractsAsync(contract) == [None]


async def test_stock_quote_is_a_sane_book(broker):
    t = broker.reqMktData(await qualified(broker, Stock("MSFT", "SMART", "USD")))
    assert t.bid < t.ask and t.ask - t.bid == pytest.approx(0.01)
    assert t.bid <= t.last <= t.ask and t.close > 0 and t.volume > 0
    assert t.low <= t.last <= t.high


async def test_index_futures_follow_their_index_with_carry(broker):
    es = await qualified(broker, Future("ES", "20260320", "CME"))
    cl = await qualified(broker, Future("CL", exchange="NYMEX", localSymbol="CLH6"))
    crude = broker.reqMktData(cl).last
    broker.setPrice("SPX", 6000.0)
    t = broker.reqMktData(es)
    assert t.last % 0.25 == 0 and 6000 < t.last < 6000 * 1.01  # about 2.5 months of carry
    assert broker.reqMktData(cl).last == crude  # a commodity keeps its own price
    assert broker.reqMktData(es, snapshot=True).last == t.last and broker.cancelMktData(es)


def test_expiries_follow_the_index_rule_and_the_exchange_calendar():
    from datetime import date, datetime

    from velkor.sim.market import EASTERN, SimMarket, weeklyExpiries

    # Good Friday's weekly expiry moves to the Thursday before it
    assert weeklyExpiries(date(2026, 3, 30), 2) == [date(2026, 4, 2), date(2026, 4, 10)]

    market = SimMarket(7, SimClock(datetime(2026, 3, 9, 10, 30, tzinfo=EASTERN)))
    listed = {
        u.contract.localSymbol: u.contract.lastTradeDateOrContractMonth
        for u in market.underlyings.values()
        if u.contract.secType == "FUT"
    }
    for root in ("ES", "MES", "NQ", "RTY"):
        assert listed[f"{root}H6"] == "20260320", root
        assert listed[f"{root}M6"] == "20260618", root  # the third Friday is Juneteenth
    assert (
        listed["CLJ6"] == "20260322" and "CLH6" not in listed
    )  # a commodity's month ends before it


async def test_index_has_no_book_only_last_and_close(broker):
    t = broker.reqMktData(await qualified(broker, Index("SPX", "CBOE")))
    assert math.isnan(t.bid) and math.isnan(t.ask)
    assert t.marketPrice() == t.last > 0 and t.close > 0


async def test_option_quote_carries_black_scholes_model_greeks(broker):
    opt = await qualified(broker, Option("SPY", "20260116", 590, "C", "SMART"))
    t = broker.reqMktData(opt)
    g = t.modelGreeks
    spy = broker.market.underlying("STK", "SPY").price
    years = broker.market.yearsLeft(opt)
    model = blackScholes("C", spy, 590, years, g.impliedVol)
    assert g.optPrice == pytest.approx(model.price) and g.delta == pytest.approx(model.delta)
    assert 0 < g.delta < 1 and g.gamma > 0 and g.vega > 0 and g.theta < 0 and g.undPrice == spy
    assert t.bid <= g.optPrice <= t.ask
    assert t.bidGreeks.optPrice == t.bid and t.askGreeks.optPrice == t.ask


def test_put_call_parity_and_implied_vol_round_trip():
    S, K, T, iv, r = 100.0, 105.0, 0.25, 0.3, 0.04
    call, put = blackScholes("C", S, K, T, iv, r), blackScholes("P", S, K, T, iv, r)
    assert call.price - put.price == pytest.approx(S - K * math.exp(-r * T))
    assert call.delta - put.delta == pytest.approx(1.0)
    assert impliedVol("C", S, K, T, call.price, r) == pytest.approx(iv, abs=1e-6)
    assert (
        blackScholes("C", S, K, 0.0, iv).price == 0.0
        and blackScholes("P", S, K, 0.0, iv).price == 5.0
    )


async def test_contract_details_name_their_market_rules(broker):
    opt = await qualified(
        broker, Option("SPX", "20260107", 5900, "C", "SMART", tradingClass="SPXW")
    )
    (details,) = await broker.reqContractDetailsAsync(opt)
    assert (
        details.contract.conId == opt.conId
        and details.underConId == broker.market.underlying("IND", "SPX").contract.conId
    )
    rule = {int(r) for r in details.marketRuleIds.split(",")}
    assert rule == {110}
    increments = await broker.reqMarketRuleAsync(110)
    assert [(p.lowEdge, p.increment) for p in increments] == [(0.0, 0.05), (3.0, 0.10)]
    assert "LMT" in details.orderTypes.split(",") and details.minTick == 0.05


async def test_option_chain_parameters(broker):
    chains = await broker.reqSecDefOptParamsAsync("SPX", "", "IND", 0)
    assert {c.tradingClass for c in chains} == {"SPXW"}
    chain = chains[0]
    dailies = [
        "20260106",
        "20260107",
        "20260108",
        "20260109",
        "20260112",
        "20260113",
        "20260114",
        "20260115",
        "20260116",
        "20260120",  # the exchange is closed on Martin Luther King Jr. Day
    ]
    assert chain.expirations[:10] == dailies
    assert chain.expirations[10:] == [
        "20260123",
        "20260130",
        "20260206",
        "20260213",
        "20260220",
        "20260320",
        "20260417",
    ]
    core = broker.market.chains["SPX"][1]  # the ladder every expiration lists
    assert set(core) < set(chain.strikes)
    assert all(b - a == 5 for a, b in zip(core, core[1:]))
    wings = [
        k for k in chain.strikes if k not in core
    ]  # long-dated series reach further, in wider steps
    assert wings and all(k % 25 == 0 for k in wings)
    assert await broker.reqSecDefOptParamsAsync("NOSUCH") == []


async def test_strike_ladders_per_expiration(broker):
    market = broker.market
    near, far = market.strikesOf("AAPL", "20260109"), market.strikesOf("AAPL", "20260320")
    assert near == sorted(near) and far == sorted(far) and set(near) < set(far)
    assert far[0] < near[0] * 0.8 and far[-1] > near[-1] * 1.1
    assert market.option("AAPL", "20260320", "C", far[0]) is not None
    assert market.option("AAPL", "20260109", "C", far[0]) is None  # not listed on the weekly
    assert market.strikesOf("AAPL", "20260110") == []


async def test_chains_follow_the_clock(broker, clock):
    from datetime import datetime

    from velkor.sim.market import EASTERN

    kept = broker.market.strikesOf("SPY", "20260116")
    clock.set(datetime(2026, 1, 13, 9, 0, tzinfo=EASTERN))
    expiries = broker.market.chainOf("SPY")[0]
    assert expiries[0] == "20260113" and "20260112" not in expiries and "20260126" in expiries
    assert broker.market.strikesOf("SPY", "20260116") == kept  # listed strikes stay listed
    assert broker.market.option("SPY", "20260112", "C", kept[0]) is None


@pytest.mark.parametrize(
    "contract, months, expected",
    [
        (
            Stock("AAPL", "SMART", "USD"),
            ["202601"],
            ["20260109", "20260116", "20260123", "20260130"],
        ),
        (
            Contract(secType="OPT", symbol="AAPL"),
            ["202602", "202603"],
            ["20260206", "20260213", "20260220", "20260320"],
        ),
        (Index("SPX", "CBOE", "USD"), ["202603"], ["20260320"]),
        (Stock("NOSUCH", "SMART", "USD"), ["202601"], []),
        (Contract(secType="BOND", symbol="AAPL"), ["202601"], []),
        (None, ["202601"], []),  # a symbol that did not resolve
    ],
)
async def test_host_fetches_expirations_with_their_strikes_from_contract_details(
    sim_host, broker, contract, months, expected
):
    answer = await sim_host.fetchContractExpirations(contract, months)
    assert list(answer) == expected
    for expiry, strikes in answer.items():
        assert strikes == broker.market.strikesOf(contract.symbol, expiry)


async def test_marketable_limit_fills_at_the_touch_and_moves_cash_and_position(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    ask = broker.reqMktData(aapl).ask
    cash = broker.cash
    trade = broker.placeOrder(aapl, LimitOrder("BUY", 100, ask + 1))
    assert trade.orderStatus.status == "PendingSubmit"  # replies arrive on a later turn
    await broker.settle()
    assert trade.orderStatus.status == "Filled" and trade.orderStatus.avgFillPrice == ask
    (fill,) = trade.fills
    assert fill.execution.side == "BOT" and fill.commissionReport.commission == 1.0
    assert broker.cash == pytest.approx(cash - 100 * ask - 1.0)
    (item,) = broker.portfolio()
    # the average cost carries the commission, as the broker reports it
    assert item.position == 100 and item.averageCost == pytest.approx(ask + 1.0 / 100)
    values = {v.tag: float(v.value) for v in broker.accountValues()}
    assert values["NetLiquidation"] == pytest.approx(broker.cash + item.marketValue, abs=0.01)


async def test_resting_order_fills_when_the_market_reaches_it(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    bid = broker.reqMktData(aapl).bid
    trade = broker.placeOrder(aapl, LimitOrder("BUY", 10, bid - 2))
    await broker.settle()
    assert trade.orderStatus.status == "Submitted" and trade in broker.openTrades()
    broker.setPrice("AAPL", bid - 3)
    assert trade.orderStatus.status == "Filled" and trade.fills[0].execution.price <= bid - 2
    assert broker.openTrades() == []


async def test_stop_order_triggers_on_the_move(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    last = broker.reqMktData(aapl).last
    broker.setPosition(aapl, 50, last)
    trade = broker.placeOrder(aapl, StopOrder("SELL", 50, last - 5))
    await broker.settle()
    assert trade.orderStatus.status == "Submitted"
    broker.setPrice("AAPL", last - 6)
    assert trade.orderStatus.status == "Filled" and broker.positions() == []


async def test_modify_and_cancel_a_working_order(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    t = broker.reqMktData(aapl)
    trade = broker.placeOrder(aapl, LimitOrder("SELL", 5, t.ask + 10))
    await broker.settle()
    changed = Order(**{**trade.order.__dict__, "lmtPrice": t.ask + 20})
    assert broker.placeOrder(aapl, changed) is trade and trade.order.lmtPrice == t.ask + 20
    assert broker.cancelOrder(trade.order) is trade
    await broker.settle()
    assert trade.orderStatus.status == "Cancelled" and [e.status for e in trade.log][-2:] == [
        "PendingCancel",
        "Cancelled",
    ]


@pytest.mark.parametrize(
    "change, code, reason",
    [
        ({"totalQuantity": 0}, 201, "the quantity must be positive"),
        ({"totalQuantity": 3}, 201, "the quantity is below what has filled"),
        ({"action": "SELL"}, 105, "does not match original order"),
    ],
)
async def test_a_refused_change_leaves_the_order_working_as_it_was(broker, change, code, reason):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    trade = broker.addTrade(aapl, LimitOrder("BUY", 10, 1.0), filled=4)
    before = trade.order
    errors = []
    broker.errorEvent += lambda *args: errors.append(args)
    changed = Order(**{**before.__dict__, **change})
    assert broker.placeOrder(aapl, changed) is trade
    await broker.settle()
    assert trade.order is before and (trade.order.totalQuantity, trade.orderStatus.remaining) == (
        10,
        6,
    )
    assert trade.log[-1].status == "Submitted" and reason in trade.log[-1].message
    ((orderId, refused, text, contract),) = errors
    assert (orderId, refused, contract) == (before.orderId, code, aapl) and reason in text


async def test_a_changed_quantity_changes_what_remains(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    trade = broker.addTrade(aapl, LimitOrder("BUY", 10, 1.0), filled=4)
    broker.placeOrder(aapl, Order(**{**trade.order.__dict__, "totalQuantity": 7}))
    assert (trade.order.totalQuantity, trade.orderStatus.remaining, trade.log[-1].message) == (
        7,
        3,
        "Modify",
    )


def refusals(broker):
    """The gateway errors the broker answers with, as (order id, code, text)."""
    seen = []
    broker.errorEvent += lambda reqId, code, text, contract: seen.append((reqId, code, text))
    return seen


@pytest.mark.parametrize(
    "symbol, price, accepted",
    [
        ("AAPL", 100.003, False),
        ("AAPL", 100.01, True),
        ("SNDL", 0.8512, True),  # a sub-dollar stock ticks in 0.0001
        ("SPX", 4.23, False),  # an index option ticks in 0.10 above 3.00
        ("SPX", 4.2, True),
        ("SPX", 2.97, False),  # and in 0.05 below
        ("SPX", 2.95, True),
    ],
)
async def test_a_price_off_the_tick_is_refused_with_error_110(broker, symbol, price, accepted):
    if symbol == "SPX":
        expiries, strikes, _ = broker.market.chains["SPX"]
        contract = broker.market.option("SPX", expiries[3], "C", strikes[len(strikes) // 2])
    else:
        contract = await qualified(broker, Stock(symbol, "SMART", "USD"))
    errors = refusals(broker)
    trade = broker.placeOrder(contract, LimitOrder("BUY", 1, price))
    await broker.settle()
    if accepted:
        assert errors == [] and trade.orderStatus.status in ("Submitted", "Filled")
        return
    text = "The price does not conform to the minimum price variation for this contract."
    assert errors == [(trade.order.orderId, 110, text)]
    assert trade.orderStatus.status == "Cancelled" and trade.fills == []
    assert (trade.log[-1].errorCode, trade.log[-1].message) == (
        110,
        f"Error 110, reqId {trade.order.orderId}: {text}",
    )


async def test_an_order_beyond_the_available_funds_is_refused_with_error_201(broker):
    spy = await qualified(broker, Stock("SPY", "SMART", "USD"))
    broker.setQuote(spy, bid=600.0, ask=600.01, last=600.0)
    cash = broker.cash
    errors = refusals(broker)
    big = broker.placeOrder(spy, MarketOrder("BUY", 17_000))
    await broker.settle()
    ((orderId, code, text),) = errors
    assert (orderId, code, big.orderStatus.status) == (big.order.orderId, 201, "Cancelled")
    # 17,000 x 600 x 50% initial margin (Regulation T) against 100,000 of funds
    assert text == (
        "Order rejected - reason: the order needs 5,100,000.00 USD of initial margin and the "
        "account has 100,000.00 USD of available funds"
    )
    assert broker.cash == cash and broker.positions() == []
    fits = broker.placeOrder(spy, MarketOrder("BUY", 300))  # 90,000 of margin
    await broker.settle()
    assert fits.orderStatus.status == "Filled" and len(errors) == 1


async def test_an_order_on_an_index_is_refused_with_error_321(broker):
    spx = await qualified(broker, Index("SPX", "CBOE", "USD"))
    expiries, strikes, _ = broker.market.chains["SPX"]
    call = broker.market.option("SPX", expiries[3], "C", strikes[len(strikes) // 2])
    combo = Bag(
        symbol="SPX",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(call.conId, 1, "BUY", "SMART"),
            ComboLeg(spx.conId, 1, "SELL", "SMART"),
        ],
    )
    errors = refusals(broker)
    trades = [broker.placeOrder(c, LimitOrder("BUY", 1, 6100.0)) for c in (spx, combo)]
    await broker.settle()
    text = "Error validating request: SPX is an index (IND); orders are not accepted for this security type"
    assert errors == [(t.order.orderId, 321, text) for t in trades]
    assert [(t.orderStatus.status, t.fills) for t in trades] == [("Cancelled", [])] * 2
    assert broker.positions() == []


async def test_every_stock_has_one_rule_with_a_sub_dollar_band(broker):
    # Records are filed by trading class: every NASDAQ stock shares "NMS", so one rule for all.
    rules = set()
    for symbol in ("AAPL", "SNDL", "MSFT", "SPY"):
        (details,) = await broker.reqContractDetailsAsync(Stock(symbol, "SMART", "USD"))
        rules |= set(details.marketRuleIds.split(","))
    (rule,) = rules
    increments = await broker.reqMarketRuleAsync(int(rule))
    assert [(p.lowEdge, p.increment) for p in increments] == [(0.0, 0.0001), (1.0, 0.01)]


async def test_long_options_are_paid_in_full_and_closing_orders_need_no_funds(broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    call = broker.market.option("SPY", expiries[3], "C", strikes[40])
    broker.setQuote(call, bid=9.9, ask=10.0, last=9.95)
    errors = refusals(broker)
    too_many = broker.placeOrder(call, LimitOrder("BUY", 101, 10.0))  # 101,000 of premium
    await broker.settle()
    assert too_many.orderStatus.status == "Cancelled" and errors[0][1] == 201
    broker.setPosition(call, 50, 1000.0)
    broker.setAccountValue("AvailableFunds", "-5000")  # the account is under water
    adding = broker.placeOrder(call, LimitOrder("BUY", 1, 10.0))
    closing = broker.placeOrder(call, LimitOrder("SELL", 50, 9.9))
    await broker.settle()
    assert [e[1] for e in errors] == [201, 201] and errors[1][0] == adding.order.orderId
    assert closing.orderStatus.status == "Filled" and broker.positions() == []


async def test_a_change_of_another_clients_order_is_refused(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    theirs = broker.addTrade(aapl, LimitOrder("BUY", 5, 10.0, clientId=99))
    errors = refusals(broker)
    assert broker.placeOrder(aapl, Order(**{**theirs.order.__dict__, "lmtPrice": 11.0})) is theirs
    await broker.settle()
    assert theirs.order.lmtPrice == 10.0 and theirs.orderStatus.status == "Submitted"
    ((orderId, code, text),) = errors
    assert (orderId, code) == (theirs.order.orderId, 103) and "belongs to client 99" in text


@pytest.mark.parametrize(
    "status, code",
    [("Filled", 104), ("Cancelled", 103)],
)
async def test_a_change_of_a_finished_order_is_refused_not_placed_anew(broker, status, code):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    done = broker.addTrade(aapl, LimitOrder("BUY", 5, 10.0), status)
    errors = refusals(broker)
    broker.placeOrder(aapl, Order(**{**done.order.__dict__, "lmtPrice": 11.0}))
    await broker.settle()
    assert [e[1] for e in errors] == [code] and broker.trades() == [done]


async def test_a_taken_change_is_acknowledged(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    trade = broker.addTrade(aapl, LimitOrder("BUY", 5, 10.0))
    statuses = []
    trade.statusEvent += lambda t: statuses.append(t.log[-1].message)
    broker.placeOrder(aapl, Order(**{**trade.order.__dict__, "lmtPrice": 10.5}))
    await broker.settle()
    assert statuses == ["Modified"] and trade.order.lmtPrice == 10.5


async def test_orders_put_on_the_books_keep_their_state(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    ask = broker.reqMktData(aapl).ask
    held = broker.addTrade(aapl, LimitOrder("BUY", 10, ask + 5), filled=4)
    inactive = broker.addTrade(aapl, LimitOrder("SELL", 1, 1.0), "Inactive")
    assert (held.orderStatus.filled, held.orderStatus.remaining, held.log[-1].status) == (
        4,
        6,
        "Submitted",
    )
    broker.step(1)  # marketable, but held as set
    assert held.orderStatus.status == "Submitted" and held.fills == []
    assert held in broker.openTrades() and inactive not in broker.openTrades()
    worked = broker.addTrade(aapl, LimitOrder("BUY", 10, ask + 5), work=True)
    broker.step(1)
    assert worked.orderStatus.status == "Filled"


async def test_fills_and_cancels_find_their_order_without_walking_every_order(broker):
    class Walked(dict):
        walks = 0

        def values(self):
            Walked.walks += 1
            return super().values()

    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    ask = broker.reqMktData(aapl).ask
    for _ in range(5):
        broker.addTrade(aapl, LimitOrder("BUY", 1, 1.0))
    bought = broker.placeOrder(aapl, LimitOrder("BUY", 3, ask + 1))
    await broker.settle()
    broker._trades = Walked(broker._trades)
    reports = []
    broker.commissionReportEvent += lambda trade, fill, report: reports.append((trade, fill))
    (fill,) = await broker.reqExecutionsAsync()
    stranger = Order(**{**bought.order.__dict__, "permId": 0})  # equal, but not the order
    assert reports == [(bought, fill)] and broker.cancelOrder(stranger) is None
    assert Walked.walks == 0


async def test_rejected_order_becomes_inactive(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    trade = broker.placeOrder(aapl, MarketOrder("HOLD", 5))
    await broker.settle()
    assert trade.orderStatus.status == "Inactive" and trade.fills == []


async def test_closing_a_position_realizes_profit_net_of_commission(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    broker.setPosition(aapl, 100, 200.0)
    broker.setQuote(aapl, bid=210.0, ask=210.02, last=210.01)
    trade = broker.placeOrder(aapl, MarketOrder("SELL", 100))
    await broker.settle()
    report = trade.fills[0].commissionReport
    assert report.realizedPNL == pytest.approx(100 * 10.0 - report.commission)
    assert broker.positions() == []
    assert float({v.tag: v.value for v in broker.accountValues()}["RealizedPnL"]) == pytest.approx(
        report.realizedPNL
    )


async def test_combo_order_fills_each_leg(broker):
    long_ = await qualified(broker, Option("SPY", "20260116", 590, "C", "SMART"))
    short = await qualified(broker, Option("SPY", "20260116", 600, "C", "SMART"))
    bag = Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(long_.conId, 1, "BUY", "SMART"),
            ComboLeg(short.conId, 1, "SELL", "SMART"),
        ],
    )
    quote = broker.reqMktData(bag)
    assert 0 < quote.bid < quote.ask < 10
    trade = broker.placeOrder(bag, LimitOrder("BUY", 2, quote.ask))
    await broker.settle()
    assert trade.orderStatus.status == "Filled"
    held = {p.contract.conId: p.position for p in broker.positions()}
    assert held == {long_.conId: 2, short.conId: -2}


async def test_pnl_single_follows_the_price(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    broker.setPosition(aapl, 10, 100.0)
    pnl = broker.reqPnLSingle(broker.account, "", aapl.conId)
    broker.setQuote(aapl, bid=150.0, ask=150.0, last=150.0, close=140.0)
    assert (pnl.position, pnl.value, pnl.unrealizedPnL, pnl.dailyPnL) == (10, 1500.0, 500.0, 100.0)


async def test_average_cost_carries_commissions_and_closing_realizes_net(broker):
    expiries, strikes, _ = broker.market.chains["SPY"]
    call = broker.market.option("SPY", expiries[3], "C", strikes[40])
    broker.setQuote(call, bid=1.0, ask=1.0, last=1.0)
    sold = broker.placeOrder(call, MarketOrder("SELL", 1))  # 0.65 commission
    await broker.settle()
    (item,) = broker.portfolio()
    assert (item.position, item.averageCost, item.unrealizedPNL) == (-1, 99.35, -0.65)
    flip = broker.placeOrder(call, MarketOrder("BUY", 3))  # closes 1, opens 2; 1.95 commission
    await broker.settle()
    (item,) = broker.portfolio()
    assert (item.position, item.averageCost) == (2, pytest.approx(100.65))
    assert flip.fills[0].commissionReport.realizedPNL == pytest.approx(-1.30)  # two commissions
    assert sold.fills[0].commissionReport.realizedPNL == 0.0
    assert item.realizedPNL == -1.3 and broker.cash == pytest.approx(100_000 + 100 - 300 - 2.6)


async def test_daily_pnl_counts_todays_fills_from_their_price(broker, clock):
    expiries, strikes, _ = broker.market.chains["SPY"]
    call = broker.market.option("SPY", expiries[3], "C", strikes[40])
    broker.setQuote(call, bid=0.5, ask=0.52, last=0.51, close=1.0)
    pnl = broker.reqPnLSingle(broker.account, "", call.conId)
    total = broker.reqPnL(broker.account)
    broker.placeOrder(call, MarketOrder("BUY", 10))  # at 0.52, 6.50 commission
    await broker.settle()
    # 10 x (0.51 - 0.52) x 100 less the commission, not 10 x (0.51 - 1.00) x 100
    assert (pnl.dailyPnL, total.dailyPnL) == (-16.5, -16.5)
    broker.placeOrder(call, MarketOrder("SELL", 4))  # at 0.50: 4 x -2 realized, 2.60 commission
    await broker.settle()
    assert pnl.dailyPnL == pytest.approx(6 * (0.51 - 0.52) * 100 + 4 * (0.50 - 0.52) * 100 - 9.1)
    clock.advance(24 * 3600)  # the next day counts from the previous close
    broker.setQuote(call, bid=0.5, ask=0.52, last=0.51, close=0.45)
    assert pnl.dailyPnL == pytest.approx(6 * (0.51 - 0.45) * 100)
    held = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    broker.setPosition(held, 10, 1000.0)  # a set holding is held since the previous close
    broker.setQuote(held, bid=150.0, ask=150.0, last=150.0, close=140.0)
    assert broker.reqPnLSingle(broker.account, "", held.conId).dailyPnL == 100.0


@pytest.mark.parametrize(
    "duration, size, rth, count",
    [
        ("1 D", "5 mins", True, 13),
        ("3600 S", "1 min", True, 60),
        ("5 D", "1 day", True, 5),
        ("1 Y", "1 day", True, 250),  # 2025-01-07 to 2026-01-06, a calendar year
    ],
)
async def test_historical_bars_cover_the_sessions(broker, duration, size, rth, count):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    bars = await broker.reqHistoricalDataAsync(aapl, "", duration, size, "TRADES", rth)
    assert len(bars) == count and bars.barSizeSetting == size
    assert [b.date for b in bars] == sorted(b.date for b in bars)
    assert all(b.low <= min(b.open, b.close) and b.high >= max(b.open, b.close) for b in bars)
    assert bars[-1].close == broker.market.underlying("STK", "AAPL").price


@pytest.mark.parametrize(
    "end, last",
    [
        ("20260105 16:00:00 US/Eastern", "2026-01-05 15:55"),
        ("20260105-21:00:00", "2026-01-05 15:55"),
        ("", "2026-01-06 10:30"),
    ],
)
async def test_historical_bars_end_where_asked(broker, end, last):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    bars = await broker.reqHistoricalDataAsync(aapl, end, "1 D", "5 mins", "TRADES", True)
    assert (
        bars[-1].date.strftime("%Y-%m-%d %H:%M") == last
        and bars[0].date.strftime("%H:%M") == "09:30"
    )


@pytest.mark.parametrize(
    "now, before, skipped",
    [
        ("2026-02-17 10:30", "2026-02-13", "2026-02-16"),  # after Presidents' Day
        ("2026-11-30 11:00", "2026-11-27", "2026-11-26"),  # Thanksgiving, then a short Friday
    ],
)
async def test_bars_follow_the_exchange_calendar_and_meet_the_quote(
    broker, clock, now, before, skipped
):
    from datetime import datetime

    from velkor.sim.market import EASTERN

    clock.set(datetime.fromisoformat(now).replace(tzinfo=EASTERN))
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    quote = broker.reqMktData(aapl)
    days = await broker.reqHistoricalDataAsync(aapl, "", "10 D", "1 day", "TRADES", True)
    assert [str(b.date) for b in days][-2:] == [before, now[:10]]
    assert skipped not in [str(b.date) for b in days]
    assert days[-2].close == quote.close
    today = days[-1]
    assert (today.open, today.high, today.low, today.close) == (
        quote.open,
        quote.high,
        quote.low,
        quote.last,
    )
    minutes = await broker.reqHistoricalDataAsync(aapl, "", "2 D", "30 mins", "TRADES", True)
    earlier = [b for b in minutes if str(b.date.date()) == before]
    first = next(b for b in minutes if str(b.date.date()) == now[:10])
    assert earlier[-1].close == quote.close and first.open == quote.open
    assert minutes[-1].close == quote.last
    assert all(quote.low <= b.low and b.high <= quote.high for b in minutes if b.date >= first.date)
    # the day after Thanksgiving closes at 13:00
    assert earlier[-1].date.strftime("%H:%M") == ("12:30" if before == "2026-11-27" else "15:30")


@pytest.mark.parametrize(
    "now, last",
    [
        ("2026-01-06 08:52", "2026-01-05"),  # before the open: the close it moves against
        ("2026-01-06 10:30", "2026-01-05"),  # in the session
        ("2026-01-06 17:30", "2026-01-05"),  # after hours: still the day's move
        ("2026-01-06 03:00", "2026-01-02"),  # before the next day begins (at 4:00)
    ],
)
async def test_a_quote_moves_against_the_close_of_the_last_session_before_its_day(
    broker, clock, now, last
):
    """Before the open a stock trades and an index stands still; what both move against is the
    last session's close (a stock read -1.6% at 8:52 that was -0.2% against the close before)."""
    from datetime import datetime

    from velkor.sim.market import EASTERN

    clock.set(datetime.fromisoformat(now).replace(tzinfo=EASTERN))
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    spx = await qualified(broker, Index("SPX", "CBOE", "USD"))
    stock, index = broker.reqMktData(aapl), broker.reqMktData(spx)
    days = await broker.reqHistoricalDataAsync(aapl, "", "10 D", "1 day", "TRADES", True)
    closes = {str(bar.date): bar.close for bar in days}
    assert stock.close == closes[last]
    if now.endswith("08:52"):
        assert index.close == index.last and stock.last != stock.close


async def test_depth_levels_step_away_from_the_touch(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    t = broker.reqMktDepth(aapl, numRows=8, isSmartDepth=True)
    assert len(t.domBids) == len(t.domAsks) == 8
    assert t.domBids[0].price == t.bid and t.domAsks[0].price == t.ask
    assert [l.price for l in t.domBids] == sorted((l.price for l in t.domBids), reverse=True)
    assert all(l.marketMaker for l in t.domAsks)
    assert broker.cancelMktDepth(aapl, isSmartDepth=True) and not t.domBids


async def test_quote_hooks_win_until_cleared(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    t = broker.reqMktData(aapl)
    broker.setQuote(aapl, bid=1.0, ask=2.0)
    broker.step(60)
    assert (t.bid, t.ask) == (1.0, 2.0)
    broker.clearOverrides()
    assert t.bid != 1.0 and t.bid < t.ask


async def test_a_nan_last_leaves_the_options_on_the_old_price(broker):
    spy = await qualified(broker, Stock("SPY", "SMART", "USD"))
    call = await qualified(broker, Option("SPY", "20260116", 590, "C", "SMART"))
    stock, option = broker.reqMktData(spy), broker.reqMktData(call)
    broker.setQuote(spy, last=600.0)
    broker.setQuote(spy, last=math.nan)
    broker.step(60)
    assert math.isnan(stock.last)
    assert math.isfinite(option.bid) and math.isfinite(option.ask)


async def test_market_data_subscription_ends_with_cancel(broker):
    aapl = await qualified(broker, Stock("AAPL", "SMART", "USD"))
    broker.reqMktData(aapl)
    assert broker.ticker(aapl) is not None
    assert broker.cancelMktData(aapl) is True and broker.ticker(aapl) is None
    assert broker.cancelMktData(aapl) is False
    errors = []
    broker.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    unknown = broker.reqMktData(
        Stock("AAPL", "SMART", "USD")
    )  # not qualified: as a gateway answers
    assert errors == [200] and math.isnan(unknown.bid) and broker.tickers() == []


def test_disconnect_and_reconnect_emit_events(broker):
    seen = []
    broker.disconnectedEvent += lambda: seen.append("down")
    broker.connectedEvent += lambda: seen.append("up")
    assert broker.disconnect() and not broker.isConnected()
    assert broker.disconnect() is None
    broker.connect()
    assert seen == ["down", "up"] and broker.isConnected()


async def test_quotes_keep_the_previous_prices_and_the_quoting_exchanges(broker):
    spy = broker.reqMktData(await qualified(broker, Stock("SPY", "SMART", "USD")))
    assert math.isnan(spy.prevBid) and math.isnan(spy.prevLast)  # nothing before the first value
    before = (spy.bid, spy.ask, spy.last)
    while (spy.bid, spy.ask, spy.last) == before:
        broker.step()
    moved = [
        (now, prev, old)
        for now, prev, old in zip(
            (spy.bid, spy.ask, spy.last), (spy.prevBid, spy.prevAsk, spy.prevLast), before
        )
        if now != old
    ]
    assert moved and all(prev == old for _, prev, old in moved)
    assert spy.bidExchange and set(spy.bidExchange) <= set("PQZKJYVN") and spy.askExchange
    option = broker.reqMktData(
        await qualified(broker, Option("SPY", "20260116", 590, "C", "SMART")), "101,104"
    )
    assert option.histVolatility > 0 and option.bidExchange and option.askExchange
    # what a generic tick brings comes only when asked for: an option's open interest by side
    assert option.callOpenInterest > 0 and math.isnan(option.putOpenInterest)
    assert math.isnan(broker.reqMktData(spy.contract).shortableShares)


async def test_futures_options_weekly_classes_on_the_next_future(sim_host, broker):
    answer = await sim_host.fetchContractExpirations(
        Contract(secType="FUT", symbol="ES", exchange="CME"), ["202601"]
    )
    assert list(answer) == ["20260109", "20260116", "20260123", "20260130"]
    option = broker.market.futuresOption("ES", "20260116", "P", 5900.0)
    march = broker.market.futuresOf("ES")[0]
    assert (option.secType, option.tradingClass, option.multiplier, option.exchange) == (
        "FOP",
        "EW3",
        "50",
        "CME",
    )
    (found,) = await broker.qualifyContractsAsync(
        Contract(
            secType="FOP",
            symbol="ES",
            lastTradeDateOrContractMonth="20260116",
            strike=5900.0,
            right="P",
        )
    )
    assert found.conId == option.conId
    assert broker.market.details(option).underConId == march.contract.conId
    ticker = broker.reqMktData(option)
    assert 0 < ticker.bid < ticker.ask and ticker.modelGreeks.undPrice == march.price
