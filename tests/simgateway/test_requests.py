"""Requests a script makes of the simulated gateway through a bare `ib_async.IB`, answered or
refused as a gateway does: qualification by currency and exchange, futures options' parameters,
execution filters and whose executions a client is shown, the market-data line limit, duplicate
ticker ids, snapshots with generic ticks, depth on an index, the real-time volume tick, and the
requests it does not serve."""

import asyncio
import sys
from datetime import timedelta

import pytest
from ib_async import (
    IB,
    Contract,
    ExecutionFilter,
    Future,
    FuturesOption,
    Index,
    LimitOrder,
    MarketOrder,
    Option,
    ScannerSubscription,
    Stock,
)

from velkor.sim.gateway import session as gateway_session

from support.bounds import until
from support.simgateway import WAIT, gateway_process, settle


def recorder(ib):
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append((reqId, code, text))
    return errors


@pytest.mark.parametrize(
    "contract, found",
    [
        (Stock("AAPL", "SMART", "USD"), True),
        (Stock("AAPL", "NASDAQ", "USD"), True),
        (Stock("AAPL", "SMART", "EUR"), False),
        (Stock("AAPL", "LSE", "USD"), False),
        (Future("ES", "20260320", "CME", currency="USD"), True),
        (Future("ES", "20260320", "NYMEX"), False),
        (Index("SPX", "CBOE", "USD"), True),
        (Index("SPX", "CBOE", "GBP"), False),
    ],
)
async def test_qualification_honours_currency_and_exchange(sim_gateway, connect, contract, found):
    ib = await connect()
    errors = recorder(ib)
    (answer,) = await asyncio.wait_for(ib.qualifyContractsAsync(contract), WAIT)
    assert (answer is not None and answer.conId > 0) == found
    assert found or [code for _, code, _ in errors] == [200]


async def test_a_futures_option_chain_comes_by_its_future(sim_gateway, connect):
    ib = await connect()
    (front,) = await ib.qualifyContractsAsync(Future("ES", "20260320", "CME"))
    chains = await asyncio.wait_for(
        ib.reqSecDefOptParamsAsync("ES", "CME", "FUT", front.conId), WAIT
    )
    # (the client library reads the underlying's conId as text)
    assert chains and {int(c.underlyingConId) for c in chains} == {front.conId}
    assert {c.exchange for c in chains} == {"CME"} and {c.multiplier for c in chains} == {"50"}
    listed = await ib.reqContractDetailsAsync(FuturesOption("ES", exchange="CME"))
    on_front = {
        (d.contract.tradingClass, d.contract.lastTradeDateOrContractMonth, d.contract.strike)
        for d in listed
        if d.underConId == front.conId
    }
    offered = {(c.tradingClass, e, k) for c in chains for e in c.expirations for k in c.strikes}
    assert on_front and on_front <= offered
    assert await ib.reqSecDefOptParamsAsync("ES", "NYMEX", "FUT", front.conId) == []


async def test_executions_follow_their_filter(sim_gateway, connect):
    ib = await connect()
    model = sim_gateway.model
    aapl, msft = await ib.qualifyContractsAsync(
        Stock("AAPL", "SMART", "USD"), Stock("MSFT", "SMART", "USD")
    )
    ib.placeOrder(aapl, MarketOrder("BUY", 10))
    await settle(sim_gateway, ib)
    model.clock.advance(600)
    ib.placeOrder(aapl, MarketOrder("SELL", 4))
    ib.placeOrder(msft, MarketOrder("BUY", 3))
    await settle(sim_gateway, ib)
    later = (model.clock.now() - timedelta(minutes=5)).strftime("%Y%m%d %H:%M:%S")

    async def fills(**terms):
        found = await asyncio.wait_for(ib.reqExecutionsAsync(ExecutionFilter(**terms)), WAIT)
        return sorted((f.contract.symbol, f.execution.side, f.execution.shares) for f in found)

    everything = [("AAPL", "BOT", 10), ("AAPL", "SLD", 4), ("MSFT", "BOT", 3)]
    assert await fills() == everything
    assert await fills(side="BUY") == [("AAPL", "BOT", 10), ("MSFT", "BOT", 3)]
    assert await fills(side="SELL", symbol="AAPL") == [("AAPL", "SLD", 4)]
    assert await fills(time=later) == [("AAPL", "SLD", 4), ("MSFT", "BOT", 3)]
    assert await fills(time=f"{later} US/Eastern", side="BUY") == [("MSFT", "BOT", 3)]
    assert await fills(acctCode="DU1234567") == everything
    assert await fills(acctCode="DU7654321") == []


