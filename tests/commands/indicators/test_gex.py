"""The gex command: gamma exposure of one expiration from Tradier's OI and the quote table."""

import math

import pytest
from support.tradier import chain

import velkor.cmds.indicators.gex as gex_module
from velkor.cmds.indicators.gex import IOpGex


GREEK = "gamma"  # the Greek the shared `spy` fixture places


def side(gamma, oi, spot=500.0):
    return gamma * oi * 100 * spot * spot * 0.01


async def test_exposure_by_strike(sim_host, tradier, spy, logs):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 490.0, "option_type": "call", "open_interest": 1000},
        {"strike": 490.0, "option_type": "put", "open_interest": 200},
        {"strike": 500.0, "option_type": "call", "open_interest": 300},
        {"strike": 500.0, "option_type": "put", "open_interest": 1200},
        {"strike": 510.0, "option_type": "put", "open_interest": 0},
    )
    spy(
        C00490000=0.0123456789,
        P00490000=0.011,
        C00500000=0.02,
        P00500000=0.0225,
        C00510000=0.01,
        P00510000=0.01,
    )
    answer = await sim_host.runop("gex", "spy 4-17")
    assert list(answer) == [
        "symbol",
        "expiration",
        "tradier_expiration",
        "gex",
        "gex_by_call",
        "gex_by_put",
        "total_call_oi",
        "total_put_oi",
        "num_strikes",
        "gex_per_strike",
    ]
    c490, p490, c500, p500 = (
        side(0.0123456789, 1000),
        side(0.011, 200),
        side(0.02, 300),
        side(0.0225, 1200),
    )
    net = c490 - p490 + c500 - p500
    assert answer["symbol"] == "SPY" and answer["expiration"] == "260417"
    assert answer["tradier_expiration"] == "2026-04-17"
    assert answer["gex"] == round(net) and isinstance(answer["gex"], float)
    assert (answer["gex_by_call"], answer["gex_by_put"]) == (round(c490 + c500), round(p490 + p500))
    assert (answer["total_call_oi"], answer["total_put_oi"], answer["num_strikes"]) == (
        1300,
        1400,
        3,
    )
    # Largest absolute net first: the 500 strike is net short gamma.
    assert answer["gex_per_strike"] == [
        {
            "strike": 500.0,
            "call_oi": 300,
            "put_oi": 1200,
            "call_gamma": 0.02,
            "put_gamma": 0.0225,
            "gex": round(c500 - p500, 0),
        },
        {
            "strike": 490.0,
            "call_oi": 1000,
            "put_oi": 200,
            "call_gamma": 0.012346,
            "put_gamma": 0.011,
            "gex": round(c490 - p490, 0),
        },
    ]
    assert logs.messages("INFO")[-4:] == [
        "[gex] Symbol: SPY, Expiration: 260417 (Tradier: 2026-04-17)",
        "[gex] Spot price: $500.0",
        "[gex] Strikes: 3, Call OI: 1,300, Put OI: 1,400",
        f"[gex] Total GEX: {net:,.0f} (Call: {c490 + c500:,.0f}, Put: {p490 + p500:,.0f})",
    ]


async def test_money_estimates_missing_greeks(sim_host, tradier, spy):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 450.0, "option_type": "call", "open_interest": 10},
        {"strike": 455.0, "option_type": "put", "open_interest": 0},
        {"strike": 455.0, "option_type": "call", "open_interest": 0},
        {"strike": 550.0, "option_type": "call", "open_interest": 10},
        {"strike": 550.0, "option_type": "put", "open_interest": 10},
    )
    # 450: both missing (one "call" pair); 455: put NaN (missing though its OI is 0); 550: no Greeks.
    spy(C00455000=0.03, P00455000=math.nan, C00550000="none")

    answer = await sim_host.runop("gex", "SPY 04-17 NoMoney")
    rows = {
        row["strike"]: (row["call_gamma"], row["put_gamma"]) for row in answer["gex_per_strike"]
    }
    assert rows == {450.0: (0.01, 0.01), 550.0: (0.01, 0.01)}  # 455 has no open interest, so no row
    assert answer["num_strikes"] == 3 and answer["gex"] == round(side(0.01, 10))


