"""The dex command: delta exposure of one expiration from Tradier's OI and the quote table."""

import math

import pytest
from support.tradier import chain


GREEK = "delta"  # the Greek the shared `spy` fixture places


async def test_exposure_by_strike(sim_host, tradier, spy, logs):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 490.0, "option_type": "call", "open_interest": 1000},
        {"strike": 490.0, "option_type": "put", "open_interest": 200},
        {"strike": 500.0, "option_type": "call", "open_interest": 300},
        {"strike": 510.0, "option_type": "put", "open_interest": 0},
    )
    spy(
        C00490000=0.65432,
        P00490000=-0.3,
        C00500000=0.5,
        P00500000=-0.5,
        C00510000=0.2,
        P00510000=-0.8,
    )
    answer = await sim_host.runop("dex", "spy 4-17")
    assert list(answer) == [
        "symbol",
        "expiration",
        "tradier_expiration",
        "dex",
        "dex_by_call",
        "dex_by_put",
        "total_call_oi",
        "total_put_oi",
        "num_strikes",
        "dex_per_strike",
    ]
    call490, put490, call500 = (
        0.65432 * 1000 * 100 * 500.0,
        -0.3 * 200 * 100 * 500.0,
        0.5 * 300 * 100 * 500.0,
    )
    assert answer["symbol"] == "SPY" and answer["expiration"] == "260417"
    assert answer["tradier_expiration"] == "2026-04-17"
    assert answer["dex"] == round(call490 + put490 + call500) and isinstance(answer["dex"], float)
    assert (answer["dex_by_call"], answer["dex_by_put"]) == (
        round(call490 + call500),
        round(put490),
    )
    assert (answer["total_call_oi"], answer["total_put_oi"], answer["num_strikes"]) == (
        1300,
        200,
        3,
    )
    assert answer["dex_per_strike"] == [
        {
            "strike": 490.0,
            "call_oi": 1000,
            "put_oi": 200,
            "call_delta": 0.6543,
            "put_delta": -0.3,
            "dex": round(call490 + put490, 0),
        },
        {
            "strike": 500.0,
            "call_oi": 300,
            "put_oi": 0,
            "call_delta": 0.5,
            "put_delta": -0.5,
            "dex": round(call500, 0),
        },
    ]
    assert logs.messages("INFO")[-4:] == [
        "[dex] Symbol: SPY, Expiration: 260417 (Tradier: 2026-04-17)",
        "[dex] Spot price: $500.0",
        "[dex] Strikes: 3, Call OI: 1,300, Put OI: 200",
        f"[dex] Total DEX: {call490 + put490 + call500:,.0f} (Call: {call490 + call500:,.0f}, Put: {put490:,.0f})",
    ]


async def test_money_estimates_missing_greeks(sim_host, missing_greeks_chain, spy):
    # 450: both missing (one "call" pair); 455: put NaN (missing though its OI is 0); 550: none known.
    spy(C00455000=0.9, P00455000=math.nan, C00550000="none")

    # Estimates against the spot price (500): below it a call 0.3 and a put -0.5, above it 0.5 and -0.3.
    answer = await sim_host.runop("dex", "SPY 04-17 Moneyness")
    rows = {
        row["strike"]: (row["call_delta"], row["put_delta"]) for row in answer["dex_per_strike"]
    }
    assert rows == {450.0: (0.3, -0.5), 455.0: (0.9, -0.5), 550.0: (0.5, -0.3)}


@pytest.mark.parametrize(
    "quote, spot_line",
    [
        ({"last": math.nan, "bid": 400.0}, "[dex] Spot price: $400.0"),
        (None, "[dex] Spot price: $0.0"),
    ],
)
async def test_spot_price_sources(sim_host, tradier, spy, logs, quote, spot_line):
    tradier.chains[("SPY", "2026-04-17")] = chain(
        {"strike": 400.0, "option_type": "call", "open_interest": 1}
    )
    spy(C00400000=0.5, P00400000=-0.5, **(quote or {}))
    if quote is None:
        del sim_host.quoteState["SPY"]
    answer = await sim_host.runop("dex", "SPY 2026-04-17")
    assert spot_line in logs.messages("INFO")
    assert answer["dex"] == (0.5 * 100 * 400.0 if quote else 0.0)


async def test_top_twenty_by_magnitude(sim_host, tradier, spy):
    records, deltas = [], {}
    for i in range(25):
        strike = 400.0 + i
        records.append({"strike": strike, "option_type": "call", "open_interest": 10 + i})
        deltas[f"C{int(strike * 1000):08d}"] = 0.5
        deltas[f"P{int(strike * 1000):08d}"] = -0.5
    tradier.chains[("SPY", "2026-04-17")] = chain(*records)
    spy(**deltas)
    answer = await sim_host.runop("dex", "SPY 4-17")
    assert [row["strike"] for row in answer["dex_per_strike"]] == [424.0 - i for i in range(20)]
