"""The `consensus` command: end to end through the local Yahoo Finance (`yahoo` fixture), the
parsers and directions on exact frames, the fetch on a stand-in ticker, and the result's shape."""

from datetime import datetime

import pytest

from velkor.cmds.fundamentals import consensus
from support.yahoo import sample

KEYS = ["symbol", "source", "as_of", "analyst_ratings", "price_target", "eps_estimates", "revenue_estimates",
        "revision_trend", "revision_direction", "beat_miss_history", "valuation", "sector", "industry"]


async def test_consensus_through_the_proxy(yahoo, offline_sim_host, logs):
    sample(yahoo)
    answer = await offline_sim_host.runop("consensus", "aapl")
    assert list(answer) == KEYS
    assert (answer["symbol"], answer["source"]) == ("AAPL", "yfinance")
    assert answer["as_of"] == datetime.now().strftime("%Y-%m-%d")
    assert answer["analyst_ratings"] == {"total_analysts": 41, "strong_buy": 12, "buy": 20, "hold": 8, "sell": 1,
                                         "strong_sell": 0}
    assert answer["price_target"] == {"mean": 245.5, "high": 300.0, "low": 180.0}
    assert answer["eps_estimates"]["0q"] == {"avg": 2.35, "low": 2.2, "high": 2.5, "yearagoeps": 2.18,
                                             "numberofanalysts": 30.0, "growth": 0.08}
    assert answer["revision_trend"]["0y"]["90daysago"] == 7.1
    # rating: (32-1)/33 now against (27-3)/30 three months before; EPS: 2.35 against 2.25
    assert answer["revision_direction"] == {"overall": "rising", "rating": "upgrading", "eps": "upward",
                                            "eps_30d_change_pct": 2.17, "eps_90d_change_pct": 4.44}
    assert answer["beat_miss_history"] == [
        {"date": "2024-10-31", "estimate_eps": 1.6, "reported_eps": 1.64, "surprise_pct": 2.5},
        {"date": "2024-08-01", "estimate_eps": 1.35, "reported_eps": 1.4, "surprise_pct": 3.7},
    ]
    assert answer["valuation"] == {"forward_pe": 28.4, "trailing_pe": 37.8, "market_cap": 3.5e12, "eps_ttm": 6.08,
                                   "dividend_yield_pct": 0.44, "beta": 1.24}
    assert (answer["sector"], answer["industry"]) == ("Technology", "Consumer Electronics")
    assert logs.messages("WARNING") == []


async def test_an_unknown_symbol_answers_nulls(yahoo, offline_sim_host):
    # yfinance's info for an unknown symbol is not empty, so the eleven info keys stand (null)
    answer = await offline_sim_host.runop("consensus", "ZZZZ")
    assert list(answer) == KEYS
    assert [k for k, v in answer.items() if v is not None] == ["symbol", "source", "as_of"]
