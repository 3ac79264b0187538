"""The `quote` command: its own subscriptions, a bounded wait for the slow fields, one table."""

import asyncio
import math

import pytest

from support.bounds import within
from support.loops import substitute_sleep

from velkor.cmds.market_data import quote as quote_module
from velkor.cmds.market_data.quote import IOpQuote
from velkor.helpers import contractForName

COLUMNS = [
    "symbol",
    "secType",
    "conId",
    "bid",
    "bidSize",
    "ask",
    "askSize",
    "last",
    "lastSize",
    "volume",
    "open",
    "high",
    "low",
    "close",
    "vwap",
    "halted",
    "shortable",
    "shortableShares",
    "openInterest",
    "histVolatility",
    "impliedVolatility",
]


@pytest.fixture
def subscriptions(broker, monkeypatch):
    """(call, contract) of every market-data request and cancellation the broker sees."""
    calls = []
    for name in ("reqMktData", "cancelMktData"):
        real = getattr(broker, name)

        def spy(contract, *args, _real=real, _name=name, **kw):
            calls.append((_name, contract.symbol))
            return _real(contract, *args, **kw)

        monkeypatch.setattr(broker, name, spy)
    return calls


def test_declaration():
    assert quote_module.__doc__ == "Command: quote\n\nCategory: Live Market Quotes\n"
    assert IOpQuote.__command_names__ == ["quote"] and IOpQuote.requires_gateway is True
    assert IOpQuote.__doc__.startswith(
        "Quote: Run a temporary quote request and print results.\n\n    Usage:\n"
    )


@pytest.mark.in_process  # answered at once: a gateway's first ticks come a moment later
async def test_complete_quotes_are_reported_at_once(sim_host, broker, subscriptions, sleeps, logs):
    answer = await sim_host.runop("quote", "SPY AAPL SPY")
    assert answer["symbols"] == ["SPY", "AAPL", "SPY"] and answer["count"] == 3
    rows = answer["quotes"]
    assert [list(r) for r in rows] == [COLUMNS] * 3
    assert [r["symbol"] for r in rows] == ["SPY", "AAPL", "SPY"]
    spy = broker.market.underlying("STK", "SPY")
    assert (
        rows[0]["last"] == spy.price
        and rows[0]["shortable"] == 3.0
        and rows[0]["bid"] < rows[0]["ask"]
    )
    assert sleeps == [] and not logs.messages("WARNING")
    assert "Requesting tickers for SPY, AAPL, SPY" in logs.messages("INFO")
    assert "Row count: 3" in logs.messages("INFO")
    assert subscriptions == [("reqMktData", s) for s in ("SPY", "AAPL", "SPY")] + [
        ("cancelMktData", s) for s in ("SPY", "AAPL", "SPY")
    ]
    assert not broker._mktSubs


@pytest.mark.in_process  # answered at once: a gateway's first ticks come a moment later
async def test_each_kind_waits_only_for_the_fields_its_ticks_bring(sim_host, sleeps, logs):
    # An index, a future and an option never get short-sale figures: no wait for them.
    answer = await sim_host.runop("quote", "SPX /ESH6 SPXW260109C06000000 SPY")
    assert [q["secType"] for q in answer["quotes"]] == ["IND", "FUT", "OPT", "STK"]
    assert math.isnan(answer["quotes"][0]["shortable"])
    assert sleeps == [] and not logs.messages("WARNING") and not logs.messages("ERROR")


async def test_over_the_wire_the_answer_comes_with_the_data_not_after_a_pause(
    sim_host, monkeypatch, logs
):
    # Pauses that never end: the quote can only answer because the tickers' update ended its
    # wait as soon as the data was there.
    endless_pauses(monkeypatch)
    answer = await within(sim_host.runop("quote", "SPY AAPL"), "the quote")
    assert answer["count"] == 2 and all(q["shortable"] == 3.0 for q in answer["quotes"])
    # the first check, before any data came, is the only one that failed
    assert logs.messages("WARNING") == ["Waiting for data to arrive... (attempt 0 of 10)"]


