"""The `depth` command and its side aggregation."""

import asyncio
import math

import pytest
from ib_async import Bag, ComboLeg, DOMLevel, Ticker
from support.loops import substitute_sleep

from velkor.cmds.market_data import depth as depth_module
from velkor.cmds.market_data.depth import IOpDepth, becomeDepth

SIDE = [DOMLevel(100.5, 200.0, "A"), DOMLevel(100.25, 100.0, "C"), DOMLevel(100.5, 300.0, "B")]


def rows(table):
    return [
        (label, *(None if not isinstance(v, list) and v != v else v for v in row))
        for label, row in zip(table.index, table.itertuples(index=False))
    ]


@pytest.mark.parametrize(
    "best_first, expected",
    [
        (False, [(0, "100.50", "500", 2, ["A", "B"]), (1, "100.25", "100", 1, ["C"])]),
        (True, [(0, "100.25", "100", 1, ["C"]), (1, "100.50", "500", 2, ["A", "B"])]),
    ],
)
def test_a_side_groups_levels_by_price(best_first, expected):
    table = becomeDepth(SIDE, best_first, 2)
    assert list(table.columns) == ["price", "size", "xchanges", "marketMaker"]
    assert rows(table) == expected + [("sum", None, "600", None, None)]


@pytest.mark.parametrize(
    "levels, prices, sizes",
    [
        (
            [DOMLevel(1234.5, 1200.0, "A"), DOMLevel(0.125, 0.5, "B")],
            ["1,234.50", "0.12"],
            ["1,200.0", "0.5", "1,200.5"],
        ),
        ([DOMLevel(4500, 2.0, "A"), DOMLevel(4500, 3.0, "A")], ["4,500.00"], ["5", "5"]),
        ([DOMLevel(10.0, 0.123456789, "A")], ["10.00"], ["0.12345679", "0.12345679"]),
    ],
)
def test_prices_and_sizes_as_text(levels, prices, sizes):
    table = becomeDepth(levels, False, 2)
    assert [p for p in table["price"] if p is not None] == prices
    assert list(table["size"]) == sizes


def test_an_empty_side_is_one_zero_size():
    table = becomeDepth([], True, 2)
    assert list(table.columns) == ["size"] and list(table.index) == [0] and table["size"][0] == 0


def argument(text):
    darg = IOpDepth.argmap(IOpDepth.__new__(IOpDepth))[1]
    try:
        value = darg.convert(text.split())
    except ValueError:  # no count: "-1", "\u0665"
        return None
    return value if darg.verify(value) else None


@pytest.mark.parametrize(
    "words, count",
    [("", 3), ("1", 1), ("5 9", 5), ("299", 299), ("0", None), ("300", None), ("-1", None)]
    + [("\u0665", None), ("\uff15", None), ("1_00", None), ("+5", None), ("-0", None)],
)
def test_count_words(words, count):
    assert argument(words) == count


@pytest.mark.parametrize("words", ["SPY x", "SPY 0", "SPY 300", ""])
async def test_bad_lines_are_refused(sim_host, words):
    assert await sim_host.runop("depth", words) == {
        "error": "Invalid arguments for 'depth'. See help for usage."
    }