@pytest.mark.parametrize(
    "quote, spot_line, spot",
    [
        ({"last": math.nan, "bid": 400.0}, "[gex] Spot price: $400.0", 400.0),
        ({"last": 0.0, "bid": 0.0, "ask": 0.0}, "[gex] Spot price: $0", 0.0),
        (None, "[gex] Spot price: $0.0", 0.0),
    ],
)
async def test_spot_price_sources(sim_host, tradier, spy, logs, quote, spot_line, spot):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 400.0, "option_type": "call", "open_interest": 1}
    )
    spy(C00400000=0.02, P00400000=0.02, **(quote or {}))
    if quote is None:
        del sim_host.quoteState["SPY"]
    answer = await sim_host.runop("gex", "SPY 2026-04-17")
    assert spot_line in logs.messages("INFO")
    assert answer["gex"] == round(side(0.02, 1, spot)) and len(answer["gex_per_strike"]) == 1


async def test_top_twenty_by_magnitude_ties_in_strike_order(sim_host, tradier, spy):
    records, gammas = [], {}
    for i in range(25):
        strike = 400.0 + i
        records.append({"strike": strike, "option_type": "call", "open_interest": 10 + i // 2})
        gammas[f"C{int(strike * 1000):08d}"] = 0.01
        gammas[f"P{int(strike * 1000):08d}"] = 0.01
    tradier.chains[("SPY", "2026-04-17")] = chain(*records)
    spy(**gammas)
    answer = await sim_host.runop("gex", "SPY 4-17")
    # Open interest 10, 10, 11, 11, ... 22: pairs of equal exposure keep ascending strikes.
    expected = [
        424.0,
        422.0,
        423.0,
        420.0,
        421.0,
        418.0,
        419.0,
        416.0,
        417.0,
        414.0,
        415.0,
        412.0,
        413.0,
        410.0,
        411.0,
        408.0,
        409.0,
        406.0,
        407.0,
        404.0,
    ]
    assert [row["strike"] for row in answer["gex_per_strike"]] == expected


async def test_option_symbol_expiration_and_key_digits(sim_host, tradier, spy):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 7.5, "option_type": "call", "open_interest": 1},
        {"strike": 100000.0, "option_type": "put", "open_interest": 1},
    )
    spy(C00007500=0.02, P00007500=0.02, C100000000=0.03, P100000000=0.03)
    answer = await sim_host.runop("gex", "SPY SPY260417C00500000")
    assert (answer["expiration"], answer["tradier_expiration"]) == ("260417", "2026-04-17")
    assert sorted(row["strike"] for row in answer["gex_per_strike"]) == [7.5, 100000.0]
    assert (
        tradier.requests[-1][1].endswith("expiration=2026-04-17")
        or "expiration=2026-04-17" in tradier.requests[-1][1]
    )


async def test_help(sim_host):
    assert IOpGex.__doc__ == "Calculate Gamma Exposure (GEX) for an options expiration."
    assert gex_module.__doc__.startswith("Command: gex\n\nCategory: Utilities\n\n")
    assert (
        '    * method: Calculation method (optional). Use "money" for estimation'
        in gex_module.__doc__
    )
    assert [a.name for a in IOpGex(sim_host).argmap()] == ["symbol", "expiration", "*method"]


async def test_open_interest_not_arrived_is_left_out(sim_host, tradier, spy, logs):
    """A NaN count is no figure: no NaN reaches the totals or a row."""
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 10.0, "option_type": "call", "open_interest": math.nan},
        {"strike": 11.0, "option_type": "put", "open_interest": 1},
    )
    spy(C00010000=0.5, P00010000=0.5, C00011000=0.5, P00011000=0.5)
    answer = await sim_host.runop("gex", "SPY 4-17")
    assert (answer["total_call_oi"], answer["total_put_oi"], answer["num_strikes"]) == (0, 1, 2)
    assert answer["gex"] == -side(0.5, 1) and answer["missing_oi"] == 1
    assert answer["gex_per_strike"] == [
        {
            "strike": 11.0,
            "call_oi": 0,
            "put_oi": 1,
            "call_gamma": 0.5,
            "put_gamma": 0.5,
            "gex": -side(0.5, 1),
        }
    ]
    assert not any(isinstance(v, float) and math.isnan(v) for v in answer.values())
    assert any(
        m.startswith("[gex] Open interest has not arrived for 1 contracts")
        for m in logs.messages("WARNING")
    )
