"""The dge command: dealer gamma exposure from Tradier's open interest, the live price and
implied volatility, and Black-Scholes gamma."""

import math
from datetime import datetime
from statistics import NormalDist

import pytest
from support.tradier import chain

import velkor.helpers
from velkor.sim.market import EASTERN
from velkor.cmds.indicators import dge
from velkor.cmds.indicators.dge import bsm_gamma

NAN = math.nan


def closed_form_gamma(spot, strike, iv, t, rate=0.05):
    """Gamma written from the textbook formula, with the library's normal density."""
    root_t = math.sqrt(t)
    d1 = (math.log(spot / strike) + (rate + iv**2 / 2) * t) / (iv * root_t)
    return NormalDist().pdf(d1) / (spot * iv * root_t)


@pytest.mark.parametrize(
    "args",
    [
        (100, 100, 0.2, 1.0),
        (100, 100, 0.2, 1.0, 0.0),
        (187.5, 150, 0.2534, 101 / 365),
        (50, 80, 0.9, 0.01),
        (5800.0, 5805.0, 0.12, 1 / 365, 0.043),
        (1e-3, 1e-3, 3.0, 30.0),
    ],
)
def test_gamma_matches_the_closed_form(args):
    assert bsm_gamma(*args) == pytest.approx(closed_form_gamma(*args), rel=1e-12)


def test_gamma_reference_values_and_keywords():
    assert bsm_gamma(100, 100, 0.2, 1.0) == pytest.approx(0.0187620173, abs=1e-10)
    assert bsm_gamma(spot=100, strike=100, iv=0.2, t_years=1, rate=0) == pytest.approx(
        0.0198476274, abs=1e-10
    )


@pytest.mark.parametrize(
    "args, expected",
    [
        ((100, 0, 0.2, 0.0), 0.0),  # no time left: the zero strike is never divided by
        ((100, 100, 0.2, -1.0), 0.0),
        ((100, 100, 0.0, 1.0), 0.0),
        ((100, 100, -0.1, 1.0), 0.0),
        ((0, 100, 0.2, 1.0), 0.0),
        ((-5, 100, 0.2, 1.0), 0.0),
        ((100, 1000, 0.2, 1 / 365), 0.0),  # the density underflows
    ],
)
def test_gamma_is_zero_without_time_volatility_spot_or_density(args, expected):
    result = bsm_gamma(*args)
    assert result == expected and math.copysign(1, result) == 1


@pytest.mark.parametrize("position", range(5))
def test_a_nan_argument_gives_nan(position):
    args = [100.0, 100.0, 0.2, 1.0, 0.05]
    args[position] = NAN
    assert math.isnan(bsm_gamma(*args))


@pytest.mark.parametrize(
    "args, error, match",
    [
        ((100, 0, 0.2, 1.0), ZeroDivisionError, "float division"),
        ((100, -100, 0.2, 1.0), ValueError, "math domain error"),
        ((100, math.inf, 0.2, 1.0), ValueError, "math domain error"),
        ((100, "100", 0.2, 1.0), TypeError, "strike"),
        ((100, 100, 0.2), TypeError, "bsm_gamma"),
        ((100, 100, 0.2, 1.0, 0.05, 1), TypeError, "bsm_gamma"),
    ],
)
def test_gamma_refusals(args, error, match):
    with pytest.raises(error, match=match):
        bsm_gamma(*args)


def test_the_module_names_the_shared_chain_request():
    assert dge.fetch_chain_oi_from_tradier is velkor.helpers.fetch_chain_oi_from_tradier
    assert dge.__doc__ == "Command: dge - Dealer Gamma Exposure analysis.\n\nCategory: Utilities"
    assert dge.IOpDGE.__doc__.startswith(
        "Calculate Dealer Gamma Exposure (DGE) for an options expiration."
    )


@pytest.fixture
async def aapl(sim_host, broker, quoted):
    """AAPL quoted at last 200 with a 25 % implied volatility (exact ticker fields)."""
    (entry,) = await quoted("AAPL")

    def set_fields(**fields):
        broker.setQuote(entry.contract, **fields)

    set_fields(last=200.0, impliedVolatility=0.25)
    return set_fields


SPOT, IV = 200.0, 0.25
T = 101 / 365  # 2026-01-06 to 2026-04-17