@pytest.mark.parametrize(
    "symbol, fields, missing",
    [
        ("SPY", {"shortable": math.nan}, "SPY (shortable)"),  # NaN: not arrived yet
        (
            "SPY",
            {"histVolatility": 0.0, "shortableShares": math.nan},
            "SPY (histVolatility, shortableShares)",
        ),
        (
            "SPX",
            {"impliedVolatility": math.nan},
            "SPX (impliedVolatility)",
        ),  # an index does send it
    ],
)
async def test_the_wait_is_bounded_and_names_what_never_came(
    sim_host, broker, sleeps, logs, symbol, fields, missing
):
    (contract,) = await sim_host.qualify(contractForName(symbol))
    broker.setQuote(contract, **fields)
    answer = await sim_host.runop("quote", f"AAPL {symbol}")
    assert sleeps == [1.33] * 10
    # ten checks, each failed one said before its pause, numbered from 0
    assert logs.messages("WARNING") == [
        f"Waiting for data to arrive... (attempt {i} of 10)" for i in range(10)
    ] + [f"Still missing: {missing}"]
    assert logs.messages("ERROR") == ["All data didn't arrive. Reporting partial results."]
    assert answer["count"] == 2 and not broker._mktSubs


async def test_the_wait_follows_the_module_settings(sim_host, broker, sleeps, logs, monkeypatch):
    monkeypatch.setattr(quote_module, "ATTEMPT_LIMIT", 3)
    monkeypatch.setattr(quote_module, "ATTEMPT_PAUSE", 0.5)
    (spx,) = await sim_host.qualify(contractForName("SPX"))
    broker.setQuote(spx, histVolatility=math.nan)
    answer = await sim_host.runop("quote", "SPX")
    assert sleeps == [0.5] * 3 and answer["count"] == 1
    assert logs.messages("WARNING")[:3] == [
        f"Waiting for data to arrive... (attempt {i} of 3)" for i in (0, 1, 2)
    ]


async def test_one_complete_ticker_waits_for_the_other(sim_host, broker, sleeps):
    (spx,) = await sim_host.qualify(contractForName("SPX"))
    broker.setQuote(spx, histVolatility=math.nan)
    answer = await sim_host.runop("quote", "AAPL SPX")
    assert len(sleeps) == 10 and answer["count"] == 2


@pytest.mark.parametrize(
    "words, error, named",
    [
        ("", "No symbols requested", None),
        # the list names the contract the broker did not know, as asked (it read "[..., None, ...]")
        ("SPY NOSUCH AAPL", "Contract lookup failed", "Stock(symbol='NOSUCH', exchange='SMART'"),
        ("SPY 12+", "Contract lookup failed", ", None]"),  # not a symbol at all: nothing to name
    ],
)
async def test_failures_subscribe_nothing(sim_host, subscriptions, logs, words, error, named):
    answer = await sim_host.runop("quote", words)
    assert answer["error"] == error
    if words:  # the words whose look-up failed are named beside the error
        assert answer["details"] == f"no contract found for {words.split()[1]}"
    assert subscriptions == []
    if words:
        assert logs.messages("ERROR")[0] == "Not all contracts reported successful lookup!"
        assert named in logs.messages("ERROR")[1]
    else:
        assert logs.messages("ERROR") == ["No symbols requested?"]


async def test_every_subscription_ends_when_the_run_is_cancelled(
    sim_host, broker, subscriptions, sleeps
):
    (spx,) = await sim_host.qualify(contractForName("SPX"))
    broker.setQuote(spx, histVolatility=math.nan)
    run = asyncio.ensure_future(sim_host.runop("quote", "SPY SPX"))
    while 1.33 not in sleeps:
        await asyncio.sleep(0)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    await broker.settle()  # the cancellations on their way to the gateway
    assert [c for c in subscriptions if c[0] == "cancelMktData"] == [
        ("cancelMktData", "SPY"),
        ("cancelMktData", "SPX"),
    ]
    assert not broker._mktSubs


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpQuote' requires a live market data gateway"
    ):
        await offline_sim_host.runop("quote", "SPY")


