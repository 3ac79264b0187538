"""The host object: quote table, contracts, account, orders, tasks, storage."""

import asyncio
import math
import os
import subprocess
import sys
from decimal import Decimal

import pytest
from ib_async import Bag, ComboLeg, Contract, LimitOrder, Option, Stock, StopLimitOrder

from velkor.cli import CommandSetMissing, VUZADevovidEdi
from velkor.helpers import CB, Q, lookupKey
from velkor import ordergate


async def test_qualify_keeps_input_order_and_caches_by_id(sim_host, broker):
    spy, bogus, spx = (
        Stock("SPY", "SMART", "USD"),
        Stock("NOSUCH", "SMART", "USD"),
        Contract(secType="IND", symbol="SPX"),
    )
    result = await sim_host.qualify(spy, bogus, spx)
    assert [c.symbol for c in result] == ["SPY", "NOSUCH", "SPX"]
    # one the broker does not know comes back as asked, unqualified, so that it can be named
    assert result[1] is not bogus and result[1] == bogus and result[1].conId == 0
    assert type(result[2]).__name__ == "Index"  # a generic contract comes back as its own kind
    assert sim_host.conIdCache[spy.conId] is result[0]
    again = await sim_host.qualify(Contract(conId=spy.conId))
    assert again == [result[0]]


async def test_qualifying_thousands_of_contracts_holds_the_loop_no_longer_than_a_tenth_of_a_second(
    sim_host, broker
):
    """An expiry's whole chain asked at once (prequalify's lines): the look-ups go out a few at
    a time, each in a turn of the loop of its own, not all of them in one."""
    from support.bounds import loop_hold

    expiries, strikes, _ = broker.market.chains["SPY"]
    asked = [
        Option("SPY", expiry, strike, right, "SMART")
        for expiry in expiries[:6]
        for strike in strikes
        for right in "CP"
    ]
    idle, _ = await loop_hold(asyncio.sleep(0.3))
    held, found = await loop_hold(sim_host.qualify(*asked))
    assert len(asked) > 2_000 and all(c.conId for c in found)
    assert held <= idle + 0.100, f"the loop held {held * 1e3:.0f} ms (idle {idle * 1e3:.1f} ms)"


async def test_the_host_names_stand_for_its_parts_live_objects(sim_host, monkeypatch):
    (aapl,) = await sim_host.addQuotes(["AAPL"])
    # what a command removes through the host is gone from the part that owns it
    del sim_host.quoteState["AAPL"]
    sim_host.accountStatus.pop("NetLiquidation")
    assert "AAPL" not in sim_host.quotes.quoteState
    assert "NetLiquidation" not in sim_host.account.accountStatus
    # a look-up replaced on the host is the one the quote table's own calls make
    asked = []

    async def qualify(*contracts, overwrite=False):
        asked.extend(contracts)
        return [None] * len(contracts)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    assert await sim_host.addQuotes(["MSFT"]) is None
    assert [c.symbol for c in asked] == ["MSFT"] and "MSFT" not in sim_host.quoteState


async def test_new_quotes_take_the_next_rows_and_never_renumber_those_shown(sim_host):
    started = await sim_host.addQuotes(
        ["spy", "/ESH6", "SPY260116C00590000", "NOT-A-SYMBOL!", "ZZZZ", "SPX"]
    )
    assert [c and c.secType for c in started] == ["STK", "FUT", "OPT", None, None, "IND"]
    keys = [key for key, _ in sim_host.quotesPositional]
    assert keys == ["SPY", "/ESH6", "SPY260116C00590000", "SPX"]
    # an index (once sorted first) and a stock added later: the rows shown keep their numbers
    mark = sim_host.rowMark()
    await sim_host.addQuotes(["AAPL", "VIX"])
    assert [key for key, _ in sim_host.quotesPositional][:4] == keys
    # the rows one line adds together are put in order among themselves (type, then key)
    assert sim_host.placeNewRows(mark) == [":4 VIX", ":5 AAPL"]
    # removing a row moves the rows after it up
    del sim_host.quoteState["/ESH6"]
    assert [key for key, _ in sim_host.quotesPositional] == [
        "SPY",
        "SPY260116C00590000",
        "SPX",
        "VIX",
        "AAPL",
    ]
    assert sim_host.contractIdsToQuoteKeysMappings[started[0].conId] == "SPY"
    assert await sim_host.addQuotes(["ZZZZ"]) is None
    # a line that takes the last rows off, adds one, and takes one off and enters it again:
    # only the one added is new, and it takes the row it is named by, after those that stood
    mark = sim_host.rowMark()
    table = sim_host.quoteState
    del table["AAPL"], table["VIX"]
    await sim_host.addQuotes(["MSFT"])
    again = table.pop("SPY")
    table["SPY"] = type(again)(again.ticker, sim_host, "SPY")
    assert sim_host.placeNewRows(mark) == [":3 MSFT"]
    assert sim_host.quoteResolve(":3")[0] == "MSFT"


async def test_a_spread_text_is_one_combination_quote(sim_host, logs):
    legs = "bto 1 SPY260116C00590000 STO 2 SPY260116C00600000"
    [bag] = await sim_host.addQuotes([f'"{legs}"'])
    assert bag.secType == "BAG" and bag.symbol == "SPY"
    assert [
        (leg.action, leg.ratio, sim_host.conIdCache[leg.conId].strike) for leg in bag.comboLegs
    ] == [("BUY", 1, 590.0), ("SELL", 2, 600.0)]
    entry = sim_host.quoteState[f"BAG B1:{bag.comboLegs[0].conId} S2:{bag.comboLegs[1].conId}"]
    assert entry.legs == [(1, None), (2, None)]  # the legs are not quoted on their own
    assert await sim_host.addQuotes(["BUY 1 SPY260116C00590000 SELL 1 SPY991231C00600000"]) is None
    assert logs.messages("ERROR") == [
        "[BUY 1 SPY260116C00590000 SELL 1 SPY991231C00600000] Unknown spread legs: SPY991231C00600000"
    ]
    for text in [
        "BUY 0 SPY260116C00590000",
        "HOLD 1 SPY260116C00590000",
        "BUY 1",
        "BUY 1 NOT-AN-OPTION!",
    ]:
        assert await sim_host.addQuotes([text]) is None
    assert logs.messages("ERROR")[-1] == "[BUY 1 NOT-AN-OPTION!] Not a symbol this terminal knows"


