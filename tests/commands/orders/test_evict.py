"""The `evict` command: closing orders through `buy` for the matched positions, the algorithm
per instrument type, the delta filter (options only; a delta that never arrives leaves its
option out), and runs that stop before any order."""

import asyncio
import math

import re
from types import SimpleNamespace

import pytest
from ib_async import LimitOrder, OptionComputation, Stock

from velkor.cli.symbols import lookupKey
from velkor.cmds.orders import evict as evict_module

from support import sim
from support.bounds import within


def greeks(delta):
    return OptionComputation(0, 0.3, delta, 1.0, 0.0, 0.02, 0.08, -0.03, 590.0)


@pytest.fixture
async def held(sim_host, broker):
    """100 AAPL, a long SPY call (delta 0.55), a short SPY put (delta -0.85) and one ES future."""
    m = broker.market
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=200.0, ask=200.2, last=200.1)
    broker.setPosition(aapl, 100, 150.0)
    expiries, strikes, _ = m.chains["SPY"]
    call = m.option("SPY", expiries[3], "C", strikes[40])
    put = m.option("SPY", expiries[3], "P", strikes[38])
    broker.setQuote(call, bid=2.9, ask=3.1, last=3.0, modelGreeks=greeks(0.55))
    broker.setQuote(put, bid=0.9, ask=1.1, last=1.0, modelGreeks=greeks(-0.85))
    broker.setPosition(call, 2, 250.0)
    broker.setPosition(put, -5, 100.0)
    es = m.futuresOf("ES")[0].contract
    broker.setQuote(es, bid=6010.0, ask=6010.5, last=6010.25)
    broker.setPosition(es, 1, 300_000.0)
    return {"aapl": aapl, "call": call, "put": put, "es": es}


def orders(broker):
    return {
        t.contract.conId: (t.order.action, t.order.totalQuantity, t.order.orderType)
        for t in broker.trades()
    }


async def test_evict_everything_by_type(sim_host, broker, held, logs):
    assert await sim_host.runop("evict", "*") is None
    await broker.settle()
    assert orders(broker) == {
        held["aapl"].conId: ("SELL", 100, "MIDPRICE"),
        held["call"].conId: ("SELL", 2, "LMT"),  # AF: a limit at the far side
        held["put"].conId: ("BUY", 5, "LMT"),
        held["es"].conId: ("SELL", 1, "MKT PRT"),
    }
    assert sum("Submitting through spread tracking" in m for m in logs.messages("INFO")) == 4


@pytest.mark.parametrize(
    "words, expected",
    [
        ("AAPL 50", {"aapl": ("SELL", 50, "MIDPRICE")}),
        (
            "* -1 0 MKT",
            {
                "aapl": ("SELL", 100, "MKT"),
                "call": ("SELL", 2, "MKT"),
                "put": ("BUY", 5, "MKT"),
                "es": ("SELL", 1, "MKT"),
            },
        ),
        # the delta filter keeps options at or beyond the threshold and never touches stocks or futures
        (
            "* -1 0.8",
            {
                "aapl": ("SELL", 100, "MIDPRICE"),
                "put": ("BUY", 5, "LMT"),
                "es": ("SELL", 1, "MKT PRT"),
            },
        ),
        ("SPY* -1 0.55", {"call": ("SELL", 2, "LMT"), "put": ("BUY", 5, "LMT")}),
        ("SPY* -1 1", {}),
    ],
)
async def test_selection(sim_host, broker, held, words, expected):
    assert await sim_host.runop("evict", words) is None
    assert orders(broker) == {held[k].conId: v for k, v in expected.items()}


