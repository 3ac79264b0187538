"""The straddle command: the underlying, the at-the-money price, the expiration and the legs
it adds as one spread quote."""

import math
from datetime import datetime

import pytest
from support.dispatched import dispatched  # noqa: F401

import velkor.helpers
from velkor.sim.market import EASTERN
from velkor.cmds.indicators.straddle import IOpStraddleQuote

STRIKES = [float(s) for s in range(80, 121)]


@pytest.fixture
def market(sim_host, broker, quoted):
    """An underlying quoted at exact ticker fields, its strike lists served from the chain cache."""

    async def place(word="AAPL", chain=None, expirations=None, **fields):
        (entry,) = await quoted(word)
        broker.setQuote(entry.contract, **(fields or {"bid": 100.2, "ask": 100.4}))
        sim_host.cache.set(("chains", chain or word), expirations or {"20260106": STRIKES})
        return entry

    return place


def spread(legs, root="AAPL", expiry="260106", suffix=""):
    """The add argument for legs written "+C100 -P90" (+ bought, - sold)."""
    texts = [
        f"{'BUY' if leg[0] == '+' else 'SELL'} 1 {root}{expiry}{leg[1]}{round(float(leg[2:]) * 1000):08d}{suffix}"
        for leg in legs.split()
    ]
    return '"' + " ".join(texts) + '"'


def spread_line(put, atm, call):
    return (
        f"[AAPL :: AAPL] USING SPREAD: [put {put:.2f}] <-(${atm - put:,.2f} wide)-> [atm {atm:.2f}] "
        f"<-(${call - atm:,.2f} wide)-> [call {call:.2f}]"
    )


@pytest.mark.parametrize(
    "words, legs, line",
    [
        ("", "+C100 +P100", (100, 100, 100)),
        ("-0", "-C100 -P100", (100, 100, 100)),
        ("0 -10", "+C100 +P100 -C110 -P90", None),
        ("10", "+C110 +P90", (90, 100, 110)),
        ("+5", "+C105 +P95", (95, 100, 105)),
        ("2.5e0", "+C103 +P98", (98, 100, 103)),
        ("S 10", "+C110 +P90", None),
        ("strangle 10", "+C110 +P90", None),
        ("v c 0 10", "+C100 -C110", None),
        ("vertical call 0 10", "+C100 -C110", None),
        ("V P -5 -10", "+P95 -P90", None),
        ("V PS -5 -10", "+P95 -P80 -P90", None),
        ("V CS 5 10", "+C105 -C110 -C115", None),
        ("V C 5 10 15", "+C105 +C115 -C110", None),
        ("V C 5 V P 5", "+C105 -P105", None),
        ("V C 5 S 10 V C 5", "+C105 +C105 +C110 +P90", None),
        ("0 0", "+C100 +C100 +P100 +P100", None),
        ("V C 0 10 STRADDLE 0", "+C100 +C100 +P100 -C110", None),
    ],
)
async def test_legs_from_the_words(sim_host, market, dispatched, logs, words, legs, line):
    await market()  # the money at 100.3, strikes 80 to 120
    await sim_host.runop("straddle", f"aapl {words}")
    assert dispatched[-1] == ("add", spread(legs))
    assert [m for m in logs.messages("INFO") if "USING SPREAD" in m] == (
        [spread_line(*line)] if line else []
    )


@pytest.mark.parametrize(
    "words", ["P 5", "V 5", "V C 5 CALL", "5x", "1,5", "nan", "-inf", "V C 5 1e"]
)
async def test_refused_words_add_nothing(sim_host, market, dispatched, words):
    await market()
    with pytest.raises(ValueError, match="straddle: "):
        await sim_host.runop("straddle", f"AAPL {words}")
    assert [word for word, _ in dispatched] == ["straddle", "chain"]


@pytest.mark.parametrize("words", ["V", "V P"])
async def test_no_legs_add_nothing(sim_host, market, dispatched, logs, words):
    await market()
    assert await sim_host.runop("straddle", f"AAPL {words}") is None
    assert logs.messages("INFO")[-1] == "Legs Report: []"
    assert logs.messages("ERROR") == ["No legs generated? What went wrong?"]
    assert [word for word, _ in dispatched] == ["straddle", "chain"]


