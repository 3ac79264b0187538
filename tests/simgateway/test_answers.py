"""Every request to the simulated gateway gets its answer, through a bare `ib_async.IB`: data, an
empty answer or an error under its id (a request without an id always gets its data message), in
words a trader reads; and a long history never holds another client's answers."""

import asyncio
import threading

import pytest
from ib_async import MarketOrder, Option, Stock

from support.bounds import WAIT, within


async def test_requests_without_an_id_get_their_data_message(ib):
    assert await within(ib.reqNewsProvidersAsync(), "news providers") == []
    assert await within(ib.reqMktDepthExchangesAsync(), "depth exchanges") == []
    assert "ScanParameterResponse" in await within(
        ib.reqScannerParametersAsync(), "scanner parameters"
    )
    assert ib.errorsSeen == []


async def test_requests_the_gateway_cannot_answer_get_an_error_under_their_id(ib):
    # a what-if on an unqualified contract is answered for the contract it names
    state = await within(
        ib.whatIfOrderAsync(Stock("MSFT", "SMART", "USD"), MarketOrder("BUY", 1)), "what-if"
    )
    assert float(state.initMarginChange) > 0
    nosuch = await within(
        ib.whatIfOrderAsync(Stock("NOSUCH", "SMART", "USD"), MarketOrder("BUY", 1)), "what-if"
    )
    no_expiry = Option("SPY", "", 600, "C", "SMART")  # names every expiry's 600 call
    assert await within(ib.calculateOptionPriceAsync(no_expiry, 0.2, 600.0), "calculation") == []
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    for end in ("20260105 10:00:00 Nowhere/Zone", "20261399 10:00:00", "yesterday"):
        bars = await within(
            ib.reqHistoricalDataAsync(spy, end, "1 D", "1 min", "TRADES", True), end
        )
        assert len(bars) == 0
    assert nosuch == []
    codes = [(code, reqId > 0) for reqId, code, _ in ib.errorsSeen]
    assert codes == [(200, True), (200, True), (162, True), (162, True), (162, True)]
    texts = " ".join(text for _, _, text in ib.errorsSeen)
    for internal in ("Error:", "KeyError", "ZoneInfo", "time data", "Traceback"):
        assert internal not in texts


async def test_a_long_history_is_made_off_the_loop(sim_gateway, connect, monkeypatch):
    """While one client's history is being made, another client is answered: the history's
    making waits until it is (bounded), so that on the loop it would hold that answer back."""
    one, two = await connect(1), await connect(2)
    (spy,) = await one.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    answered = threading.Event()
    made = sim_gateway.model.reqHistoricalDataAsync

    async def slow(*args, **kwargs):
        answered.wait(WAIT)
        return await made(*args, **kwargs)

    monkeypatch.setattr(sim_gateway.model, "reqHistoricalDataAsync", slow)
    history = one.reqHistoricalDataAsync(spy, "", "1 D", "30 mins", "TRADES", True)
    pending = asyncio.ensure_future(history)
    await within(two.reqCurrentTimeAsync(), "the other client's time")
    answered_first = not pending.done()
    answered.set()
    bars = await within(pending, "the history")
    assert answered_first and len(bars) == 3


# One month of SPY calls: a few hundred contract details, the shape of a chain's answer.
CHAIN_MONTH = Option("SPY", "202603", right="C", exchange="SMART", currency="USD")


def details_fields(found):
    return [(d.contract, d.tradingHours, d.liquidHours, d.minTick, d.longName) for d in found]


async def test_a_chains_details_arrive_whole_and_in_order_however_they_are_sliced(
    sim_gateway, connect, monkeypatch
):
    from velkor.sim.gateway import session

    ib = await connect()
    listed = [d.contract.conId for d in sim_gateway.model.contractDetailsOf(CHAIN_MONTH)]
    answers = []
    for seconds in (1e9, 0.0):  # the answer in one piece; each message a slice of its own
        monkeypatch.setattr(session, "SLICE_SECONDS", seconds)
        answers.append(await within(ib.reqContractDetailsAsync(CHAIN_MONTH), "the details"))
    whole, sliced = answers
    assert len(listed) > 300 and [d.contract.conId for d in sliced] == listed
    assert details_fields(sliced) == details_fields(whole)