async def test_a_client_is_shown_its_own_executions_and_the_master_client_everyones(
    sim_gateway, connect
):
    """A client is shown the executions of its own orders alone, whatever client its filter
    names; the master client (a gateway's setting) every client's, by its filter's client id."""
    one, two, three = await connect(1), await connect(2), await connect(3)
    (aapl,) = await one.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    one.placeOrder(aapl, MarketOrder("BUY", 10))
    two.placeOrder(aapl, MarketOrder("BUY", 3))
    await settle(sim_gateway, one, two)

    async def shown(ib, clientId=0):
        found = await asyncio.wait_for(ib.reqExecutionsAsync(ExecutionFilter(clientId)), WAIT)
        return sorted((f.execution.clientId, f.execution.shares) for f in found)

    assert (await shown(one), await shown(two)) == ([(1, 10)], [(2, 3)])
    assert (await shown(one, 2), await shown(three)) == ([], [])
    sim_gateway.masterClientId = 3
    assert (await shown(three), await shown(three, 2)) == ([(1, 10), (2, 3)], [(2, 3)])
    # and it is sent the others' executions as they happen (the client library keeps them
    # among its fills), as a master client is; another client is not
    one.placeOrder(aapl, MarketOrder("SELL", 10))
    two.placeOrder(aapl, MarketOrder("SELL", 3))
    await settle(sim_gateway, one, two, three)

    def sold(ib):
        return sorted(
            (f.execution.clientId, f.execution.shares)
            for f in ib.fills()
            if f.execution.side == "SLD"
        )

    assert (sold(three), sold(one), sold(two)) == ([(1, 10), (2, 3)], [(1, 10)], [(2, 3)])


@pytest.mark.parametrize(
    "ask",
    [
        lambda ib, reqId, c: ib.client.reqHistoricalData(
            reqId, c, "", "1 D", "1 hour", "TRADES", 1, 1, False, []
        ),
        lambda ib, reqId, c: ib.client.reqContractDetails(reqId, c),
        lambda ib, reqId, c: ib.client.reqMktDepth(reqId, c, 5, False, []),
        lambda ib, reqId, c: ib.client.reqPnL(reqId, "DU1234567", ""),
        lambda ib, reqId, c: ib.client.reqPnLSingle(reqId, "DU1234567", "", c.conId),
    ],
    ids=["history", "contract details", "depth", "P&L", "P&L single"],
)
async def test_an_id_live_for_one_request_is_refused_for_another(sim_gateway, connect, ask):
    """A history, contract details, depth or a P&L asked under the id of a live quote line is
    refused under that id (one id names one thing), the quote line streaming on; so is a
    request under an id no gateway takes (negative, or past 32 bits)."""
    ib = await connect()
    errors = recorder(ib)
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    ticker = ib.reqMktData(aapl)
    await settle(sim_gateway, ib)
    live = ib.wrapper.ticker2ReqId["mktData"][ticker]
    for reqId, code in ((live, 322), (-5, 321), (2**31 + 7, 321)):
        errors.clear()
        ask(ib, reqId, aapl)
        await settle(sim_gateway, ib)
        assert [(r, c) for r, c, _ in errors] == [(reqId, code)], errors
        assert ("Duplicate ticker id" in errors[0][2]) == (reqId == live)
    assert sim_gateway.model.ticker(aapl) is not None and ticker.last > 0