async def test_iterations_print_both_sides_and_end_the_subscription(sim_host, broker, sleeps, logs):
    answer = await sim_host.runop("depth", "spy 2")
    assert depth_module.__doc__ == "Command: depth\n\nCategory: Live Market Quotes\n"
    assert answer["count"] == 2 and [r["iteration"] for r in answer["depth"]] == [1, 2]
    first = answer["depth"][0]
    assert (first["total"], first["symbol"], first["localSymbol"]) == (2, "SPY", "SPY")
    bids, asks = first["bids"], first["asks"]
    assert (
        bids[-1]["price"] is None
        and bids[-1]["xchanges"] is None
        and asks[-1]["marketMaker"] is None
    )
    bid_prices = [float(r["price"]) for r in bids[:-1]]
    ask_prices = [float(r["price"]) for r in asks[:-1]]
    assert bid_prices == sorted(bid_prices, reverse=True) and ask_prices == sorted(ask_prices)
    assert bid_prices[0] < ask_prices[0]
    assert sum(int(r["size"].replace(",", "")) for r in bids[:-1]) == int(
        bids[-1]["size"].replace(",", "")
    )
    assert sum(r["xchanges"] for r in asks[:-1]) == 55  # the smart book's rows
    assert sleeps.count(1.0) == 1  # no pause after the last iteration
    assert "SPY :: 1 of 2 :: SPY Grouped by Price :: Row count: " in " ".join(logs.messages("INFO"))
    assert not broker._depthSubs


async def test_a_missing_side_and_extra_ask_rows_show_minus_one(
    sim_host, broker, monkeypatch, sleeps, logs
):
    book = Ticker()
    book.domBids.extend([])
    book.domAsks.extend([DOMLevel(10.5, 100.0, "A"), DOMLevel(10.75, 100.0, "B")])
    monkeypatch.setattr(sim_host.ib, "reqMktDepth", lambda contract, **kw: book)
    answer = await sim_host.runop("depth", "SPY 1")
    assert answer["depth"][0]["bids"] == [{"size": 0}]
    table = next(r.message for r in logs if r.level == "FRAME")
    lines = table.strip().splitlines()
    assert lines[-1].split()[:2] == ["sum", "-1"] and lines[-2].split()[:2] == ["1", "-1"]


@pytest.mark.parametrize(
    "answer, details",
    [
        ((None, None), ""),
        (ValueError("gateway gone"), "gateway gone"),
        ("SPY", "expected a (symbol, contract) pair, got str"),
    ],
)
async def test_unresolved_symbols(sim_host, monkeypatch, logs, answer, details):
    async def resolve(sym):
        if isinstance(answer, Exception):
            raise answer
        return answer

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", resolve)
    assert await sim_host.runop("depth", "XYZ") == {
        "error": "No contract found for: XYZ",
        "details": details,
    }
    assert logs.messages("ERROR") == [f"No contract found for: XYZ ({details})"]


async def test_spreads_are_refused_without_a_request(sim_host, broker, monkeypatch):
    bag = Bag(symbol="SPY", comboLegs=[ComboLeg(1, 1, "BUY", "SMART")])

    async def resolve(sym):
        return "BAG", bag

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", resolve)
    monkeypatch.setattr(sim_host.ib, "reqMktDepth", lambda *a, **kw: pytest.fail("requested"))
    assert await sim_host.runop("depth", "BAG") == {
        "error": "Market depth does not support spreads"
    }


async def test_a_book_that_never_fills_gives_up_and_cancels(
    sim_host, broker, monkeypatch, sleeps, logs
):
    cancelled = []
    monkeypatch.setattr(
        sim_host.ib, "reqMktDepth", lambda contract, **kw: Ticker(contract=contract)
    )
    monkeypatch.setattr(
        sim_host.ib,
        "cancelMktDepth",
        lambda contract, **kw: cancelled.append((contract.symbol, kw)),
    )
    assert await sim_host.runop("depth", "SPY") == {"error": "Depth not populated in expected time"}
    assert logs.messages("WARNING") == [
        f"[SPY] Depth not populated. Failing warm-up check {i}" for i in range(1, 22)
    ]
    assert logs.messages("ERROR") == ["Depth not populated in expected time?"]
    assert sleeps == [0.001, 0.15] * 20 + [0.001]
    assert cancelled == [("SPY", {"isSmartDepth": True})]