async def test_kept_details_answer_as_made_and_follow_a_price_and_a_day(
    sim_gateway, connect, monkeypatch
):
    """What the gateway keeps of the details it sent answers the pulls that follow as details
    made anew would (none kept): a second pull of a chain alike, a move of a stock's price to
    under a dollar its finer tick in the very next pull, a new day the hours it lists."""
    from velkor.sim.gateway import contracts

    ib = await connect()
    model, stock = sim_gateway.model, Stock("AAPL", "SMART", "USD")

    async def pulled(contract, kept: bool = True):
        monkeypatch.setattr(contracts, "DETAILS_KEPT", 50_000 if kept else 0)
        found = await within(ib.reqContractDetailsAsync(contract), "the details")
        return details_fields(found)

    chain = await pulled(CHAIN_MONTH)
    assert len(chain) > 300 and len(sim_gateway.detailsKept) == len(chain)
    for contract in (CHAIN_MONTH, stock):
        assert await pulled(contract) == await pulled(contract, kept=False)
    (before,) = await pulled(stock)
    model.setPrice("AAPL", 0.5)
    (after,) = await pulled(stock)
    assert after[3] < before[3] and [after] == await pulled(stock, kept=False)  # its tick
    model.clock.advance(86400)
    moved = await pulled(CHAIN_MONTH)
    assert moved == await pulled(CHAIN_MONTH, kept=False)
    assert [d[1] for d in moved] != [d[1] for d in chain]  # the hours of the new day


async def test_another_client_is_answered_while_a_chain_is_sent(sim_gateway, connect, monkeypatch):
    """The other client asks while the chain's details are being made: its answer goes out
    before the chain's end, where it once waited for the whole chain."""
    from velkor.sim.gateway import session

    monkeypatch.setattr(session, "SLICE_SECONDS", 0.0)
    one, two = await connect(1), await connect(2)
    sent = []
    send = session.Session.send

    def recorded(self, fields):
        sent.append((self.clientId, int(fields[0])))
        send(self, fields)

    monkeypatch.setattr(session.Session, "send", recorded)
    market = sim_gateway.model.market
    details = market.details
    asked = []

    def asking(contract):
        if not asked:  # the first contract's details are being made
            asked.append(asyncio.ensure_future(two.reqCurrentTimeAsync()))
        return details(contract)

    monkeypatch.setattr(market, "details", asking)
    found = await within(one.reqContractDetailsAsync(CHAIN_MONTH), "the details")
    await within(asked[0], "the other client's time")
    assert len(found) > 300
    assert sent.index((2, 49)) < sent.index((1, 52))  # its time before the chain's end


async def test_histories_past_the_pacing_rate_are_refused_with_162(
    sim_gateway, connect, monkeypatch
):
    from velkor.sim.gateway import pacing

    monkeypatch.setattr(pacing, "HISTORY_REQUESTS", 2)
    one, two = await connect(1), await connect(2)
    errors = []
    one.errorEvent += lambda reqId, code, text, contract: errors.append((code, text))
    (spy,) = await one.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))

    async def bars(ib):
        return await within(
            ib.reqHistoricalDataAsync(spy, "", "1 D", "30 mins", "TRADES", True), "a history"
        )

    assert [len(await bars(one)) for _ in range(3)] == [3, 3, 0]
    assert errors == [
        (
            162,
            "Historical Market Data Service error message:Historical data request pacing violation",
        )
    ]
    assert len(await bars(two)) == 3  # each client has its own pace


@pytest.mark.parametrize("implied", [False, True], ids=["price", "implied volatility"])
async def test_an_option_calculation_asked_of_a_stock_ends_with_its_error(sim_gateway, ib, implied):
    """Once answered with a warning only, which left the client waiting out its guard (4 s)."""
    from support.simgateway import settle

    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    ask = ib.calculateImpliedVolatilityAsync if implied else ib.calculateOptionPriceAsync
    calculation = asyncio.ensure_future(ask(spy, 5.0 if implied else 0.2, 600.0))
    await settle(sim_gateway, ib)
    assert calculation.done() and not calculation.result()  # ended, with no computation
    ((_, code, text),) = ib.errorsSeen
    assert code == 322 and "options only, not a STK (SPY)" in text


@pytest.mark.parametrize(
    "what, field, generic",
    [
        ("HISTORICAL_VOLATILITY", "histVolatility", "104"),
        ("OPTION_IMPLIED_VOLATILITY", "impliedVolatility", "106"),
    ],
)
async def test_volatility_histories_follow_the_ticks_that_quote_them(
    sim_gateway, ib, what, field, generic
):
    """Once answered 162 "no data" although the quotes carried the ticks."""
    from support.simgateway import settle

    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    (call,) = await ib.qualifyContractsAsync(Option("SPY", "20260116", 600, "C", "SMART"))
    for contract in (spy, call):
        bars = await within(
            ib.reqHistoricalDataAsync(contract, "", "1 D", "5 mins", what, True), what
        )
        ticker = ib.reqMktData(contract, generic)
        await settle(sim_gateway, ib)
        assert len(bars) > 10 and all(b.low <= b.close <= b.high for b in bars)
        assert bars[-1].close == pytest.approx(getattr(ticker, field), abs=1e-6), contract
    assert ib.errorsSeen == []