async def test_past_the_message_rate_messages_are_refused_and_a_client_that_keeps_on_goes(
    sim_gateway, connect, monkeypatch
):
    """With the client library's pacing off, a burst of 300 requests: the first burst's worth
    is answered, the rest refused with error 100 (not served), and a client that keeps on past
    MAX_REFUSED_MESSAGES refused is disconnected; a paced client beside it is served on."""
    monkeypatch.setattr(gateway_session, "MAX_MESSAGES_PER_SECOND", 50)
    monkeypatch.setattr(gateway_session, "MESSAGE_BURST", 100)
    monkeypatch.setattr(gateway_session, "MAX_REFUSED_MESSAGES", 100)
    fast, paced = await connect(1), await connect(2)
    errors = recorder(fast)
    fast.client.MaxRequests = 0
    (aapl,) = await paced.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    for reqId in range(1000, 1150):
        fast.client.reqContractDetails(reqId, aapl)
    await until(lambda: any(code == 100 for _, code, _ in errors))
    refused = {r for r, code, _ in errors if code == 100}
    assert refused and min(refused) > 1000 + 50  # a burst's worth was taken
    assert "Max rate of messages per second has been exceeded" in errors[-1][2]
    for reqId in range(2000, 2300):  # it keeps on
        fast.client.reqContractDetails(reqId, aapl)
    await until(lambda: not fast.isConnected())
    assert await asyncio.wait_for(paced.reqCurrentTimeAsync(), WAIT)


async def test_a_client_sent_away_for_its_rate_reads_the_refusals_first():
    """2,000 requests written at once to a gateway in a process of its own: the client reads
    the error 100 refusals before the connection ends (a socket closed with the client's
    messages unread in it is reset, and the reset threw those answers away)."""
    with gateway_process(sys.executable) as address:
        host, port = address.split(":")
        ib = IB()
        await ib.connectAsync(host, int(port), clientId=3, timeout=WAIT)
        try:
            ib.client.MaxRequests = 0
            errors = recorder(ib)
            for _ in range(2000):
                ib.client.reqCurrentTime()
            await until(lambda: not ib.isConnected())
            assert sum(code == 100 for _, code, _ in errors) > 100, errors[:3]
        finally:
            ib.disconnect()


async def test_market_data_lines_are_limited_across_clients(sim_gateway, connect, monkeypatch):
    monkeypatch.setattr(gateway_session, "MAX_MARKET_DATA_LINES", 3)
    first, second = await connect(1), await connect(2)
    contracts = await first.qualifyContractsAsync(
        *(Stock(s, "SMART", "USD") for s in ("AAPL", "MSFT", "NVDA", "TSLA"))
    )
    errors = recorder(second)
    for contract in contracts[:2]:
        first.reqMktData(contract)
    await settle(sim_gateway, first)  # two clients' requests meet the gateway in no set order
    second.reqMktData(contracts[2])
    refused = second.reqMktData(contracts[3])
    await settle(sim_gateway, first, second)
    assert [code for _, code, _ in errors] == [101] and refused.last != refused.last
    first.cancelMktData(contracts[0])  # a line freed is a line to open
    await settle(sim_gateway, first, second)
    again = second.reqMktData(contracts[0])
    await settle(sim_gateway, first, second)
    assert again.last > 0 and len(errors) == 1
    first.disconnect()  # and so are the lines of a client that goes
    await until(lambda: 1 not in sim_gateway.sessions)
    second.reqMktData(contracts[1])
    await settle(sim_gateway, second)
    assert len(errors) == 1


async def test_a_new_options_first_quote_comes_with_its_request(sim_gateway, connect):
    """A hundred options quoted at once, as one `add` of them asks, while a market step of an
    account of 300 options is under way: each answer brings the option's bid and ask, before
    the market's next step (none follows here)."""
    market = sim_gateway.model.market
    expiries, _, _ = market.chainOf("SPY")
    spot = market.underlying("STK", "SPY").price
    options = [
        market.option("SPY", expiry, right, strike)
        for expiry in expiries[:4]
        for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - spot))[:50]
        for right in "CP"
    ]
    held, asked = options[:300], options[300:400]
    for option in held:
        sim_gateway.model.setPosition(option, 1, 100.0)
    ib = await connect()
    ib.client.MaxRequests = 0  # the burst reaches the gateway at once
    stepping = asyncio.ensure_future(sim_gateway.tick(1.0))
    tickers = [ib.reqMktData(option) for option in asked]
    await asyncio.wait_for(stepping, WAIT)
    await settle(sim_gateway, ib)
    assert all(t.bid >= 0 and t.ask > t.bid for t in tickers)  # none NaN: not arrived


