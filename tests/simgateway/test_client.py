"""The simulated gateway through a bare `ib_async.IB`: what the real client library makes of its
answers (contracts, tickers, orders, fills, commissions, positions, account values, errors)."""

import asyncio
import math

import pytest
from ib_async import ExecutionFilter, LimitOrder, MarketOrder, Option, Stock

from support.simgateway import WAIT, settle


async def test_a_bare_client_qualifies_quotes_trades_and_holds(sim_gateway, connect):
    ib = await connect()
    assert ib.managedAccounts() == ["DU1234567"]
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    assert aapl.conId and (aapl.localSymbol, aapl.primaryExchange) == ("AAPL", "NASDAQ")

    ticker = ib.reqMktData(aapl, "236")
    updates = []
    ticker.updateEvent += lambda t: updates.append((t.bid, t.ask))
    await settle(sim_gateway, ib)
    assert ticker.bid < ticker.ask and ticker.shortableShares > 0 and ticker.minTick == 0.01
    sim_gateway.model.setPrice("AAPL", 250.0)
    await settle(sim_gateway, ib)
    assert updates[-1] == (250.0, 250.01)

    trade = ib.placeOrder(aapl, MarketOrder("BUY", 10))
    reports = []
    trade.commissionReportEvent += lambda t, fill, report: reports.append(report)
    await settle(sim_gateway, ib)
    assert trade.orderStatus.status == "Filled" and trade.orderStatus.avgFillPrice == 250.01
    (fill,) = trade.fills
    assert (fill.execution.side, fill.execution.shares) == ("BOT", 10)
    assert [r.commission for r in reports] == [fill.commissionReport.commission] == [1.0]
    # the average cost carries the commission, as the broker reports it
    assert [(p.contract.conId, p.position, p.avgCost) for p in ib.positions()] == [
        (aapl.conId, 10, pytest.approx(250.01 + 1.0 / 10))
    ]
    (item,) = ib.portfolio()
    assert (item.position, item.marketPrice) == (10, 250.0)
    cash = {v.tag: float(v.value) for v in ib.accountValues()}["TotalCashValue"]
    assert cash == pytest.approx(100_000 - 2500.1 - 1.0)


async def test_option_quotes_carry_model_greeks_and_open_interest_by_side(sim_gateway, connect):
    ib = await connect()
    market = sim_gateway.model.market
    expiries, strikes, _ = market.chains["SPY"]
    spot = market.underlying("STK", "SPY").price
    strike = min(strikes, key=lambda k: abs(k - spot))
    call, put = await ib.qualifyContractsAsync(
        Option("SPY", expiries[2], strike, "C", "SMART"),
        Option("SPY", expiries[2], strike, "P", "SMART"),
    )
    tickers = [ib.reqMktData(c, "101,106") for c in (call, put)]
    await settle(sim_gateway, ib)
    for ticker, right in zip(tickers, "CP"):
        greeks = ticker.modelGreeks
        assert 0 < abs(greeks.delta) < 1 and greeks.gamma > 0 and greeks.undPrice > 0
        assert (greeks.delta > 0) == (right == "C")
        assert ticker.impliedVolatility > 0
        mine, other = (
            (ticker.callOpenInterest, ticker.putOpenInterest)
            if right == "C"
            else (ticker.putOpenInterest, ticker.callOpenInterest)
        )
        assert mine > 0 and math.isnan(other)


async def test_reference_data_and_history(sim_gateway, connect):
    ib = await connect()
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    chains = await ib.reqSecDefOptParamsAsync("SPY", "", "STK", spy.conId)
    assert {c.exchange for c in chains} == {"SMART", "CBOE"} and chains[0].strikes
    details = await ib.reqContractDetailsAsync(spy)
    rule = int(details[0].marketRuleIds.split(",")[0])
    assert [i.increment for i in await ib.reqMarketRuleAsync(rule)] == [0.0001, 0.01]
    assert {d.contract.symbol for d in await ib.reqMatchingSymbolsAsync("SP")} >= {"SPY", "SPX"}
    bars = await ib.reqHistoricalDataAsync(spy, "", "1 D", "30 mins", "TRADES", True)
    assert [f"{b.date:%H:%M %Z}" for b in bars] == ["09:30 EST", "10:00 EST", "10:30 EST"]
    daily = await ib.reqHistoricalDataAsync(spy, "", "5 D", "1 day", "TRADES", True)
    assert [b.date.isoformat() for b in daily][-1] == "2026-01-06"
    head = await ib.reqHeadTimeStampAsync(spy, "TRADES", True, 1)
    assert head.year < 2026
    xml = await ib.reqFundamentalDataAsync(spy, "ReportSnapshot")
    assert "SPDR S&amp;P" in xml or "SPDR S&P" in xml
    assert (await ib.reqCurrentTimeAsync()).isoformat() == "2026-01-06T15:30:00+00:00"