async def test_quote_entry_answers_the_ticker_fields(sim_host, broker, quoted):
    (entry,) = await quoted("SPY260116C00590000")
    assert entry.bid == entry.ticker.bid and entry.modelGreeks.delta > 0
    assert entry.marketPrice() == entry.ticker.marketPrice()
    assert entry.contract.conId in sim_host.conIdCache and entry.levels == {} and entry.age == 0
    data = entry.to_dict()
    assert data["symbol"] == "SPY260116C00590000" and data["delta"] == entry.modelGreeks.delta


async def test_broker_updates_flow_into_the_entries(sim_host, broker, clock, quoted):
    (entry,) = await quoted("AAPL")
    for _ in range(30):
        broker.step(10)
    assert len(entry.history) > 1 and entry.age == 300
    flow = entry.quoteflow.analyze()
    assert flow["duration"] > 0 and set(flow) == {
        "duration",
        "upspeed",
        "uplen",
        "downspeed",
        "downlen",
    }
    assert set(flow["upspeed"]) == set(flow["uplen"])
    assert not entry.ema.logScoreFrame(2).empty and entry.ema[60] is not None


@pytest.mark.parametrize(
    "text, expected",
    [
        (":0", ("SPX", "IND")),
        (":1", ("AAPL", "STK")),
        (":9", (None, None)),
        (":x", (None, None)),
        # a row is typed ASCII digits, read as every typed number is: no other script's digits,
        # no blank, no point
        (":\u0661", (None, None)),
        (": 1", (None, None)),
        (":1.0", (None, None)),
        ("aapl", ("AAPL", "STK")),
        ("MSFT", ("MSFT", None)),
    ],
)
async def test_quote_resolve(sim_host, quoted, text, expected):
    await quoted("SPX", "AAPL")
    key, contract = sim_host.quoteResolve(text)
    assert (key, contract.secType if contract else contract) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        (":0", "AAPL"),
        ("msft", "MSFT"),
        ("/ES", "/ESH6"),
        ("SPXW260107P05900000", "SPXW260107P05900000"),
        ("ZZZZ", None),
    ],
)
async def test_positional_quote_repopulate(sim_host, quoted, text, expected):
    """What resolves stands in the live quote table afterwards, once."""
    await quoted("AAPL")
    key, contract = await sim_host.positionalQuoteRepopulate(text)
    assert key == expected and bool(contract) == (expected is not None)
    assert sorted(sim_host.quoteState) == sorted({"AAPL", *([key] if key else [])})
    if key:
        assert sim_host.quoteState[key].contract == contract
        assert await sim_host.positionalQuoteRepopulate(text) == (key, contract)
        assert len(sim_host.quoteState) == len({"AAPL", key})


async def test_current_quote_and_existence(sim_host, quoted):
    (entry,) = await quoted("AAPL")
    assert sim_host.currentQuote("AAPL") == (entry.bid, entry.ask)
    assert sim_host.currentQuote("MSFT") == (None, None)
    assert sim_host.quoteExists(entry.contract) and not sim_host.quoteExists(
        Stock("MSFT", "SMART", "USD")
    )


async def test_decimals_follow_the_minimum_tick(sim_host):
    sndl, es, spy = await sim_host.qualify(
        Stock("SNDL", "SMART", "USD"),
        Contract(secType="FUT", localSymbol="ESH6", symbol="ES"),
        Stock("SPY", "SMART", "USD"),
    )
    assert (sim_host.decimals(sndl), sim_host.decimals(es), sim_host.decimals(spy)) == (4, 2, 2)
    assert sim_host.multiplier(es) == 50.0 and sim_host.multiplier(spy) == 1.0


async def test_account_state_follows_fills(sim_host, broker, quoted):
    (entry,) = await quoted("AAPL")
    funds = sim_host.accountStatus["AvailableFunds"]
    broker.placeOrder(entry.contract, LimitOrder("BUY", 100, entry.ask))
    await broker.settle()
    assert (
        sim_host.accountStatus["TotalCashValue"] < 100_000
        and sim_host.accountStatus["AvailableFunds"] < funds
    )
    assert sim_host.summary["NetLiquidation"] == sim_host.accountStatus["NetLiquidation"]
    pnl = sim_host.pnlSingle[entry.contract.conId]
    assert pnl.position == 100
    broker.setAccountValue("AvailableFunds", "1234.5")
    assert sim_host.accountStatus["AvailableFunds"] == 1234.5


async def test_order_manager_groups_the_session_fills(sim_host, broker, quoted, logs):
    (entry,) = await quoted("AAPL")
    broker.placeOrder(entry.contract, LimitOrder("BUY", 10, entry.ask))
    await broker.settle()
    groups = sim_host.ordermgr.position_groups()
    group = groups[entry.contract.conId]
    (position,) = group.positions
    assert (group.key, position.qty, position.average_price, position.total_commission) == (
        "AAPL",
        10,
        entry.ask,
        1.0,
    )
    booked = [m for m in logs.messages("INFO") if "(commission 1.00)" in m]
    await sim_host.loadExecutions()  # the gateway sends the fill's commission report again
    assert position.total_commission == 1.0
    assert [m for m in logs.messages("INFO") if "(commission 1.00)" in m] == booked != []
    summary = group.summary(stopPct=0.1, priceFetcher=lambda conId: entry.ask)
    assert summary["cost"] == pytest.approx(10 * entry.ask) and summary["pnl"] == pytest.approx(0)
    assert group.close("LIM") == ["SELL 10 AAPL LIM"]


@pytest.mark.parametrize(
    "pattern, qty, expected",
    [
        ("AAPL", None, [100]),  # the stock alone: a bare symbol never reaches its options
        ("aapl260116p00230000", None, [3]),  # an option by its quote key
        ("*", None, [100, -2, 3]),
        ("A*", 40, [40, 3]),  # wildcards reach further
        ("SPY2*", 5, [-2]),
        ("SPY", None, []),
        ("MSFT", None, []),
    ],
)
async def test_contracts_for_position(sim_host, broker, pattern, qty, expected):
    aapl, call, put = await sim_host.qualify(
        Stock("AAPL", "SMART", "USD"),
        Option("SPY", "20260116", 590, "C", "SMART"),
        Option("AAPL", "20260116", 230, "P", "SMART"),
    )
    broker.setPosition(aapl, 100, 200.0)
    broker.setPosition(call, -2, 500.0)
    broker.setPosition(put, 3, 400.0)
    assert [amount for _, amount, _ in sim_host.contractsForPosition(pattern, qty)] == expected