async def test_depth_subscriptions_are_limited_per_client_and_freed_when_it_goes(
    sim_gateway, connect, monkeypatch
):
    monkeypatch.setattr(gateway_session, "MAX_DEPTH_SUBSCRIPTIONS", 2)
    first, second = await connect(1), await connect(2)
    contracts = await first.qualifyContractsAsync(
        *(Stock(s, "SMART", "USD") for s in ("AAPL", "MSFT", "NVDA"))
    )
    errors = recorder(first)
    books = [first.reqMktDepth(contract, 5) for contract in contracts]
    theirs = [second.reqMktDepth(contract, 5) for contract in contracts[:2]]
    await settle(sim_gateway, first, second)
    reqId = first.wrapper.ticker2ReqId["mktDepth"][books[2]]
    assert [(r, code) for r, code, _ in errors] == [(reqId, 309)]
    assert "Max number (2) of market depth requests" in errors[0][2]
    assert books[0].domAsks and books[1].domAsks and not books[2].domAsks
    assert all(book.domAsks for book in theirs)  # each client its own share
    first.cancelMktDepth(contracts[0])
    again = first.reqMktDepth(contracts[2], 5)
    await settle(sim_gateway, first, second)
    assert again.domAsks and len(errors) == 1
    # what a client held goes with it: the books, and the tickers only it kept
    first.disconnect()
    second.disconnect()
    await until(lambda: not sim_gateway.sessions)
    model = sim_gateway.model
    assert sim_gateway._bookRefs == {} and model._depthSubs == set() and model.tickers() == []


async def test_duplicate_ticker_ids_snapshots_with_generic_ticks_and_index_depth_are_refused(
    sim_gateway, connect
):
    ib = await connect()
    errors = recorder(ib)
    aapl, spx = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"), Index("SPX", "CBOE"))
    ticker = ib.reqMktData(aapl)
    await settle(sim_gateway, ib)
    reqId = ib.wrapper.ticker2ReqId["mktData"][ticker]
    ib.client.reqMktData(reqId, aapl, "", False, False, [])  # the same id again
    await settle(sim_gateway, ib)
    assert [(r, code) for r, code, _ in errors] == [(reqId, 322)]
    assert "Duplicate ticker id" in errors[0][2] and ticker.last > 0

    errors.clear()
    snapshot = await asyncio.wait_for(ib.reqTickersAsync(aapl), WAIT)
    assert snapshot[0].last > 0 and errors == []  # a snapshot without generic ticks is served
    ib.client.reqMktData(ib.client.getReqId(), aapl, "233", True, False, [])
    await settle(sim_gateway, ib)
    assert [code for _, code, _ in errors] == [321] and "generic ticks" in errors[0][2]

    errors.clear()
    book = ib.reqMktDepth(spx, 5)
    await settle(sim_gateway, ib)
    assert [code for _, code, _ in errors] == [10092] and book.domBids == []

    errors.clear()  # a book asked again under its id: refused, and freed with one cancel
    book = ib.reqMktDepth(aapl, 5)
    await settle(sim_gateway, ib)
    reqId = ib.wrapper.ticker2ReqId["mktDepth"][book]
    ib.client.reqMktDepth(reqId, aapl, 5, False, [])
    await settle(sim_gateway, ib)
    assert [(r, code) for r, code, _ in errors] == [(reqId, 322)] and book.domBids
    ib.cancelMktDepth(aapl)
    await settle(sim_gateway, ib)
    assert sim_gateway._bookRefs == {}