async def test_a_vertical_ended_by_straddle_is_an_error_answer(sim_host, market, dispatched):
    await market()
    answer = await sim_host.runop("straddle", "AAPL V C 5 10 STRADDLE")
    assert answer == {
        "error": "straddle: STRADDLE takes a width after it (AAPL V C 5 10 STRADDLE): the two legs "
        "before it are a vertical"
    }
    assert [word for word, _ in dispatched] == ["straddle", "chain"]


@pytest.mark.parametrize(
    "strikes, bid, ask, field",
    [
        ([2.0, 2.01, 2.02], 2.0, 2.02, "00002010"),  # 2.01 * 1000 is 2009.99... in binary
        ([12.0, 12.5, 13.0], 12.4, 12.6, "00012500"),
        ([99000.0, 100000.0], 99990.0, 100010.0, "100000000"),
    ],
)
async def test_strike_digits(sim_host, market, dispatched, strikes, bid, ask, field):
    await market(expirations={"20260106": strikes}, bid=bid, ask=ask)
    await sim_host.runop("straddle", "AAPL 0")
    assert dispatched[-1] == ("add", f'"BUY 1 AAPL260106C{field} BUY 1 AAPL260106P{field}"')


@pytest.mark.parametrize(
    "word, quote, chain, root, suffix, looked_up",
    [
        ("AAPL-XYZ", "AAPL", "AAPL", "AAPL", "-XYZ", "[AAPL] Looking up: "),
        ("spx", "SPX", "SPX", "SPXW", "", "[I:SPX] Looking up: "),
        ("/ESH6", "/ESH6", "/ES", "/ES", "", "[/ESH6] Looking up: "),
        ("/ES-EW1", "/ESH6", "/ES", "/ES", "-EW1", "[/ES] Looking up: "),
        (":0", "AAPL", "AAPL", "AAPL", "", None),
    ],
)
async def test_underlying_names(
    sim_host, market, dispatched, logs, word, quote, chain, root, suffix, looked_up
):
    entry = await market(quote, chain=chain)
    answer = await sim_host.runop("straddle", f"{word} 0")
    assert dispatched[1:] == [("chain", chain), ("add", spread("+C100 +P100", root, suffix=suffix))]
    assert answer == {
        "added": [],
        "failed": [spread("+C100 +P100", root, suffix=suffix).strip('"')],
    }
    debug = logs.messages("DEBUG")
    assert (
        any(m.startswith(looked_up) for m in debug)
        if looked_up
        else not any("Looking up" in m for m in debug)
    )
    # The host's own contract keeps its local symbol.
    assert sim_host.conIdCache[entry.contract.conId].localSymbol == entry.contract.localSymbol != ""


async def test_refused_underlyings(sim_host, market, quoted, logs):
    await quoted("SPY260116C00590000")
    assert await sim_host.runop("straddle", ":0 0") is None  # an option's row
    assert logs.messages("ERROR")[0].startswith(
        "Spreads are only supported on stocks and futures and index options, "
        "but you tried to run a spread on: Option("
    )
    for word, error in [
        ("A-B-C", "more than one '-'"),
        (":7", "no quote row :7"),
        ("NOSUCH", r"^Why isn't contract qualified\? contract=Stock\(symbol='NOSUCH'"),
    ]:
        with pytest.raises(ValueError, match=error):
            await sim_host.runop("straddle", f"{word} 0")
    assert await sim_host.runop("straddle", "15") == {
        "error": "Invalid arguments for 'straddle'. See help for usage."
    }


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpStraddleQuote"):
        await offline_sim_host.runop("straddle", "AAPL")


NAN = math.nan