async def test_errors_reach_the_request_that_caused_them(sim_gateway, connect):
    ib = await connect()
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    assert await ib.qualifyContractsAsync(Stock("NOSUCH", "SMART", "USD")) == [None]
    unknown = Stock("NOSUCH", "SMART", "USD", conId=1)
    assert await asyncio.wait_for(ib.reqTickersAsync(unknown), WAIT)
    assert not await ib.reqHistoricalDataAsync(unknown, "", "1 D", "1 min", "TRADES", True)
    assert await ib.reqFundamentalDataAsync(Stock(conId=1), "ReportSnapshot") == []
    assert errors == [200, 200, 162, 430]


async def test_clients_see_one_market_and_each_others_orders(sim_gateway, connect):
    one, two = await connect(1), await connect(2)
    (msft,) = await one.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
    resting = one.placeOrder(msft, LimitOrder("BUY", 3, 100.0))
    await settle(sim_gateway, one, two)
    assert resting.orderStatus.status == "Submitted"
    seen = await asyncio.wait_for(two.reqAllOpenOrdersAsync(), WAIT)
    assert [(t.order.clientId, t.order.orderId, t.order.lmtPrice) for t in seen] == [
        (1, resting.order.orderId, 100.0)
    ]
    # order ids are the client's own: client 2 cannot cancel client 1's order by its id
    errors = []
    two.errorEvent += lambda reqId, code, text, contract: errors.append(code)
    two.client.cancelOrder(resting.order.orderId)
    await settle(sim_gateway, one, two)
    assert errors == [10147] and resting.orderStatus.status == "Submitted"
    # a change by the owner is taken, and the owner is told
    resting.order.lmtPrice = 101.0
    one.placeOrder(msft, resting.order)
    await settle(sim_gateway, one)
    assert resting.log[-1].message == "Modified"
    assert sim_gateway.model.openTrades()[0].order.lmtPrice == 101.0


async def test_an_order_outlives_its_clients_connection(sim_gateway, connect):
    ib = await connect()
    (nvda,) = await ib.qualifyContractsAsync(Stock("NVDA", "SMART", "USD"))
    trade = ib.placeOrder(nvda, LimitOrder("BUY", 5, 100.0))
    await settle(sim_gateway, ib)
    orderId = trade.order.orderId
    ib.disconnect()
    sim_gateway.model.setPrice("NVDA", 99.0)  # the resting order becomes marketable and fills
    await settle(sim_gateway)

    again = await connect(1)
    fills = await asyncio.wait_for(again.reqExecutionsAsync(ExecutionFilter(clientId=1)), WAIT)
    assert [(f.execution.orderId, f.execution.shares) for f in fills] == [(orderId, 5)]
    assert {p.contract.conId: p.position for p in again.positions()} == {nvda.conId: 5}
    done = await asyncio.wait_for(again.reqCompletedOrdersAsync(False), WAIT)
    assert [t.orderStatus.status for t in done] == ["Filled"]


async def test_the_market_models_refusals_reach_the_client_as_gateway_errors(sim_gateway, connect):
    ib = await connect()
    errors = []
    ib.errorEvent += lambda reqId, code, text, contract: errors.append((reqId, code))
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    off_tick = ib.placeOrder(aapl, LimitOrder("BUY", 1, 100.003))
    too_big = ib.placeOrder(aapl, MarketOrder("BUY", 100_000))
    await settle(sim_gateway, ib)
    assert errors == [(off_tick.order.orderId, 110), (too_big.order.orderId, 201)]
    assert off_tick.orderStatus.status == too_big.orderStatus.status == "Cancelled"
    assert ib.positions() == []


async def test_the_terminal_reads_a_large_answer_a_bounded_share_at_a_time(
    clock, tmp_path, monkeypatch
):
    """The terminal's broker connection holds at most READ_BUFFER_BYTES unread (the system
    doubles it), so that no one read, which the client library decodes whole, takes a chain's
    megabytes at once, even when the gateway writes them in one piece."""
    import velkor.cli
    from velkor.sim.gateway import session

    from support.simgateway import wire_host

    monkeypatch.setattr(velkor.cli, "READ_BUFFER_BYTES", 32 * 1024)
    monkeypatch.setattr(session, "SLICE_SECONDS", 1e9)
    async with wire_host(clock, tmp_path) as host:
        # a window the system announced before the bound is used up first
        later = Option("SPY", "202603", right="C", exchange="SMART", currency="USD")
        await asyncio.wait_for(host.ib.reqContractDetailsAsync(later), WAIT)
        reads = []
        host._broker.client.conn.hasData += lambda data: reads.append(len(data))
        month = Option("SPY", "202601", right="C", exchange="SMART", currency="USD")
        details = await asyncio.wait_for(host.ib.reqContractDetailsAsync(month), WAIT)
    assert len(details) > 4000 and sum(reads) > 3_000_000
    assert max(reads) <= 2 * 32 * 1024