def exposure(strike, oi, t=T):
    return closed_form_gamma(SPOT, strike, IV, t) * oi * SPOT * 100


async def test_exposure_totals_walls_and_strikes(sim_host, aapl, tradier, logs):
    tradier.chains[("AAPL", "2026-04-17")] = chain(
        {"strike": 190.0, "option_type": "call", "open_interest": 1000},
        {"strike": 200, "option_type": "call", "open_interest": 500},
        {"strike": 190.0, "option_type": "put", "open_interest": 800},
        {"strike": 180.0, "option_type": "put", "open_interest": 300},
        {
            "strike": 200.0,
            "option_type": "call",
            "open_interest": 100,
        },  # replaces the 200 call's exposure
        {"strike": 210.0, "option_type": "Call", "open_interest": 50},  # not "call": a put
        {"strike": 0, "option_type": "call", "open_interest": 10},
        {"strike": 220.0, "option_type": "call", "open_interest": None},
        {"strike": 230.0, "option_type": "", "open_interest": 10},
        {"option_type": "put", "open_interest": 10},
    )
    answer = await sim_host.runop("dge", "aapl 04-17 extra words")
    calls = {190.0: exposure(190, 1000), 200: exposure(200, 100)}
    puts = {190.0: exposure(190, 800), 180.0: exposure(180, 300), 210.0: exposure(210, 50)}
    call_total, put_total = sum(calls.values()), sum(puts.values())
    assert list(answer) == [
        "symbol",
        "expiration",
        "tradier_expiration",
        "underlying_price",
        "implied_volatility",
        "time_to_expiry_years",
        "total_call_dge",
        "total_put_dge",
        "net_dge",
        "total_call_oi",
        "total_put_oi",
        "gamma_wall_call",
        "gamma_wall_put",
        "call_dge_by_strike",
        "put_dge_by_strike",
    ]
    assert answer["symbol"] == "AAPL" and answer["expiration"] == "260417"
    assert answer["tradier_expiration"] == "2026-04-17"
    assert (
        answer["underlying_price"],
        answer["implied_volatility"],
        answer["time_to_expiry_years"],
    ) == (200.0, 0.25, round(T, 4))
    assert answer["total_call_dge"] == pytest.approx(round(call_total), abs=1)
    assert answer["total_put_dge"] == pytest.approx(round(put_total), abs=1)
    assert answer["net_dge"] == pytest.approx(round(call_total - put_total), abs=1)
    assert (answer["total_call_oi"], answer["total_put_oi"]) == (1600, 1150)
    assert (answer["gamma_wall_call"], answer["gamma_wall_put"]) == (190.0, 190.0)
    by_size = lambda side: sorted(side, key=lambda k: -abs(side[k]))  # noqa: E731
    assert [row["strike"] for row in answer["call_dge_by_strike"]] == by_size(calls)
    assert [row["strike"] for row in answer["put_dge_by_strike"]] == by_size(puts)
    for row in answer["call_dge_by_strike"] + answer["put_dge_by_strike"]:
        assert isinstance(row["dge"], float) and row["dge"] == round(row["dge"])
    assert answer["put_dge_by_strike"][0]["dge"] == pytest.approx(round(puts[190.0]), abs=1)
    info = logs.messages("INFO")
    assert info[0] == "[dge] Symbol: AAPL, Expiration: 260417 (Tradier: 2026-04-17)"
    assert info[1] == "[dge] Spot: $200.00, IV: 25.00%"
    assert info[2] == f"[dge] T = {T:.4f} years, 10 contracts in chain"
    assert info[3].startswith("[dge] Done. Call DGE: ") and info[3].count(",") >= 4
    assert info[4] == "[dge] Gamma wall - Call: 190.0, Put: 190.0"


async def test_ten_strikes_a_side_largest_first(sim_host, aapl, tradier):
    strikes = [150.0 + 5 * i for i in range(14)]
    tradier.chains[("AAPL", "2026-04-17")] = chain(
        *({"strike": k, "option_type": "put", "open_interest": 100} for k in strikes)
    )
    answer = await sim_host.runop("dge", "AAPL 2026-04-17")
    listed = [row["strike"] for row in answer["put_dge_by_strike"]]
    assert listed == sorted(strikes, key=lambda k: -exposure(k, 100))[:10]
    assert answer["gamma_wall_put"] == listed[0] and answer["net_dge"] < 0
    assert (answer["total_call_dge"], answer["gamma_wall_call"], answer["call_dge_by_strike"]) == (
        0,
        None,
        [],
    )
    assert isinstance(answer["total_call_dge"], int)