@pytest.mark.parametrize(
    "word, fields, roundto, price, warned",
    [
        ("AAPL", {"bid": 100.0, "ask": 101.0}, None, "100.50", False),
        ("AAPL", {"bid": 100.0, "ask": 101.0, "last": NAN}, None, "100.50", False),
        ("AAPL", {"bid": NAN, "ask": 101.0, "last": 99.0}, None, "99.00", True),
        ("SPX", {"bid": NAN, "ask": NAN, "last": 5800.0}, None, "5,800.00", False),
        ("SPX", {"bid": 5801.3, "ask": 5801.3}, 5, "5,801.30", False),
        ("/ESH6", {"bid": 5801.3, "ask": 5801.3}, 5, "5,800.00", False),
        ("/ESH6", {"bid": 5802.5, "ask": 5802.5}, "5", "5,800.00", False),
        ("/ESH6", {"bid": 5807.5, "ask": 5807.5}, 5.9, "5,810.00", False),
        ("/ESH6", {"bid": 1000.0, "ask": 1000.0}, 5, "1,000.00", False),
        ("/ESH6", {"bid": 5801.3, "ask": 5801.3}, None, "5,801.30", False),
    ],
)
async def test_at_the_money_price(sim_host, market, logs, word, fields, roundto, price, warned):
    if roundto is not None:
        sim_host.localvars["roundto"] = roundto
    await market(word, chain="/ES" if word == "/ESH6" else word, **fields)
    await sim_host.runop("straddle", f"{word} 0")
    assert f"[{word}] Using ATM price: {price}" in logs.messages("INFO")
    assert logs.messages("WARNING") == (
        ["[AAPL] Quotes aren't populated, so using LAST price"] if warned else []
    )


async def test_no_price_at_all_ends_the_run(sim_host, market, dispatched, logs):
    await market(bid=100.0, ask=NAN, last=NAN)
    assert await sim_host.runop("straddle", "AAPL 0") is None
    assert logs.messages("ERROR") == ["No prices are populated, so we can't find a market price!"]
    assert not any(m.startswith("Expiration dates") for m in logs.messages("INFO"))
    assert [word for word, _ in dispatched] == ["straddle", "chain"]


async def test_a_set_price_overrides_the_quote(sim_host, market, dispatched):
    await market(bid=NAN, ask=NAN, last=NAN, expirations={"20260106": [4990.0, 5000.0, 5010.0]})
    command = IOpStraddleQuote(state=sim_host, overrideATM=5000.0)
    command.symbol, command.widths = "AAPL", []
    await command.run()
    assert command.widths == ["0"]
    assert dispatched[-1] == ("add", spread("+C5000 +P5000"))


EXPIRATIONS = {d: STRIKES for d in ("20260109", "20260105", "20260107", "20260106")}


@pytest.mark.parametrize(
    "time, dte, start, chosen",
    [
        ((10, 30), None, "2026-01-06", "20260106"),  # the start date itself counts
        ((15, 59), None, "2026-01-06", "20260106"),
        ((16, 0), None, "2026-01-07", "20260107"),
        ((16, 30), 1, "2026-01-08", "20260109"),
        ((10, 30), "2", "2026-01-08", "20260109"),
        ((10, 30), -1, "2026-01-05", "20260105"),
    ],
)
async def test_expiration_choice(
    sim_host, market, clock, dispatched, logs, time, dte, start, chosen
):
    clock.set(datetime(2026, 1, 6, *time, tzinfo=EASTERN))
    if dte is not None:
        sim_host.localvars["dte"] = dte
    await market(expirations=EXPIRATIONS)
    await sim_host.runop("straddle", "AAPL 0")
    assert "Expiration dates (4): 20260105, 20260106, 20260107, 20260109" in logs.messages("INFO")
    shown = dte if dte is not None else 0
    assert (
        f"Using start date {start} to discover nearest expiration ({shown} DTE): {chosen}"
        in logs.messages("INFO")
    )
    assert dispatched[-1] == ("add", spread("+C100 +P100", expiry=chosen[2:]))


async def test_a_start_after_every_expiration_is_an_error_answer(sim_host, market, dispatched):
    sim_host.localvars["dte"] = 10
    await market(expirations=EXPIRATIONS)
    answer = await sim_host.runop("straddle", "AAPL 0")
    assert answer == {
        "error": "No AAPL expiration on or after 2026-01-16 (10 DTE): the last listed is 20260109"
    }
    assert [word for word, _ in dispatched] == ["straddle", "chain"]