async def test_safe_modify_gives_a_changed_copy_or_the_same_order(sim_host):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    order = StopLimitOrder("BUY", 10, 100.0, 98.0)
    same = await sim_host.safeModify(aapl, order, lmtPrice=Decimal("100.001"))
    assert same is order  # the same price once on the tick
    changed = await sim_host.safeModify(
        aapl, order, lmtPrice=Decimal("101.5"), stop=Decimal("99"), totalQuantity=Decimal("12")
    )
    assert changed is not order
    assert (changed.lmtPrice, changed.auxPrice, changed.totalQuantity, order.lmtPrice) == (
        101.5,
        99.0,
        12.0,
        100.0,
    )
    with pytest.raises(TypeError):
        await sim_host.safeModify(aapl, order, price=1)


@pytest.mark.parametrize(
    "symbol, typed, limit, trigger",
    [
        ("AAPL", "200.006", 200.0, 200.01),  # a buy's limit rounds down; a trigger to the nearest
        ("AAPL", "200.123", 200.12, 200.12),
        ("SPX260116C05900000", "3.53", 3.5, 3.5),  # an index option ticks in 0.10 above 3.00 ...
        ("SPX260116C05900000", "4.27", 4.2, 4.3),
        ("SPX260116C05900000", "2.97", 2.95, 2.95),  # ... and in 0.05 below
    ],
)
async def test_safe_modify_rounds_prices_to_the_tick_as_order_entry_does(
    sim_host, symbol, typed, limit, trigger
):
    _, contract = await sim_host.positionalQuoteRepopulate(symbol)
    order = StopLimitOrder("BUY", 1, 1.0, 1.0)
    changed = await sim_host.safeModify(
        contract, order, lmtPrice=Decimal(typed), stop=Decimal(typed)
    )
    assert (changed.lmtPrice, changed.auxPrice) == (limit, trigger)
    typed_by_buy = await sim_host.runop("buy", f"{symbol} 1 LMT {typed}")
    assert typed_by_buy["limit"] == limit
    selling = await sim_host.safeModify(
        contract, LimitOrder("SELL", 1, 1.0), lmtPrice=Decimal(typed)
    )
    assert selling.lmtPrice == (await sim_host.runop("buy", f"{symbol} -1 LMT {typed}"))["limit"]
    assert selling.lmtPrice >= float(typed) >= changed.lmtPrice


async def test_safe_modify_refuses_a_price_it_cannot_send(sim_host, logs):
    # refused: said, and answered as no change (the very order back)
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    order = LimitOrder("BUY", 1, 100.0)
    assert await sim_host.safeModify(aapl, order, lmtPrice=Decimal("0.00004")) is order
    assert await sim_host.safeModify(Contract(), order, lmtPrice=Decimal("1")) is order
    said = [m for m in logs.messages("ERROR") if "not sent" in m]
    assert "4e-05 rounds to 0.0" in said[0]
    assert "No tick rules for" in said[1]  # an instrument it cannot price