async def test_every_record_skipped_still_answers(sim_host, aapl, tradier, logs):
    tradier.chains[("AAPL", "2026-04-17")] = chain(
        {"strike": 200.0, "option_type": "call", "open_interest": 0}
    )
    answer = await sim_host.runop("dge", "AAPL 04-17")
    assert {
        k: answer[k]
        for k in (
            "total_call_dge",
            "total_put_dge",
            "net_dge",
            "total_call_oi",
            "total_put_oi",
            "gamma_wall_call",
            "gamma_wall_put",
            "call_dge_by_strike",
            "put_dge_by_strike",
        )
    } == {
        "total_call_dge": 0,
        "total_put_dge": 0,
        "net_dge": 0,
        "total_call_oi": 0,
        "total_put_oi": 0,
        "gamma_wall_call": None,
        "gamma_wall_put": None,
        "call_dge_by_strike": [],
        "put_dge_by_strike": [],
    }
    assert logs.messages("INFO")[-1] == "[dge] Gamma wall - Call: None, Put: None"


@pytest.mark.parametrize(
    "expiration_date, years",
    [
        ("2026-01-06", 0.0027),
        ("2025-12-01", 0.0027),
        ("2027-01-06", 1.0),
        ("2026-02-30", 0.0822),
        ("20260417", 0.2767),
        ("2026-W16-5", 0.2767),
        (20260417, 0.0822),
    ],
)
async def test_time_to_expiry(sim_host, aapl, tradier, logs, expiration_date, years):
    records = [
        {"strike": 200.0, "option_type": "call", "open_interest": 1, "expiration_date": None},
        {"strike": 200.0, "option_type": "put", "open_interest": 1, "expiration_date": ""},
        {
            "strike": 200.0,
            "option_type": "put",
            "open_interest": 1,
            "expiration_date": expiration_date,
        },
        {
            "strike": 210.0,
            "option_type": "put",
            "open_interest": 1,
            "expiration_date": "2030-01-01",
        },
    ]
    tradier.chains[("AAPL", "2026-04-17")] = {"options": {"option": records}}
    answer = await sim_host.runop("dge", "AAPL 04-17")
    assert answer["time_to_expiry_years"] == years
    assert f"[dge] T = {years:.4f} years, 4 contracts in chain" in logs.messages("INFO")
    assert answer["total_put_oi"] == 3  # a record of another expiration still counts


@pytest.mark.parametrize(
    "body, error",
    [
        ({}, "Could not fetch OI from Tradier for AAPL 2026-04-17."),
        ({"options": None}, "No options returned from Tradier for AAPL 2026-04-17."),
        ({"options": {"option": []}}, "No options returned from Tradier for AAPL 2026-04-17."),
        (
            {"options": {"option": [{"strike": 1.0, "option_type": "put", "open_interest": 1}]}},
            "No expiration_date in Tradier response for AAPL.",
        ),
    ],
)
async def test_answers_without_options(sim_host, aapl, tradier, body, error):
    tradier.chains[("AAPL", "2026-04-17")] = body
    assert await sim_host.runop("dge", "AAPL 04-17") == {"error": error}


async def test_a_single_option_record_is_read_as_a_list(sim_host, aapl, tradier):
    record = {
        "strike": 200.0,
        "option_type": "call",
        "open_interest": 10,
        "expiration_date": "2026-04-17",
    }
    tradier.chains[("AAPL", "2026-04-17")] = {"options": {"option": record}}
    answer = await sim_host.runop("dge", "AAPL 04-17")
    assert answer["total_call_oi"] == 10 and answer["gamma_wall_call"] == 200.0