@pytest.mark.parametrize("setting, value", [("dte", "soon"), ("roundto", "five")])
async def test_settings_that_are_no_numbers_fail_the_run(sim_host, market, setting, value):
    sim_host.localvars[setting] = value
    await market("/ESH6", chain="/ES", bid=5801.0, ask=5801.0)
    with pytest.raises(ValueError) as failed:
        await sim_host.runop("straddle", "/ESH6 0")
    assert str(failed.value) == (  # the setting typed long before, named with what it needs
        f"the session setting {setting} is {value!r}: it needs a whole number "
        f"(for example: set {setting} 1)"
    )


async def test_a_quote_that_never_comes(sim_host, market, dispatched, logs, monkeypatch):
    async def nothing(symbols):
        return None

    monkeypatch.setattr(sim_host, "addQuotes", nothing)
    assert await sim_host.runop("straddle", "AAPL 0") is False
    adds = [line for line in dispatched if line[0] == "add"]
    assert adds == [("add", "AAPL")] * 100
    assert (
        logs.messages("INFO").count("[AAPL :: AAPL] Quote doesn't exist yet, adding quote...")
        == 100
    )
    assert logs.messages("ERROR") == ["Quote didn't work? Can't do this without a quote."]


async def test_a_failing_add_during_the_wait(sim_host, dispatched, logs, monkeypatch):
    async def broken(symbols):
        raise RuntimeError("gateway hiccup")

    monkeypatch.setattr(sim_host, "addQuotes", broken)
    assert await sim_host.runop("straddle", "AAPL 0") is False
    [failure] = [r for r in logs if r.level == "ERROR"]
    assert (
        failure.message == "Failed to find symbol for adding quotes!"
        and failure.exception.type is RuntimeError
    )


async def test_a_quote_key_that_cannot_be_found(sim_host, dispatched, logs, monkeypatch):
    real, calls = velkor.helpers.lookupKey, []

    def flaky(contract):
        calls.append(contract)
        if len(calls) == 1:
            raise KeyError("no key")
        return real(contract)

    monkeypatch.setattr(velkor.helpers, "lookupKey", flaky)
    assert await sim_host.runop("straddle", "SPX 0") is False
    assert [line for line in dispatched if line[0] == "add"] == [("add", "SPX")]  # the plain symbol
    assert [(r.message, r.exception.type) for r in logs if r.level == "ERROR"] == [
        ("failed here?", KeyError),
        ("Failed to find symbol for adding quotes!", KeyError),
    ]
    assert not any("Quote doesn't exist" in m for m in logs.messages("INFO"))


async def test_strike_lists_missing_or_empty(sim_host, quoted, logs, monkeypatch):
    await quoted("AAPL")

    async def empty(contract, fetchDates=None):
        return {}

    monkeypatch.setattr(sim_host, "fetchContractExpirations", empty)
    assert await sim_host.runop("straddle", "AAPL 0") is None
    assert logs.messages("ERROR") == ["[AAPL :: AAPL] No strikes found?"]

    async def broken(contract, fetchDates=None):
        raise TimeoutError

    monkeypatch.setattr(sim_host, "fetchContractExpirations", broken)
    with pytest.raises(LookupError, match="no strike lists for AAPL"):
        await sim_host.runop("straddle", "AAPL 0")


async def test_adds_a_live_spread_quote_at_the_money(sim_host, broker):
    """End to end on the simulated market: the strike lists, the expiration and the spread quote."""
    answer = await sim_host.runop("straddle", "AAPL 0")
    [key] = answer["added"]
    bag = sim_host.quoteState[key]
    legs = [sim_host.conIdCache[leg.conId] for leg in bag.contract.comboLegs]
    assert (
        sorted(leg.right for leg in legs) == ["C", "P"] and len({leg.strike for leg in legs}) == 1
    )
    chain = await sim_host.runop("chain", "AAPL")
    strikes = chain["AAPL"][legs[0].lastTradeDateOrContractMonth]
    price = sim_host.quoteState["AAPL"]
    mid = (price.bid + price.ask) / 2
    assert legs[0].strike == min(strikes, key=lambda s: abs(s - mid))
    assert legs[0].lastTradeDateOrContractMonth == min(e for e in chain["AAPL"] if e >= "20260106")
    assert bag.bid == pytest.approx(sum(sim_host.ib.reqMktData(leg).bid for leg in legs))