async def test_closing_price_is_the_midpoint_on_the_instruments_own_ticks(sim_host, broker, quoted):
    # an AAPL option above $3 ticks in 0.05: a long's close sells, so its price rounds up; a
    # short's buys, so down (never the lowest band's step: 10.08)
    expiries, strikes, _ = broker.market.chains["AAPL"]
    call = broker.market.option("AAPL", expiries[3], "C", strikes[len(strikes) // 2])
    (entry,) = await quoted(lookupKey(call))
    broker.setQuote(entry.contract, bid=9.95, ask=10.20)
    await broker.settle()
    assert sim_host.orderPriceForContract(entry.contract, 3) == 10.10
    assert sim_host.orderPriceForContract(entry.contract, -3) == 10.05
    # A quote of neither side nor a last (its market price NaN, which is no price) closes at the
    # mark, on the tick of the trader's side: never at NaN.
    broker.setQuote(entry.contract, bid=math.nan, ask=math.nan, last=math.nan)
    await broker.settle()
    assert sim_host.orders._mid(entry.contract) is None
    assert sim_host.orderPriceForContract(entry.contract, 3, mark=7.01) == 7.05
    assert sim_host.orderPriceForContract(entry.contract, -3, mark=7.01) == 7.0
    (stock,) = await sim_host.qualify(Stock("MSFT", "SMART", "USD"))
    broker.setPosition(stock, 5, 100.0)  # no live quote: the portfolio mark
    await broker.settle()
    assert sim_host.orderPriceForContract(stock, 5) == broker.portfolio()[-1].marketPrice


class _AlwaysQuoted:
    """A ticker class of someone else's that answers the library's two questions its own way."""

    def hasBidAsk(self):
        return True

    def marketPrice(self):
        return 42.0


async def test_a_quote_is_priced_by_the_tickers_own_answers_whatever_its_class(sim_host, quoted):
    # The price of a close is read natively where the ticker's class keeps the library's own
    # tests (its ticker, the host's stand-in for a quote not yet asked for): the same answers the
    # methods give, for each kind of quote; a class that answers otherwise is asked itself.
    from ib_async import Ticker
    from ib_async.objects import IBDefaults

    from velkor.cli.host.lines import StandIn

    (entry,) = await quoted("AAPL")
    standIn = StandIn.ofDefaults(IBDefaults())
    own = type("Own", (_AlwaysQuoted, standIn), {})
    quotes = [  # bid, bid size, ask, ask size, last
        (229.59, 100.0, 229.61, 100.0, 229.0),  # two-sided
        (229.59, 0.0, 229.61, 100.0, 229.0),  # a side of no size
        (-1.0, 100.0, 229.61, 100.0, 229.0),  # the empty price
        (math.nan, math.nan, math.nan, math.nan, 229.0),  # a last alone
        (math.nan, math.nan, math.nan, math.nan, math.nan),  # nothing
    ]
    kept = entry.ticker
    try:
        for kind in (Ticker, standIn, own):
            for bid, bidSize, ask, askSize, last in quotes:
                ticker = kind.__new__(kind) if kind is not Ticker else Ticker(defaults=IBDefaults())
                ticker.contract = entry.contract
                ticker.bid, ticker.bidSize, ticker.ask, ticker.askSize = bid, bidSize, ask, askSize
                ticker.last = last
                entry.ticker = ticker
                if ticker.hasBidAsk() and not math.isnan(bid + ask):  # their midpoint, in decimal
                    expected = float((Decimal(repr(bid)) + Decimal(repr(ask))) / 2)
                else:
                    expected = ticker.marketPrice()
                    expected = None if math.isnan(expected) else expected
                assert sim_host.orders._mid(entry.contract) == expected, (kind.__name__, bid, last)
    finally:
        entry.ticker = kept


async def test_a_combination_without_a_row_is_valued_at_its_own_quote(sim_host, broker):
    # Every combination the broker lists shares one contract id (28812380): one without a row
    # takes the client's quote of it by its legs, never that of another combination.
    expiries, strikes, _ = broker.market.chains["SPY"]
    low, high = (broker.market.option("SPY", expiries[3], "C", strikes[k]) for k in (40, 42))
    broker.setQuote(low, bid=2.9, ask=3.1)
    broker.setQuote(high, bid=0.9, ask=1.1)

    def spread(first, second):
        legs = [
            ComboLeg(conId=leg.conId, ratio=1, action=action, exchange="SMART")
            for leg, action in ((low, first), (high, second))
        ]
        return Bag(symbol="SPY", conId=28812380, exchange="SMART", currency="USD", comboLegs=legs)

    held, reversed = spread("BUY", "SELL"), spread("SELL", "BUY")
    sim_host.ib.reqMktData(reversed)  # quoted at -2.2 / -1.8
    await broker.settle()
    assert sim_host.orders._mid(held) is None
    sim_host.ib.reqMktData(held)
    await broker.settle()
    assert sim_host.orders._mid(held) == pytest.approx(2.0)


async def test_a_spread_is_priced_from_its_legs_signed_midpoints_or_not_at_all(
    sim_host, broker, quoted
):
    expiries, strikes, _ = broker.market.chains["AAPL"]
    call = broker.market.option("AAPL", expiries[3], "C", strikes[len(strikes) // 2])
    (entry,) = await quoted(lookupKey(call))
    broker.setQuote(entry.contract, bid=9.9, ask=10.1)
    broker.setPosition(entry.contract, -1, 100.0)  # a short leg's midpoint counts against
    await broker.settle()
    assert sim_host.orderPriceForSpread([entry.contract], 0) == {"mid": -10.0, "legs": 1, "qty": 0}
    unpriced = Contract(conId=1, secType="OPT", symbol="AAPL")
    assert sim_host.orderPriceForSpread([entry.contract, unpriced], 0) == {"mid": None, "legs": 2}


async def test_scale_in_af_places_one_limit_at_the_far_side(sim_host, broker, quoted):
    (entry,) = await quoted("AAPL")
    request = sim_host.requestlang.parse("AAPL 10 AF")
    assert (request.symbol, request.qty, request.algo, request.config) == ("AAPL", 10.0, "AF", {})
    trade = await sim_host.positionActiveLifecycleDoctrine(entry.contract, request, 1.0, 0.0)
    await broker.settle()
    assert trade.order.lmtPrice == entry.ask and trade.orderStatus.status == "Filled"
    with pytest.raises(ValueError):
        sim_host.requestlang.parse("AAPL lots")


@pytest.mark.parametrize(
    "word, qty, isMoney",
    [
        ("10_000", 10_000, False),
        ("-100.0", -100, False),  # evict's text of a float holding
        ("$10,000", 10_000, True),
        ("-$1_500.50", -1_500.5, True),
    ],
)
def test_order_language_reads_quantities_as_buy_does(sim_host, word, qty, isMoney):
    request = sim_host.requestlang.parse(f"AAPL {word} AF")
    assert (request.qty, request.isMoney) == (qty, isMoney)


@pytest.mark.parametrize(
    "word, why",
    [
        ("1,5", "Not a quantity"),  # never 15
        ("1,,0", "Not a quantity"),
        ("10,000", "Not a quantity"),  # commas group dollars only
        ("$1,0000", "Not a quantity"),
        ("1e3", "Not a quantity"),
        ("nan", "Not a quantity"),
        ("1.5", "whole number"),
    ],
)
def test_order_language_refuses_what_is_not_a_quantity(sim_host, word, why):
    with pytest.raises(ValueError, match=why):
        sim_host.requestlang.parse(f"AAPL {word} AF")


async def test_scale_in_sizes_a_dollar_amount_and_starts_its_own_quote(sim_host, broker):
    # Qualified, not added: the automation must start the quote it needs itself.
    (stock,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    assert not sim_host.quoteExists(stock)
    request = sim_host.requestlang.parse("AAPL $5,000 AF")
    trade = await sim_host.positionActiveLifecycleDoctrine(stock, request, 0.0, 0.0)
    ask = sim_host.currentQuote("AAPL", False)[1]
    assert trade.order.totalQuantity == 5_000 // ask and trade.order.lmtPrice == ask


@pytest.mark.parametrize(
    "text, held, sent",
    [
        ("AAPL 20 MKT", 0, None),  # opens above the largest quantity
        ("AAPL -20 MKT", 0, None),  # a short opened as large
        ("AAPL -20 MKT", 30, 20),  # only reduces a long: never held back
        ("AAPL -40 MKT", 30, None),  # reverses it: held back
        ("AAPL 20", 0, None),  # the scale-in itself
    ],
)
async def test_scale_in_is_held_to_order_entrys_limits(
    sim_host, broker, monkeypatch, text, held, sent
):
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 10)
    _, stock = await sim_host.positionalQuoteRepopulate("AAPL")
    if held:
        broker.setPosition(stock, held, 200.0)
    request = sim_host.requestlang.parse(text)
    if sent is None:  # known before the automation starts: raised, nothing to start
        with pytest.raises(ValueError, match="exceeds the largest quantity of 10"):
            sim_host.positionActiveLifecycleDoctrine(stock, request, 0.25, 0.25)
        assert broker.trades() == []
        return
    trade = await sim_host.positionActiveLifecycleDoctrine(stock, request, 0.25, 0.25)
    assert trade.order.totalQuantity == sent and trade.order.action == "SELL"


async def test_a_refusal_found_by_the_running_automation_is_logged(
    sim_host, broker, monkeypatch, logs
):
    monkeypatch.setattr(ordergate, "BUY_MAX_QUANTITY", 10)
    (stock,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))  # no quote yet
    request = sim_host.requestlang.parse("AAPL $20000 AF")
    assert await sim_host.positionActiveLifecycleDoctrine(stock, request, 0.25, 0.25) is None
    assert broker.trades() == []
    (refused,) = logs.messages("ERROR")
    assert refused.startswith("[AAPL] Scale-in not started: ") and refused.endswith(
        "exceeds the largest quantity of 10 (setting BUY_MAX_QUANTITY)"
    )


async def test_prepared_answers_feed_qask(sim_host):
    sim_host.answers.append({"New Limit Price": "12.5"})
    assert await sim_host.qask(["New Limit Price"]) == {"New Limit Price": "12.5"}


@pytest.mark.parametrize(
    "questions, expected",
    [
        ([CB("Orders to Cancel", choices=[])], {"Orders to Cancel": []}),  # nothing to tick
        ([Q("Current Order", choices=[]), Q("New Quantity")], None),  # nothing to pick
    ],
)
async def test_empty_choices_are_answered_without_a_prompt(
    sim_host, monkeypatch, logs, questions, expected
):
    monkeypatch.setattr("os.isatty", lambda fd: True)
    assert await sim_host.qask(questions) == expected
    assert logs.messages("WARNING") == (
        [] if expected else ["Current Order: nothing to choose from"]
    )


async def test_tasks_run_stop_and_leave_the_registry(sim_host):
    done = asyncio.Event()

    async def once():
        done.set()

    async def forever():
        await asyncio.sleep(3600)

    sim_host.task_create("once", once())
    long = sim_host.task_create("long", forever)
    assert "long" in sim_host.tasks and len(sim_host.tasks) == 2
    await done.wait()
    await asyncio.sleep(0)
    assert [t.name for t in sim_host.tasks] == ["long"]
    assert sim_host.task_stop_id(long.id) is True
    await asyncio.wait([long.task])
    await asyncio.sleep(0)
    assert len(sim_host.tasks) == 0 and sim_host.task_stop_id(long.id) is False


async def test_scheduler_cancels_by_name(sim_host):
    async def later():
        await asyncio.sleep(3600)

    sim_host.scheduler.create("event", later(), meta="quote SPY")
    cancelled = sim_host.scheduler.cancel("event")
    assert [t.meta for t in cancelled] == ["quote SPY"]
    await asyncio.wait([t.task for t in cancelled])
    await asyncio.sleep(0)
    assert len(sim_host.scheduler) == 0 and sim_host.scheduler.cancel("event") == set()


def test_cache_persists_pair_keys_in_the_data_directory(sim_host, clock, data_dir):
    sim_host.cache.set(("quotes", "tech"), ["AAPL", "MSFT"])
    sim_host.cache.set(("colors", "client-1"), {"toolbar": "dark"}, expire=3600)
    sim_host.close()
    again = VUZADevovidEdi.simulated(7, clock, dataDir=data_dir)
    try:
        assert again.cache.get(("quotes", "tech")) == ["AAPL", "MSFT"]
        assert sorted(again.cache) == [("colors", "client-1"), ("quotes", "tech")]
        assert again.cache.get(("quotes", "none"), "dflt") == "dflt"
        again.cache.delete(("quotes", "tech"))
        assert ("quotes", "tech") not in again.cache
    finally:
        again.close()
    assert (data_dir / "cache").is_dir()


def cut_in_half(db):
    db.write_bytes(db.read_bytes()[: db.stat().st_size // 2])


def garbage(db):
    db.write_bytes(b"not a database " * 64)


def a_directory(db):
    db.unlink()
    db.mkdir()


@pytest.mark.parametrize("spoil", [cut_in_half, garbage, a_directory])
def test_a_spoiled_cache_is_named_and_left_alone_and_other_commands_run(
    run_terminal, sim_host, data_dir, spoil
):
    for n in range(500):
        sim_host.cache.set(("quotes", f"group{n}"), ["AAPL"] * 20)
    sim_host.close()
    db = data_dir / "cache" / "cache.db"
    spoil(db)
    before = sorted(
        (p.name, p.is_dir(), p.is_file() and p.read_bytes()) for p in db.parent.iterdir()
    )
    done = run_terminal("math (+ 1 1)", "ambrell", readable=True)
    said = done.stderr.count(f"The cache {db} cannot be opened")
    assert said == 1, done.stderr
    assert "Move it aside" in done.stderr and "nothing was moved or deleted" in done.stderr
    out = done.stdout.splitlines()
    assert out[1] == "result   2"  # a command that needs no cache runs
    assert out[-1].startswith(f"error: ambrell failed: The cache {db} cannot be opened (")
    after = sorted(
        (p.name, p.is_dir(), p.is_file() and p.read_bytes()) for p in db.parent.iterdir()
    )
    assert after == before


@pytest.mark.parametrize(
    "key, value, stored",
    [
        ("hide", "5", 5),
        ("hide", "0.25", 0.25),
        ("hide", "10_000", 10_000),
        ("hide", "TRUE", True),
        ("hide", "dark", "dark"),
        # no number by the host's reader: kept as the text typed
        ("hide", "1e400", "1e400"),
        ("hide", "nan", "nan"),
        ("hide", "\u0665", "\u0665"),
        ("dte", "-2", -2),
        ("dte", "1_000", 1000),
        ("roundto", "5", 5),
    ],
)
def test_settings_store_converted_values(sim_host, key, value, stored):
    sim_host.updateGlobalStateVariable(key, value)
    assert sim_host.localvars[key] == stored and type(sim_host.localvars[key]) is type(stored)
    sim_host.updateGlobalStateVariable(key, None)  # a read changes nothing
    assert sim_host.localvars[key] == stored
    sim_host.updateGlobalStateVariable(key, "")
    assert key not in sim_host.localvars


@pytest.mark.parametrize(
    "key, value, reason",
    [
        ("dte", "1e400", "a whole number of days"),
        ("dte", "nan", "a whole number of days"),
        ("dte", "inf", "a whole number of days"),
        ("dte", "abc", "a whole number of days"),
        ("dte", "\u0661", "a whole number of days"),  # an Arabic-Indic digit one
        ("dte", "2.5", "a whole number of days"),
        ("dte", "true", "a whole number of days"),
        # whole, but no date lies that many days away: straddle failed "out of range"
        ("dte", "1000000000", "a whole number of days"),
        ("dte", "-800000", "a whole number of days"),
        ("roundto", "0", "a whole price increment above 0"),
        ("roundto", "-5", "a whole price increment above 0"),
        ("roundto", "0.25", "a whole price increment above 0"),
    ],
)
def test_a_setting_refuses_a_value_it_cannot_hold(sim_host, key, value, reason):
    sim_host.updateGlobalStateVariable(key, "1")
    with pytest.raises(ValueError) as refused:
        sim_host.updateGlobalStateVariable(key, value)
    assert str(refused.value).startswith(f"{key} takes {reason}") and repr(value) in str(
        refused.value
    )
    assert sim_host.localvars[key] == 1  # the old value stays


async def test_a_refused_setting_is_said_and_straddle_then_runs(sim_host, quoted):
    """`set dte 1e400` was kept as infinity, and `straddle AAPL 0` then ended in a conversion
    error of the interpreter."""
    with pytest.raises(ValueError, match="dte takes a whole number of days"):
        await sim_host.runop("set", "dte 1e400")
    assert "dte" not in sim_host.localvars
    answer = await sim_host.runop("straddle", "AAPL 0")
    assert "error" not in answer and answer["added"], answer


async def test_row_references_in_text_become_quote_keys(sim_host, quoted):
    await quoted("SPX", "AAPL")
    assert (
        sim_host.scanStringReplacePositionsWithSymbols("if :1 > 200: buy :0 1 at 10:30 :7")
        == "if AAPL > 200: buy SPX 1 at 10:30 :7"
    )


def test_predicate_store_keeps_texts_by_id(sim_host):
    store = sim_host.crandivRuntime
    pid = store.parse("AAPL price > 200: say hello")
    store.activate(pid, once=True)
    predicates, active = store.report()
    assert predicates[pid]["symbol"] == "AAPL" and active == {pid}
    assert store.remove(pid)["command"] == "say hello" and store[pid] is None
    with pytest.raises(ValueError):
        store.parse("no colon here")
    with pytest.raises(KeyError):
        store.remove(pid)


def test_paper_log_reports_average_cost_profit(sim_host):
    entry = sim_host.paperLog["AAPL"]
    entry.log(10, 100.0)
    entry.log(10, 110.0)
    entry.log(-15, 120.0)
    report = entry.report(125.0)
    assert report["position"] == 5 and report["averagePrice"] == pytest.approx(105.0)
    assert report["realized"] == pytest.approx(225.0) and report["unrealized"] == pytest.approx(
        100.0
    )
    assert sim_host.paperLog["NEW"].report(None)["position"] == 0


async def test_paper_profits_count_the_multiplier_of_the_entry_own_symbol(sim_host, broker):
    option = "SPY260320C00585000"
    _, contract = await sim_host.positionalQuoteRepopulate(option)
    entry = sim_host.paperLog[option]
    entry.log(1, 2.00)
    entry.log(-1, 4.06)
    report = entry.report(4.0)
    assert (report["multiplier"], report["realized"]) == (100.0, pytest.approx(206.0))
    assert sim_host.paperLog["AAPL"].multiplier == 1.0


def test_a_paper_trade_before_its_quote_counts_priced_at_the_first_mark(sim_host):
    entry = sim_host.paperLog["AAPL"]
    entry.log(2, None)  # no quote yet
    before = entry.report(None)
    assert (before["position"], before["unpriced"], before["averagePrice"]) == (2, 1, None)
    entry.log(-2, 101.0)
    after = entry.report(100.0)  # the first mark prices the early trade
    assert after["position"] == 0 and "unpriced" not in after
    assert after["realized"] == pytest.approx(2 * (101.0 - 100.0))


def test_clock_reads_and_calendar_figures(sim_host, clock):
    assert sim_host.now.tz_id == "US/Eastern" and sim_host.now.hour == 10
    assert (sim_host.dim, sim_host.diy) == (31, 365)
    assert (
        sim_host.tradingDays(3)[0].isoformat() == "2026-01-06"
        and len(sim_host.tradingDays(40)) == 40
        and "2026-01-19" not in [d.isoformat() for d in sim_host.tradingDays(40)]  # a holiday
    )


async def test_a_commands_trading_days_work_out_a_new_year_of_the_calendar_off_the_loop(
    sim_host, monkeypatch
):
    import threading

    from velkor import sessions

    builders = []
    build = sessions._buildYear
    monkeypatch.setattr(sessions, "_YEARS", {})
    monkeypatch.setattr(
        sessions, "_buildYear", lambda year: builders.append(threading.get_ident()) or build(year)
    )
    days = await sim_host.tradingDaysAsync(40)
    assert builders and threading.get_ident() not in builders
    assert days == sim_host.tradingDays(40) == await sim_host.tradingDaysAsync(40)
    assert len(builders) == 1  # once built, the year is read where it is asked for


async def test_schedules_keep_their_order_while_the_market_clock_stands_still(sim_host):
    """The frozen clock gives every task the same moment; the scheduler's reading still moves."""
    import asyncio

    first, second = sim_host.scheduleNow(), sim_host.scheduleNow()
    assert first < second and (second - first).total_seconds() < 1e-3
    assert first.replace(microsecond=0) == sim_host.clockNow()

    async def idle():
        await asyncio.sleep(3600)

    names = [f"t{n}" for n in range(6)]
    for name in names:
        sim_host.tasks.create(name, idle())
    assert [t.name for t in sim_host.tasks] == names
    assert all(t.created.year == 2026 and t.created.month == 1 for t in sim_host.tasks)


def test_offline_host_reports_no_connection(offline_sim_host):
    assert offline_sim_host.connected is False
    offline_sim_host._broker.connect()
    assert (
        offline_sim_host.connected and offline_sim_host.accountStatus["NetLiquidation"] == 100_000
    )


def test_missing_command_set_is_a_clear_error(sim_host, monkeypatch):
    monkeypatch.setitem(sys.modules, "velkor.cmds.ralvonet", None)
    with pytest.raises(CommandSetMissing, match="command set is not available"):
        _ = sim_host.dispatch


@pytest.mark.parametrize(
    "missing, use",
    [
        ("velkor.helpers", "import velkor.cli"),
        ("velkor.gateway.streamer", "from velkor.cli.gateway import GatewayEndpoint"),
        ("halvix.frame", "from velkor.cli.__main__ import setupLogging; setupLogging()"),
        ("halvix.orbelline", "from velkor.cli.__main__ import runTerminal; runTerminal([])"),
    ],
)
def test_a_partial_build_fails_where_the_missing_module_is_needed(missing, use, tmp_path):
    """The terminal has no stand-ins for the modules the build makes: one that is missing is an
    import error naming it, never a terminal that runs on without it."""
    program = f"import sys; sys.modules[{missing!r}] = None; {use}"
    ran = subprocess.run(
        [sys.executable, "-c", program],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "VELKOR_DATA_DIR": str(tmp_path)},
    )
    assert ran.returncode != 0
    assert f"ModuleNotFoundError: import of {missing} halted" in ran.stderr


async def test_quote_entries_feed_live_indicators_and_link_combinations(sim_host, broker, quoted):
    from ib_async import Bag, ComboLeg

    (spy,) = await quoted("SPY")
    assert spy.rsis[14].current == 50.0 and spy.atrs[20].current == 0
    for _ in range(30):
        broker.step()
    assert spy.rsis[14].current != 50.0 and spy.atrs[20].current > 0
    assert spy.ema[0] == spy.ema.current  # span 0: the latest value
    nine = spy.nines[9]
    assert nine.buy_count + nine.sell_count > 0
    assert list(nine.current) == ["buy_count", "sell_count", "buy_signal", "sell_signal"]

    call, other = await quoted("SPY260116C00590000", "SPY260116C00600000")
    bag = Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[
            ComboLeg(call.contract.conId, 1, "BUY", "SMART"),
            ComboLeg(call.contract.conId + 10**9, 2, "SELL", "SMART"),
        ],
    )
    combo = sim_host.addQuoteFromContract(bag)
    assert combo.legs == [(1, call), (2, None)] and call.bags == {combo} and not other.bags


async def test_combination_links_follow_its_legs_in_and_out_of_the_table(sim_host, quoted):
    from ib_async import Bag, ComboLeg

    first, second = await quoted("SPY260116C00590000", "SPY260116C00600000")
    ids = first.contract.conId, second.contract.conId
    await sim_host.runop("rm", "SPY260116C00590000 SPY260116C00600000")
    assert not sim_host.quoteState
    combo = sim_host.addQuoteFromContract(
        Bag(
            symbol="SPY",
            exchange="SMART",
            currency="USD",
            comboLegs=[ComboLeg(ids[0], 1, "BUY", "SMART"), ComboLeg(ids[1], 1, "SELL", "SMART")],
        )
    )
    assert combo.legs == [(1, None), (1, None)]
    # Each leg quoted after the combination is linked as it arrives.
    (late,) = await quoted("SPY260116C00600000")
    assert combo.legs == [(1, None), (1, late)] and late.bags == {combo}
    (early,) = await quoted("SPY260116C00590000")
    assert combo.legs == [(1, early), (1, late)] and early.bags == {combo}
    # A leg taken out is unlinked; ticks reach the entries still in the table only.
    await sim_host.runop("rm", "SPY260116C00600000")
    assert combo.legs == [(1, early), (1, None)]
    seen = []
    early.processTicker = lambda ticker: seen.append(ticker)
    late.processTicker = lambda ticker: seen.append("removed")
    sim_host.quotes.onTickers({early.ticker, late.ticker})
    assert seen == [early.ticker]


async def test_the_quote_tables_links_follow_what_left_and_came_by_any_means(sim_host, quoted):
    """The table's reconciliation costs only what changed: after entries leave (a leg, a whole
    combination), one is replaced under its own key and one is put in by hand, every index
    reads as the table itself says."""
    from ib_async import Bag, ComboLeg

    calls = await quoted(*(f"SPY260116C00{strike}000" for strike in (580, 585, 590, 595)))
    ids = [entry.contract.conId for entry in calls]

    def combo(a, b):
        legs = [ComboLeg(ids[a], 1, "BUY", "SMART"), ComboLeg(ids[b], 1, "SELL", "SMART")]
        return sim_host.addQuoteFromContract(
            Bag(symbol="SPY", exchange="SMART", currency="USD", comboLegs=legs)
        )

    kept, dropped = combo(0, 1), combo(2, 3)
    table = sim_host.quoteState
    del table[calls[1].name]  # a leg of the kept combination
    del table[dropped.name]  # a whole combination
    again = type(calls[2])(calls[2].ticker, sim_host, calls[2].name)
    table[calls[2].name] = again  # replaced under its own key
    (aapl,) = await quoted("AAPL")
    moved = table.pop(aapl.name)
    table["AAPL-BY-HAND"] = moved  # came without the table's knowing
    sim_host.complyITickersSharedState()

    quotes = sim_host.quotes
    assert sim_host.contractIdsToQuoteKeysMappings == {
        e.contract.conId: k for k, e in table.items() if e.contract.conId
    }
    assert quotes._tickerEntries == {id(e.ticker): e for e in table.values()}
    assert quotes._combinations == {kept}
    assert kept.legs == [(1, calls[0]), (1, None)]
    assert {e.name for e in table.values() if e.bags} == {calls[0].name}
    assert calls[0].bags == {kept} and not again.bags and not calls[3].bags


async def test_a_typed_line_is_not_held_by_a_market_step_of_10000_quotes(sim_host, monkeypatch):
    """A step that moves every quote of a large table is digested in slices: a line typed as it
    arrives is answered meanwhile, having waited for a slice of the loop's work, and each quote
    of the step is digested once, at its latest (before, the whole step was digested in one turn
    of the loop and the line waited for all of it: 0.2 s of work). The line's wait is counted in
    the loop thread's CPU time beside the work of the whole digestion in the same run (healthy: a
    fifteenth to a thirtieth of it), not against a figure of its own: a loaded machine slows the
    work of both alike."""
    import gc
    import time
    from collections import Counter

    from ib_async import Ticker

    from support.bounds import until

    monkeypatch.setattr(sim_host.ib, "reqMktData", lambda contract, *_: Ticker(contract=contract))
    count = 10_000
    for n in range(count):
        strike, right = 100 + n // 2 * 0.5, "CP"[n % 2]
        option = Option("SPY", "20260116", strike, right, "SMART", conId=1_000_000 + n)
        sim_host.addQuoteFromContract(option)
    batch = []
    for n, entry in enumerate(sim_host.quoteState.values()):  # every quote moves and trades
        ticker = entry.ticker
        ticker.bid, ticker.ask, ticker.last, ticker.lastSize = 1.0 + n, 1.1 + n, 1.05 + n, 1.0
        batch.append(ticker)
    await sim_host.runop("math", "1")  # the command set is loaded before the step
    digested = []
    sim_host.announcements.entryUpdated += lambda entry: digested.append(entry.name)

    # The collector is held off while the steps are digested: a pass over a heap of ten thousand
    # tickers landing in the line's wait measured the collector, not the slices.
    gc.collect()
    gc.disable()
    try:
        line = asyncio.ensure_future(sim_host.runop("math", "1"))  # typed as the step arrives
        start, worked = time.perf_counter(), time.thread_time()
        sim_host.quotes.onTickers(batch)
        answer = await line
        waited, held = time.perf_counter() - start, time.thread_time() - worked
        before = len(digested)
        assert answer and "error" not in answer
        assert before < count, (before, held, waited)

        sim_host.quotes.onTickers(batch)  # the next step, while this one's quotes wait their turn
        await until(lambda: len(digested) == count + before)
        whole = time.thread_time() - worked  # both steps' digestion, the line's wait in it
    finally:
        gc.enable()
    # Waiting for the whole step, the line's wait was as long as the step's work, more than half
    # of both steps'.
    assert held < whole / 4, (held, whole, before, waited)
    await asyncio.sleep(0.05)
    assert len(digested) == count + before  # a quote still waiting was not queued twice
    assert set(Counter(digested).values()) <= {1, 2} and set(digested) == set(sim_host.quoteState)
    assert all(
        entry.current == entry.ticker.marketPrice() for entry in sim_host.quoteState.values()
    )


@pytest.mark.parametrize(
    "prices, buy, sell, signal",
    [
        ([10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0.5, 0.4, 0.3], 9, 0, (True, False)),
        (
            [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14],
            0,
            10,
            (False, False),
        ),  # the signal marks the ninth only
        ([1, 2, 3, 4, 5, 1, 9], 0, 1, (False, False)),
    ],
)
def test_nine_turn_counts_against_the_oldest_close_kept(prices, buy, sell, signal):
    from velkor.frisolet import NineTurn

    nine = NineTurn()
    for price in prices:
        answer = nine.update(price)
    assert (nine.buy_count, nine.sell_count, answer) == (buy, sell, signal)


def test_rsi_and_atr_over_trade_prices():
    from velkor.frisolet import ATRLive, RSILive

    rsi, atr = RSILive(14), ATRLive(20, 3)
    rsi.update(10.0)
    assert rsi.current == 50.0  # one price is no move yet
    for price in (11.0, 12.0, 13.0):
        rsi.update(price)
        atr.update(price)
    # the first price is a bar of no range; the third pseudo-bar (11 to 13) is averaged over 3 bars
    assert rsi.current == 100.0 and atr.current == 4 / 3 and list(atr.buffer) == [11.0, 12.0, 13.0]
    rsi.update(12.0)
    assert 0 < rsi.current < 100


@pytest.mark.parametrize(
    "text", ["spy 260116c00590000", "SPY  260116C00590000", "SPY 260116C00590000-SPY"]
)
async def test_an_option_typed_with_blanks_finds_its_quote(sim_host, quoted, text):
    """The product's own reading of an option symbol finds the key the table files it under."""
    await quoted("SPY260116C00590000")
    key, contract = sim_host.quoteResolve(text)
    assert key == "SPY260116C00590000" and contract.secType == "OPT"


@pytest.mark.parametrize(
    "held, value, repeated",
    [
        (None, 1.0, False),  # nothing held yet
        (1.0, 1.0, True),
        (1.0, 2.0, False),
        (math.nan, math.nan, True),  # still not arrived
        (math.nan, 1.0, False),
        ((1.0, math.nan, None), (1.0, math.nan, None), True),
        ((1.0, math.nan), (1.0, 2.0), False),
        ((1.0,), (1.0, 2.0), False),
    ],
)
def test_a_repeated_value_is_no_change(held, value, repeated):
    from velkor.cli.host.announcements import repeats

    assert repeats(held, value) is repeated


async def test_order_event_times_of_the_in_process_broker_read_in_new_york(
    sim_host, broker, quoted
):
    from velkor.sessions import EASTERN

    (aapl,) = await quoted("AAPL")
    await sim_host.ib.ready(aapl.contract)
    trade = sim_host.ib.placeOrder(aapl.contract, LimitOrder("BUY", 1, aapl.bid - 1))
    await broker.settle()
    assert len(trade.log) >= 2
    assert all(e.time.tzinfo is EASTERN and e.time == sim_host.clockNow() for e in trade.log)


@pytest.mark.parametrize(
    "text",
    [
        "7",
        "007",
        "0",
        "1,000",
        "1_0",
        "+1",
        "-0",
        " 1",
        "１",
        "٣",
        "1.0",
        "1e3",
        "",
        "9" * 5000,
        "0" * 5000 + "5",
        str(2**63 - 1),
        str(2**63),
    ],
)
def test_a_row_number_reads_as_a_typed_count(text):
    """A row (or a contract id) is what a typed count reads, told without the count's refusal:
    however many digits are typed, an answer, never an error."""
    from velkor.cli.host.quote_table import rowNumber
    from velkor.helpers import typedNumber

    try:
        count = int(typedNumber(text, count=True))
    except ValueError:
        count = None
    assert rowNumber(text) == count