async def test_the_real_time_volume_tick_carries_the_trade_and_the_exact_volume(
    sim_gateway, connect
):
    ib = await connect()
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    ticker = ib.reqMktData(aapl, "233")
    sim_gateway.step(20)
    await settle(sim_gateway, ib)
    model = sim_gateway.model.ticker(aapl)
    assert ticker.rtVolume == model.volume and ticker.rtVolume > 1_000_000  # not rounded
    assert ticker.rtVolume == int(ticker.rtVolume)
    assert (ticker.last, ticker.lastSize) == (model.last, model.lastSize)
    assert ticker.vwap == model.vwap and ticker.rtTime is not None
    (day,) = await ib.reqHistoricalDataAsync(aapl, "", "1 D", "1 day", "TRADES", True)
    assert day.volume == ticker.volume == ticker.rtVolume  # the day's bar, to the share
    # the average-volume tick: the 90 trading days before today, as their bars have them
    average = ib.reqMktData(Stock("AAPL", "SMART", "USD", conId=aapl.conId), "165")
    await settle(sim_gateway, ib)
    days = await ib.reqHistoricalDataAsync(aapl, "", "91 D", "1 day", "TRADES", True)
    assert len(days) == 91 and average.avVolume == sum(b.volume for b in days[:-1]) // 90


async def test_a_resting_order_and_unused_contract_fields_do_not_trip_qualification(
    sim_gateway, connect
):
    ib = await connect()
    contract = Contract(secType="STK", symbol="AAPL", exchange="SMART", currency="usd")
    (found,) = await ib.qualifyContractsAsync(contract)
    assert found is not None and found.currency == "USD"
    trade = ib.placeOrder(found, LimitOrder("BUY", 1, 100.0))
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Submitted"


@pytest.mark.parametrize("rows", [100, 0, 101, 20_000, 10**9])
async def test_depth_is_served_up_to_the_rows_the_book_shows(sim_gateway, connect, rows):
    """Past MAX_DEPTH_ROWS (100) a request is refused: one of 20,000 rows once held the gateway
    for seconds a step, one of 10**9 for ever."""
    ib = await connect()
    errors = recorder(ib)
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    book = ib.reqMktDepth(aapl, rows)
    sim_gateway.step(1)
    await settle(sim_gateway, ib)
    served = rows == 100
    assert [(code, "MAX_DEPTH_ROWS" in text) for _, code, text in errors] == (
        [] if served else [(321, True)]
    )
    assert len(book.domBids) == len(book.domAsks) == (100 if served else 0)


# Requests the gateway does not serve, as a script makes them: each is refused under its id.
UNSERVED = [
    ("real-time bars", lambda ib, c: ib.reqRealTimeBars(c, 5, "TRADES", False)),
    ("tick-by-tick data", lambda ib, c: ib.reqTickByTickData(c, "Last")),
    (
        "historical ticks",
        lambda ib, c: ib.reqHistoricalTicksAsync(c, "20260106 10:00:00", "", 10, "TRADES", True),
    ),
    ("option exercise", lambda ib, c: ib.exerciseOptions(c, 1, 1, "DU1234567", 0)),
    (
        "market scanners",
        lambda ib, c: ib.reqScannerDataAsync(ScannerSubscription("STK", "STK.US", "TOP_PERC_GAIN")),
    ),
    ("news articles", lambda ib, c: ib.reqNewsArticleAsync("BZ", "BZ$1")),
    (
        "historical news",
        lambda ib, c: ib.reqHistoricalNewsAsync(c.conId, "BZ", "", "", 10),
    ),
]


@pytest.mark.parametrize("name, ask", UNSERVED, ids=[u[0] for u in UNSERVED])
async def test_a_request_it_does_not_serve_is_refused_under_its_id(sim_gateway, connect, name, ask):
    ib = await connect()
    errors = recorder(ib)
    (call,) = await ib.qualifyContractsAsync(Option("SPY", "20260109", 600, "C", "SMART"))
    asked = ask(ib, call)
    if asyncio.iscoroutine(asked) or isinstance(asked, asyncio.Future):
        await asyncio.wait_for(asked, WAIT)  # the refusal ends what waits for the answer
    await settle(sim_gateway, ib)
    ((reqId, code, text),) = errors
    assert code == 322 and reqId > 0 and text.endswith(f"does not serve {name}")