@pytest.mark.parametrize("code", [165, 492, 2104, 10167, 354])
async def test_only_an_error_on_the_request_ends_the_warm_up(sim_host, monkeypatch, sleeps, code):
    """The gateway's notices on the depth request are no refusal: the book that fills after them
    is shown. Any other error on it is the refusal, said with the gateway's words."""
    ib = sim_host.ib
    book = Ticker()

    async def filled():
        while 0.15 not in sleeps:  # the first warm-up pause: the book is late, not refused
            await asyncio.sleep(0)
        book.domBids.append(DOMLevel(10.0, 1.0, "A"))
        book.domAsks.append(DOMLevel(10.5, 1.0, "B"))

    def request(contract, **kw):
        asked(contract, **kw)  # the command's cancellation finds the request
        ib.errorEvent.emit(-1, code, "A word from the gateway", contract)
        return book

    asked = ib.reqMktDepth
    monkeypatch.setattr(ib, "reqMktDepth", request)
    filling = asyncio.ensure_future(filled())
    answer = await sim_host.runop("depth", "SPY 1")
    filling.cancel()
    if code == 354:
        assert answer == {
            "error": "The gateway refused market depth for SPY (error 354: A word from the gateway)"
        }
    else:
        assert answer["count"] == 1 and answer["depth"][0]["asks"][0]["price"] == "10.50"


async def test_empty_iterations_are_skipped_but_still_wait(
    sim_host, broker, monkeypatch, sleeps, logs
):
    book = Ticker()
    book.domBids.append(DOMLevel(10.0, 1.0, "A"))
    monkeypatch.setattr(sim_host.ib, "reqMktDepth", lambda contract, **kw: book)
    run = asyncio.ensure_future(sim_host.runop("depth", "SPY 2"))
    while 1.0 not in sleeps:
        await asyncio.sleep(0)
    book.domBids.clear()  # the book empties during the pause after the first iteration
    answer = await run
    assert answer["count"] == 1 and answer["depth"][0]["iteration"] == 1
    assert logs.messages("ERROR") == ["SPY :: 2 of 2 :: Result Empty..."]
    assert sleeps.count(1.0) == 2  # the empty last iteration waits too


async def test_cancelled_during_a_pause_answers_what_it_has(sim_host, broker, monkeypatch, logs):
    paused = asyncio.Event()
    real_sleep = asyncio.sleep

    async def sleep(seconds, result=None):
        if seconds == 1.0:
            paused.set()
            await asyncio.Future()  # until cancelled
        return await real_sleep(0, result)

    substitute_sleep(monkeypatch, sleep)
    run = asyncio.ensure_future(sim_host.runop("depth", "SPY 3"))
    await paused.wait()
    run.cancel()
    answer = await run
    assert answer["count"] == 1 and answer["depth"][0]["iteration"] == 1
    assert "Stopped during sleep!" in logs.messages("WARNING")
    assert not broker._depthSubs


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="Command 'IOpDepth' requires"):
        await offline_sim_host.runop("depth", "SPY")


async def test_a_subscription_the_gateway_refuses_is_said_as_refused(
    clock, data_dir, monkeypatch, logs
):
    """Past the gateway's cap on depth subscriptions the book never fills: the command says the
    refusal with the gateway's words instead of waiting out a book that is late."""
    from ib_async import Stock

    from velkor.sim.gateway import session

    from support.simgateway import wire_host

    monkeypatch.setattr(session, "MAX_DEPTH_SUBSCRIPTIONS", 1)
    async with wire_host(clock, data_dir) as host:
        (aapl,) = await host.ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
        host.ib.reqMktDepth(aapl, numRows=5)  # the one the gateway serves this client
        answer = await host.runop("depth", "SPY")
        books = len(host.simGateway.model._depthSubs)
    assert answer == {
        "error": "The gateway refused market depth for SPY: its cap on depth subscriptions is "
        "reached (error 309: Max number (1) of market depth requests has been reached)"
    }
    assert logs.messages("ERROR")[-1] == answer["error"]
    assert books == 1  # the one it kept, not the refused one