async def test_an_option_shows_its_own_open_interest(sim_host, sleeps):
    # A gateway sends an option's open interest as that of its side (calls, puts).
    answer = await sim_host.runop("quote", "SPXW260109C06000000 SPXW260109P06000000")
    assert all(q["openInterest"] > 0 for q in answer["quotes"])


def endless_pauses(monkeypatch) -> None:
    """The quote's pauses never end: it answers only when what it waits for has come."""
    real = asyncio.sleep

    async def endless(seconds, result=None):
        if seconds == 1.33:
            await asyncio.Event().wait()
        return await real(seconds, result)

    substitute_sleep(monkeypatch, endless)


@pytest.mark.parametrize(
    "terminal_lines, said",
    [
        # this terminal holds every line of the account: no live quote is asked for at all
        (2, "this terminal holds every market-data line of the account (MARKET_DATA_LINES: 2)"),
        # another terminal holds them: the gateway refuses the live quote, and a snapshot follows
        (100, "the gateway has no market-data line left"),
    ],
)
async def test_a_quote_served_by_a_snapshot_says_what_it_cannot_bring_and_waits_for_no_more(
    sim_host, monkeypatch, logs, terminal_lines, said
):
    from velkor.cli.host import lines as market_lines
    from velkor.sim.gateway import session as gateway_session

    monkeypatch.setattr(gateway_session, "MAX_MARKET_DATA_LINES", 2)
    monkeypatch.setattr(market_lines, "MARKET_DATA_LINES", terminal_lines)
    monkeypatch.setattr(market_lines, "TRADER_LINES", 1)
    assert len((await sim_host.runop("add", "AAPL MSFT"))["added"]) == 2  # every line taken
    endless_pauses(monkeypatch)
    answer = await within(sim_host.runop("quote", "SPY"), "the quote")
    (row,) = answer["quotes"]
    assert row["bid"] < row["ask"] and math.isnan(row["impliedVolatility"])  # the snapshot's
    warnings = logs.messages("WARNING")
    assert (
        "No market-data line left for SPY: a snapshot stands in, which never brings "
        "impliedVolatility, histVolatility, shortable, shortableShares"
    ) in warnings
    assert not logs.messages("ERROR")  # no wait ran out
    # the host's own line, gathered over a burst of them, names the cap
    await within(_logged(logs, f"No live quote for SPY: {said}"), "the host's line")


async def test_a_quote_that_waits_holds_up_no_other_line(sim_host, broker, monkeypatch, logs):
    (spx,) = await sim_host.qualify(contractForName("SPX"))
    broker.setQuote(spx, histVolatility=math.nan)  # never comes: the quote waits its whole bound
    endless_pauses(monkeypatch)
    quoting = asyncio.ensure_future(sim_host.runop("quote", "SPX"))
    try:
        await within(
            _logged(logs, "Waiting for data to arrive... (attempt 0 of 10)"), "the quote's wait"
        )
        answer = await within(sim_host.runop("buy", "AAPL 1 LMT 100"), "the order")
        assert [(t.contract.symbol, t.order.totalQuantity) for t in broker.trades()] == [
            ("AAPL", 1)
        ]
        assert answer["orderId"] == broker.trades()[0].order.orderId and not quoting.done()
    finally:
        quoting.cancel()


async def _logged(logs, start: str) -> None:
    """Until a warning that starts with `start` is logged."""
    while not any(m.startswith(start) for m in logs.messages("WARNING")):
        await asyncio.sleep(0.01)