@pytest.mark.parametrize(
    "typed, expiration, tradier_form",
    [
        ("04-17", "260417", "2026-04-17"),
        ("4-7", "260407", "2026-04-07"),
        ("2026-04-17", "20260417", "2026-04-17"),
        ("2026-4-17", "20260417", "2026-04-17"),
        ("26-04-17", "260417", "2026-04-17"),
        ("20260417", "20260417", "2026-04-17"),
        ("260417", "260417", "2026-04-17"),
        ("AAPL260417C00150000", "260417", "2026-04-17"),
    ],
)
async def test_expiration_forms(sim_host, aapl, tradier, logs, typed, expiration, tradier_form):
    await sim_host.runop("dge", f"AAPL {typed}")
    assert (
        logs.messages("INFO")[0]
        == f"[dge] Symbol: AAPL, Expiration: {expiration} (Tradier: {tradier_form})"
    )
    [(_, query, _)] = tradier.requests
    assert query == f"symbol=AAPL&expiration={tradier_form}"


async def test_a_month_day_falls_in_the_current_year(sim_host, aapl, tradier, clock, logs):
    clock.set(datetime(2027, 3, 1, 10, 0, tzinfo=EASTERN))
    await sim_host.runop("dge", "AAPL 01-05")
    assert (
        logs.messages("INFO")[0] == "[dge] Symbol: AAPL, Expiration: 270105 (Tradier: 2027-01-05)"
    )


USAGE = {"error": "Usage: dge <SYMBOL> <EXPIRATION> (e.g., dge AAPL 04-17)"}


@pytest.mark.parametrize(
    "words",
    [
        "",
        "AAPL",
        "AAPL 13-45",
        "AAPL 04-17-2026",
        "AAPL 0417",
        "AAPL 2026-02-30",
        "AAPL 1-2-3-4",
        "AAPL ABCDEFGHIJK",
        "AAPL AAPL2604C0015",
        "AAPL 2026-04-1x",
        '"AAPL" ""',
        "AAPL SPXW260417P05800000-SPXW",
    ],
)
async def test_usage_for_missing_or_malformed_words(sim_host, aapl, tradier, words):
    assert await sim_host.runop("dge", words) == USAGE
    assert tradier.requests == []


@pytest.mark.parametrize(
    "words, fields, error",
    [
        ("XYZ!! 04-17", {}, "Could not find contract for XYZ!!"),
        ("NOSUCH 04-17", {}, "Could not find contract for NOSUCH"),
        ("spy 04-17", {}, "Symbol SPY not found. Add it first with 'add SPY'."),
        ("AAPL 04-17", {"last": 0.0}, "No live price for AAPL. Add with 'add AAPL' first."),
        ("AAPL 04-17", {"last": NAN}, "No live price for AAPL. Add with 'add AAPL' first."),
        (
            "AAPL 04-17",
            {"impliedVolatility": NAN},
            "No implied volatility for AAPL. Add with 'add AAPL' first.",
        ),
    ],
)
async def test_missing_inputs(sim_host, aapl, tradier, words, fields, error):
    aapl(**fields)
    assert await sim_host.runop("dge", words) == {"error": error}
    assert tradier.requests == []


async def test_without_a_token_nothing_is_asked(sim_host, aapl, tradier, monkeypatch):
    monkeypatch.delenv("TRADIER_KEY")
    assert await sim_host.runop("dge", "AAPL 04-17") == {
        "error": "Could not fetch OI from Tradier for AAPL 2026-04-17."
    }
    assert tradier.requests == []


async def test_an_unreachable_service_reaches_the_caller(sim_host, aapl, monkeypatch):
    import httpx

    monkeypatch.setenv("TRADIER_KEY", "k")
    monkeypatch.setenv("VELKOR_TRADIER_URL", "http://127.0.0.1:9")
    with pytest.raises(httpx.ConnectError):
        await sim_host.runop("dge", "AAPL 04-17")


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpDGE"):
        await offline_sim_host.runop("dge", "AAPL 04-17")


def test_the_terminal_runs_it(run_terminal, tradier):
    tradier.chains[("AAPL", "2026-04-17")] = chain(
        {"strike": 240.0, "option_type": "call", "open_interest": 100}
    )
    done = run_terminal("add AAPL", "dge AAPL 04-17", "dge AAPL 04-31")
    assert (
        "'gamma_wall_call': 240.0" in done.stdout
        and "'tradier_expiration': '2026-04-17'" in done.stdout
    )
    assert "error: Usage: dge <SYMBOL> <EXPIRATION>" in done.stdout and done.returncode == 1