async def test_a_bare_symbol_closes_that_instrument_only(sim_host, broker, held):
    # an AAPL call beside the stock: "AAPL" is the stock; "AAPL*" reaches the option too
    expiries, strikes, _ = broker.market.chains["AAPL"]
    call = broker.market.option("AAPL", expiries[3], "C", strikes[len(strikes) // 2])
    broker.setQuote(call, bid=4.9, ask=5.1, last=5.0)
    broker.setPosition(call, 2, 500.0)
    assert await sim_host.runop("evict", "AAPL") is None
    assert orders(broker) == {held["aapl"].conId: ("SELL", 100, "MIDPRICE")}
    assert await sim_host.runop("evict", f"{lookupKey(call)}") is None  # an option by its key
    assert orders(broker)[call.conId] == ("SELL", 2, "LMT")
    assert await sim_host.runop("evict", "ES") == {"error": "No positions found for symbol: ES"}


async def test_an_spx_option_bought_by_its_spx_name_is_evicted_by_it(sim_host, broker):
    """The broker lists SPX's options in the SPXW class: a position bought under the SPX name is
    closed under the same name, and the SPX name reaches the SPXW position however it was bought."""
    expiries, strikes, _ = broker.market.chains["SPX"]
    option = broker.market.option("SPX", expiries[2], "C", strikes[len(strikes) // 2])
    broker.setQuote(option, bid=31.6, ask=32.4, last=32.0)
    filed = lookupKey(option)
    typed = "SPX" + filed.removeprefix("SPXW")
    assert filed.startswith("SPXW") and option.tradingClass == "SPXW"
    bought = await sim_host.runop("buy", f"{typed} 2 AF")
    assert "error" not in bought, bought
    await broker.settle()
    assert await sim_host.runop("evict", f"{typed} 1") is None
    await broker.settle()
    sells = [
        (t.contract.conId, t.order.totalQuantity)
        for t in broker.trades()
        if t.order.action == "SELL"
    ]
    assert sells == [(option.conId, 1)]
    assert [p.position for p in broker.positions() if p.contract.conId == option.conId] == [1]


def midprice_closes(broker):
    return [
        (t.order.action, t.order.totalQuantity)
        for t in broker.trades()
        if t.order.orderType == "MIDPRICE"
    ]


async def test_other_orders_that_close_the_holding_are_named_never_netted(
    sim_host, broker, held, logs
):
    # A resting take-profit, another client's sell: neither stands in for the close. Evict sends
    # it whole and names each on a warning line (if both fill, the account ends short).
    aapl = held["aapl"]
    mine = broker.addTrade(aapl, LimitOrder("SELL", 60, 300.0))
    theirs = broker.addTrade(aapl, LimitOrder("SELL", 500, 300.0, clientId=99))
    broker.addTrade(aapl, LimitOrder("BUY", 50, 100.0))  # adds: closes nothing
    await broker.settle()
    await sim_host.ib.reqAllOpenOrdersAsync()  # the gate has listed them since (evict never waits)
    assert await sim_host.runop("evict", "AAPL") is None
    assert midprice_closes(broker) == [("SELL", 100)]
    assert logs.messages("WARNING") == [
        f"[AAPL] Other working orders would also close this position: order "
        f"{mine.order.orderId} SELL 60 AAPL LMT @ 300; order {theirs.order.orderId} SELL 500 "
        "AAPL LMT @ 300 (client 99); if they fill as well as this close, the account ends on "
        "the other side"
    ]


@pytest.mark.parametrize("part, left", [(None, None), ("40", 60)])
async def test_an_earlier_evictions_working_close_is_not_sent_again(
    sim_host, broker, held, part, left
):
    # the first close rests (a limit at the midpoint): a second eviction nets it, and only it
    first = "AAPL -1 0 LMT" if part is None else f"AAPL {part} 0 LMT"
    assert await sim_host.runop("evict", first) is None
    await broker.settle()
    got = await sim_host.runop("evict", "AAPL -1 0 MIDPRICE")
    if left is None:
        assert got == {"error": "No positions found for symbol: AAPL"}
        assert midprice_closes(broker) == []
    else:
        assert got is None and midprice_closes(broker) == [("SELL", left)]


async def test_a_close_an_eviction_did_not_send_marks_no_later_line(
    sim_host, broker, held, monkeypatch
):
    # The eviction's close is refused (`buy` refuses it), so it is left handed out; a take-profit
    # typed on a later line of the same task (a piped terminal, a script) is no eviction's
    # close: the next eviction closes the holding whole.
    import velkor.ordergate

    with monkeypatch.context() as patched:
        patched.setattr(
            velkor.ordergate, "untradable_refusal", lambda contract: "closed for the test"
        )
        assert await sim_host.runop("evict", "AAPL") is None
    assert broker.trades() == []
    assert (await sim_host.runop("buy", "AAPL -100 LMT 300"))["quantity"] == 100
    await broker.settle()
    assert await sim_host.runop("evict", "AAPL") is None
    assert midprice_closes(broker) == [("SELL", 100)]


async def test_a_working_spread_holding_the_leg_is_named(sim_host, broker, held, logs):
    # a call spread held as two legs, and the spread's closing order working: each leg's close
    # names it
    m = broker.market
    expiries, strikes, _ = m.chains["SPY"]
    low, high = (m.option("SPY", expiries[3], "C", strikes[k]) for k in (41, 42))
    for leg, quantity in ((low, 1), (high, -1)):
        broker.setQuote(leg, bid=2.0, ask=2.2, last=2.1)
        broker.setPosition(leg, quantity, 200.0)
    spread = sim.spread(low, high)
    closing = broker.addTrade(spread, LimitOrder("SELL", 1, 4.5))
    await broker.settle()
    for leg in (low, high):
        assert await sim_host.runop("evict", lookupKey(leg)) is None
    await broker.settle()
    sent = {t.contract.conId: (t.order.action, t.order.totalQuantity) for t in broker.trades()}
    assert sent[low.conId] == ("SELL", 1) and sent[high.conId] == ("BUY", 1)
    warnings = logs.messages("WARNING")
    assert len(warnings) == 2 and all(
        f"order {closing.order.orderId} SELL 1 +1 " in w and " LMT @ 4.5" in w for w in warnings
    )


@pytest.mark.parametrize("unknown", [None, greeks(0.0), greeks(math.nan)])
async def test_an_option_whose_delta_never_arrives_is_left_out(
    sim_host, broker, held, followed, monkeypatch, logs, unknown
):
    broker.setQuote(held["call"], bid=2.9, ask=3.1, modelGreeks=unknown)
    # what comes is in before the short wait, which then times only the delta that never does
    await followed(held["put"], "bid", "ask", "modelGreeks")
    await followed(held["call"], "bid", "ask")
    for other in ("aapl", "es"):
        await followed(held[other], "bid", "ask")
    monkeypatch.setattr(evict_module, "EVICT_WAIT", 0.05)
    assert await sim_host.runop("evict", "* -1 0.5") is None
    await broker.settle()
    # the filter cannot judge the call: it stays; the others are evicted
    assert orders(broker) == {
        held["aapl"].conId: ("SELL", 100, "MIDPRICE"),
        held["put"].conId: ("BUY", 5, "LMT"),
        held["es"].conId: ("SELL", 1, "MKT PRT"),
    }
    key = lookupKey(held["call"])
    assert logs.messages("WARNING") == [
        f"[{key}] No model delta after 0.05 s; left out of the eviction"
    ]
    sent = [m for m in logs.messages("INFO") if "Sent order" in m]
    assert len(sent) == 3  # buy names every order sent


@pytest.mark.parametrize(
    "words, why",
    [
        # a dropped word would be the price: the whole holding would leave at the midpoint
        (
            "AAPL -1 0 LMT 300",
            "evict takes one algorithm word after the delta, not 'LMT 300' (unexpected word '300')",
        ),
        (
            "* -1 0 MKT AF",
            "evict takes one algorithm word after the delta, not 'MKT AF' (unexpected word 'AF')",
        ),
        (
            "AAPL -1 0 AF 1 2 3",
            "evict takes one algorithm word after the delta, not 'AF 1 2 3' "
            "(unexpected words '1', '2', '3')",
        ),
        ("AAPL -1 0 300", "'300' is no algorithm word (LMT, MKT, PRTMKT, MIDPRICE or AF)"),
        ("AAPL -1 0 FOO", "Unknown price algorithm 'FOO': use LMT, MKT, PRTMKT, MIDPRICE or AF"),
    ],
)
async def test_words_past_one_algorithm_are_refused_before_any_position(
    sim_host, broker, held, logs, monkeypatch, words, why
):
    looked = []
    monkeypatch.setattr(sim_host, "contractsForPosition", lambda *a: looked.append(a))
    got = await sim_host.runop("evict", words)
    sym = words.split()[0]
    assert got == {"error": f"[{sym}] {why}; no orders sent"}
    assert looked == [] and broker.trades() == []


async def test_missing_bid_stops_the_whole_run(sim_host, broker, held, monkeypatch):
    monkeypatch.setattr(evict_module, "EVICT_WAIT", 0.05)
    broker.setQuote(held["es"], bid=math.nan, ask=6010.5)
    got = await sim_host.runop("evict", "*")
    assert "No bid or ask" in got["error"] and broker.trades() == []


@pytest.mark.parametrize("released", [True, False], ids=["let-out", "held-past-its-bound"])
async def test_the_quote_wait_counts_from_when_the_library_lets_requests_out(
    sim_host, broker, held, monkeypatch, logs, released
):
    """A close's quote asked for while the client library holds requests back behind its pace
    has not reached the gateway: EVICT_WAIT counts from when the library lets it out. A library
    that holds it past HELD_ANSWER_WAIT ends the eviction, refused and said so, nothing sent."""
    from eventkit import Event

    from velkor.cli.host import pacing

    calls = SimpleNamespace(throttleStart=Event("throttleStart"), throttleEnd=Event("throttleEnd"))
    monkeypatch.setattr(sim_host.pace, "hold", pacing.LibraryHold(calls))
    # EVICT_WAIT long enough for the quote set after the let-out to reach the host on a loaded
    # machine (at 0.05 s it once did not): the hold lasts twice as long, and its bound twice that.
    monkeypatch.setattr(evict_module, "EVICT_WAIT", 0.5)
    monkeypatch.setattr(pacing, "HELD_ANSWER_WAIT", 2.0)
    broker.setQuote(held["es"], bid=math.nan, ask=6010.5)
    calls.throttleStart.emit()
    evicting = asyncio.ensure_future(sim_host.runop("evict", "*"))
    await asyncio.sleep(1.0)  # twice EVICT_WAIT: the quote's wait goes on meanwhile
    assert not evicting.done() and broker.trades() == []
    if released:
        calls.throttleEnd.emit()
        broker.setQuote(held["es"], bid=6010.0, ask=6010.5)
    got = await within(evicting, "the eviction")
    if released:
        assert got is None
        await broker.settle()
        assert set(orders(broker)) == {held[k].conId for k in ("aapl", "call", "put", "es")}
    else:
        why = "the client library held the request back past HELD_ANSWER_WAIT (2 s)"
        key = lookupKey(held["es"])
        assert got == {"error": f"[{key}] No quote to close at: {why}; no orders sent"}
        assert f"[{key}] No orders sent: no quote to close at: {why}" in logs.messages("ERROR")
        assert broker.trades() == []


async def test_refusals(sim_host, broker, held, logs):
    got = await sim_host.runop("evict", "NOPE*")
    assert got == {"error": "No positions found for symbol: NOPE*"}
    assert logs.messages("ERROR") == ["No contracts found for: NOPE*"]
    for words in ("AAPL 0", "AAPL -2", "AAPL 10 1.5", "AAPL 10 -0.1", "AAPL x", ""):
        assert "Invalid arguments for 'evict'" in (await sim_host.runop("evict", words))["error"]
    assert broker.trades() == []


def test_evict_from_the_terminal(run_terminal):
    done = run_terminal("buy AAPL 10 AF", "buy MSFT -5 AF", "evict NOPE", "evict *", "positions")
    out = done.stdout + done.stderr
    assert "No positions found for symbol: NOPE" in out
    # (order ids are the broker client's: counted among all its requests)
    assert re.search(r"Sent order \d+: SELL 10 MIDPRICE", out), out
    assert re.search(r"Sent order \d+: BUY 5 MIDPRICE", out), out
    assert "No current positions found!" in out


async def test_two_evictions_at_the_same_moment_close_the_holding_once(sim_host, broker, held):
    # two lines of one terminal at once (two scheduled lines of the same second): the second close
    # of the contract waits, under the close lock, until the first is acknowledged and its fill
    # reached the positions, and is then judged over what is left
    line = type(sim_host).runop  # the host's own, not the tests' settling one: both run at once
    await broker.settle()
    await asyncio.gather(line(sim_host, "evict", "AAPL"), line(sim_host, "evict", "AAPL"))
    await broker.settle()
    assert midprice_closes(broker) == [("SELL", 100)]
    aapl = held["aapl"].conId
    assert [p.position for p in broker.positions() if p.contract.conId == aapl] in ([], [0])
