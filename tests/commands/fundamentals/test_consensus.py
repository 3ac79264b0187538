"""The `consensus` command: end to end through the local Yahoo Finance (`yahoo` fixture), the
parsers and directions on exact frames, the fetch on a stand-in ticker, and the result's shape."""

import math
from datetime import datetime

import numpy as np
import pandas as pd
import pytest
import yfinance

from velkor.cmds.fundamentals import consensus
from velkor.cmds.fundamentals.consensus import IOpConsensus
from support.yahoo import sample

KEYS = [
    "symbol",
    "source",
    "as_of",
    "analyst_ratings",
    "price_target",
    "eps_estimates",
    "revenue_estimates",
    "revision_trend",
    "revision_direction",
    "beat_miss_history",
    "valuation",
    "sector",
    "industry",
]


async def test_consensus_through_the_proxy(yahoo, offline_sim_host, logs):
    sample(yahoo)
    answer = await offline_sim_host.runop("consensus", "aapl")
    assert list(answer) == KEYS
    assert (answer["symbol"], answer["source"]) == ("AAPL", "yfinance")
    assert answer["as_of"] == "2026-01-06"  # the host's clock
    assert answer["analyst_ratings"] == {
        "total_analysts": 41,
        "strong_buy": 12,
        "buy": 20,
        "hold": 8,
        "sell": 1,
        "strong_sell": 0,
    }
    assert answer["price_target"] == {"mean": 245.5, "high": 300.0, "low": 180.0}
    assert answer["eps_estimates"]["0q"] == {
        "avg": 2.35,
        "low": 2.2,
        "high": 2.5,
        "yearagoeps": 2.18,
        "numberofanalysts": 30.0,
        "growth": 0.08,
    }
    assert answer["revision_trend"]["0y"]["90daysago"] == 7.1
    # rating: (32-1)/33 now against (27-3)/30 three months before; EPS: 2.35 against 2.25
    assert answer["revision_direction"] == {
        "overall": "rising",
        "rating": "upgrading",
        "eps": "upward",
        "eps_30d_change_pct": 2.17,
        "eps_90d_change_pct": 4.44,
    }
    assert answer["beat_miss_history"] == [
        {"date": "2024-10-31", "estimate_eps": 1.6, "reported_eps": 1.64, "surprise_pct": 2.5},
        {"date": "2024-08-01", "estimate_eps": 1.35, "reported_eps": 1.4, "surprise_pct": 3.7},
    ]
    assert answer["valuation"] == {
        "forward_pe": 28.4,
        "trailing_pe": 37.8,
        "market_cap": 3.5e12,
        "eps_ttm": 6.08,
        "dividend_yield_pct": 0.44,
        "beta": 1.24,
    }
    assert (answer["sector"], answer["industry"]) == ("Technology", "Consumer Electronics")
    assert logs.messages("WARNING") == []


async def test_an_unknown_symbol_answers_nulls(yahoo, offline_sim_host):
    # yfinance's info for an unknown symbol is not empty, so the eleven info keys stand (null)
    answer = await offline_sim_host.runop("consensus", "ZZZZ")
    assert list(answer) == KEYS
    assert [k for k, v in answer.items() if v is not None] == ["symbol", "source", "as_of"]


# ---- parsers -----------------------------------------------------------------------------------


def test_parse_eps_trend():
    df = pd.DataFrame(
        {
            "current": [2.1, np.nan, "1.5"],
            "7daysAgo": [2.0, np.nan, np.inf],
            "currency": ["USD", "USD", None],
        },
        index=["0q", "+1q", "0y"],
    )
    assert consensus._parse_eps_trend(df) == {
        "0q": {"current": 2.1, "7daysago": 2.0},
        "0y": {"current": 1.5, "7daysago": math.inf},
    }
    assert consensus._parse_eps_trend(df=pd.DataFrame({"a": [np.nan]}, index=["0q"])) == {}


def eastern(*stamps):
    return pd.DatetimeIndex(pd.to_datetime(list(stamps))).tz_localize("America/New_York")


def test_parse_earnings_dates():
    df = pd.DataFrame(
        {
            "EPS Estimate": [2.35, 1.6, np.nan],
            "Reported EPS": [np.nan, 1.64, 1.4],
            "Surprise(%)": [np.nan, 2.5, np.nan],
            "Other": [1, 2, 3],
        },
        index=eastern("2025-01-30 16:00", "2024-10-31 16:00", "2024-08-01 16:00"),
    )
    assert consensus._parse_earnings_dates(df) == [
        {"date": "2024-10-31", "estimate_eps": 1.6, "reported_eps": 1.64, "surprise_pct": 2.5},
        {"date": "2024-08-01", "estimate_eps": None, "reported_eps": 1.4, "surprise_pct": None},
    ]
    whole = pd.DataFrame(
        {"EPS Estimate": [1.0], "Reported EPS": [2.0], "Surprise(%)": [100.0]}, index=["2024Q3"]
    )
    assert consensus._parse_earnings_dates(whole)[0]["date"] == "2024Q3"
    assert consensus._parse_earnings_dates(pd.DataFrame({"EPS Estimate": [1.0]}, index=["x"])) == []


def test_parse_earnings_dates_fails_whole_without_an_estimate_column():
    df = pd.DataFrame({"Reported EPS": [1.0, 2.0], "Surprise(%)": [1.0, 2.0]}, index=["a", "b"])
    with pytest.raises(TypeError):
        consensus._parse_earnings_dates(df)


def ratings(rows, columns=("strongBuy", "buy", "hold", "sell", "strongSell")):
    return pd.DataFrame(rows, columns=list(columns))


BASE = [[12, 20, 8, 1, 0], [1, 1, 1, 1, 1]]


@pytest.mark.parametrize(
    "df, expected",
    [
        (
            ratings(BASE),
            {
                "total_analysts": 41,
                "strong_buy": 12,
                "buy": 20,
                "hold": 8,
                "sell": 1,
                "strong_sell": 0,
            },
        ),
        (
            ratings(BASE, ("STRONGBUY", "Buy", "HOLD", "Sell", "StrongSell")),
            {
                "total_analysts": 41,
                "strong_buy": 12,
                "buy": 20,
                "hold": 8,
                "sell": 1,
                "strong_sell": 0,
            },
        ),
        (
            ratings([[12, 2.7, 8, 1, 0]]),
            {
                "total_analysts": 23,
                "strong_buy": 12,
                "buy": 2,
                "hold": 8,
                "sell": 1,
                "strong_sell": 0,
            },
        ),
        (ratings(BASE, ("strong_buy", "buy", "hold", "sell", "strongSell")), None),
        (ratings([[0, 0, 0, 0, 0]]), None),
        (ratings([[12, 20, 1, 0]], ("strongBuy", "buy", "sell", "strongSell")), None),
        (ratings([]), None),
        (ratings([[12, 20, None, 1, 0]]).astype(object), None),
    ],
    ids=[
        "first-row",
        "any-case",
        "truncated",
        "underscore",
        "all-zero",
        "no-hold",
        "empty",
        "null-count",
    ],
)
def test_parse_ratings(df, expected):
    assert consensus._parse_ratings(df) == expected


def test_parse_ratings_raises_on_a_nan_count():
    with pytest.raises(ValueError):
        consensus._parse_ratings(ratings([[np.nan, 20, 8, 1, 0]]))


# ---- directions ---------------------------------------------------------------------------------


def direction(current, prior, change, word):
    return {
        "direction": word,
        "net_score_current": current,
        "net_score_prior": prior,
        "change": change,
    }


NEUTRAL = [1, 1, 0, 1, 1]  # scores 0.0


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[5, 10, 8, 2, 0]], None),
        ([[5, 10, 8, 2, 0], NEUTRAL], direction(0.765, 0.0, 0.765, "upgrading")),
        (
            [NEUTRAL, [0, 0, 0, 0, 9], [5, 10, 8, 2, 0]],
            direction(0.0, 0.765, -0.765, "downgrading"),
        ),
        (
            [NEUTRAL, NEUTRAL, NEUTRAL, [5, 10, 8, 2, 0], [0, 0, 0, 9, 9]],
            direction(0.0, 0.765, -0.765, "downgrading"),
        ),
        ([[0, 103, 50, 97, 0], [0, 0, 7, 0, 0]], direction(0.03, 0, 0.03, "stable")),
        ([[0, 0, 7, 0, 0], [0, 103, 50, 97, 0]], direction(0, 0.03, -0.03, "stable")),
        ([[0, 0, 7, 0, 0], [0, 0, 3, 0, 0]], direction(0, 0, 0, "stable")),
        ([[np.nan, 10, 8, 2, 0], NEUTRAL], None),
    ],
    ids=[
        "one-row",
        "two-rows",
        "three-rows",
        "five-rows-row-3",
        "plus-0.03",
        "minus-0.03",
        "holds-only",
        "nan",
    ],
)
def test_compute_rating_direction(rows, expected):
    result = consensus._compute_rating_direction(ratings(rows))
    assert result == expected
    if expected is not None:
        assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]


def test_rating_direction_columns():
    no_strong_buy = ratings([[10, 8, 2], [1, 1, 1]], ("buy", "hold", "sell"))
    assert consensus._compute_rating_direction(df=no_strong_buy) is None
    no_sells = ratings([[5, 5, 9], [0, 0, 9]], ("strongBuy", "buy", "hold"))
    assert consensus._compute_rating_direction(no_sells) == direction(1.0, 0, 1.0, "upgrading")


def trend(current=None, d30=None, d90=None, period="0q"):
    values = {"current": current, "30daysago": d30, "90daysago": d90}
    return {period: {k: v for k, v in values.items() if v is not None}}


@pytest.mark.parametrize(
    "eps_trend, expected",
    [
        (
            trend(2.10, 2.00, 2.00),
            {"eps": "upward", "eps_30d_change_pct": 5.0, "eps_90d_change_pct": 5.0},
        ),
        (trend(1.03, None, 1.00), {"eps": "stable", "eps_90d_change_pct": 3.0}),
        (trend(1.0301, None, 1.00), {"eps": "upward", "eps_90d_change_pct": 3.01}),
        (trend(0.9699, None, 1.00), {"eps": "downward", "eps_90d_change_pct": -3.01}),
        (trend(-0.50, None, -1.00), {"eps": "downward", "eps_90d_change_pct": -50.0}),
        (trend(2.0, 1.0), {"eps": "stable", "eps_30d_change_pct": 100.0}),
        (trend(0.0, 1.0, 1.0), {"eps": "stable"}),
        (trend(2.0, 0.0, 2.0), {"eps": "stable", "eps_90d_change_pct": 0.0}),
        (trend(2.2, None, 2.0, period="0y"), {"eps": "upward", "eps_90d_change_pct": 10.0}),
        (
            {"0q": {}, "0y": {"current": 1.8, "90daysago": 2.0}},
            {"eps": "downward", "eps_90d_change_pct": -10.0},
        ),
        ({}, {"eps": "stable"}),
        (None, {"eps": "stable"}),
    ],
    ids=[
        "5pct",
        "3.0-stable",
        "3.01",
        "-3.01",
        "negative-divisor",
        "30d-only",
        "zero-current",
        "zero-30d",
        "0y",
        "empty-0q",
        "empty",
        "none",
    ],
)
def test_eps_direction(eps_trend, expected):
    result = consensus._compute_revision_direction(eps_trend, None)
    overall = {"upward": "rising", "downward": "falling", "stable": "flat"}[expected["eps"]]
    assert list(result.items()) == [("overall", overall), ("rating", "stable"), *expected.items()]


UP, DOWN, FLAT = trend(1.1, None, 1.0), trend(0.9, None, 1.0), trend(1.0, None, 1.0)


@pytest.mark.parametrize(
    "rating, eps, overall",
    [
        ("upgrading", UP, "rising"),
        ("upgrading", DOWN, "mixed"),
        ("upgrading", FLAT, "rising"),
        ("downgrading", UP, "mixed"),
        ("downgrading", DOWN, "falling"),
        ("downgrading", FLAT, "falling"),
        ("stable", UP, "rising"),
        ("stable", DOWN, "falling"),
        ("stable", FLAT, "flat"),
    ],
)
def test_combination(rating, eps, overall):
    result = consensus._compute_revision_direction(eps_trend=eps, rating_dir={"direction": rating})
    assert (result["overall"], result["rating"]) == (overall, rating)


def test_revision_direction_takes_maps_or_none():
    with pytest.raises(TypeError, match="eps_trend"):
        consensus._compute_revision_direction([1], None)
    with pytest.raises(TypeError, match="rating_dir"):
        consensus._compute_revision_direction(None, "upgrading")


# ---- estimate tables and the fetch -----------------------------------------------------------------


def test_parse_estimate_df():
    df = pd.DataFrame(
        {
            "avg": [2.35, np.nan],
            "numberOfAnalysts": [30, 5],
            "note": ["1.5", "n/a"],
            "high": [np.inf, 1.0],
            "AVG": [np.nan, 9.0],
        },
        index=["0q", 1],
    )
    assert consensus._parse_estimate_df(df) == {
        "0q": {"avg": 2.35, "numberofanalysts": 30.0, "note": 1.5, "high": math.inf},
        "1": {"numberofanalysts": 5.0, "note": "n/a", "high": 1.0, "avg": 9.0},
    }
    assert consensus._parse_estimate_df(pd.DataFrame({"avg": [np.nan]}, index=["0q"])) == {}


class StandIn:
    """A ticker holding exactly the given attributes; an exception value raises when read."""

    def __init__(self, **attributes):
        self.attributes = dict(
            dict.fromkeys(
                [
                    "info",
                    "earnings_estimate",
                    "revenue_estimate",
                    "eps_trend",
                    "earnings_dates",
                    "recommendations",
                ]
            ),
            **attributes,
        )

    def __getattr__(self, name):
        value = self.__dict__["attributes"][name]
        if isinstance(value, Exception):
            raise value
        return value


@pytest.fixture
def ticker(monkeypatch):
    made = []

    def use(**attributes):
        stand_in = StandIn(**attributes)
        monkeypatch.setattr(yfinance, "Ticker", lambda symbol: made.append(symbol) or stand_in)
        return made

    return use


def test_fetch_with_nothing(ticker, yahoo, logs):  # the service is there: nothing to say of it
    ticker(info={}, earnings_estimate=pd.DataFrame(), earnings_dates={"not": "a frame"})
    assert consensus._fetch_yfinance("AAPL") == {}
    assert logs.messages("WARNING") == []


def test_fetch_goes_on_after_a_failing_source(ticker, logs):
    made = ticker(
        info=RuntimeError("rate limited"),
        eps_trend=pd.DataFrame({"current": [np.nan]}, index=["0q"]),
        earnings_estimate=pd.DataFrame({"avg": [np.nan]}, index=["0q"]),
        recommendations=ratings([[np.nan, 1, 1, 1, 1], NEUTRAL]),
    )
    assert consensus._fetch_yfinance(symbol="AAPL") == {"earnings_estimate": {}, "eps_trend": {}}
    assert made == ["AAPL"]
    assert logs.messages("WARNING") == [
        "[consensus] yfinance info failed: rate limited",
        "[consensus] yfinance recommendations failed: cannot convert float NaN to integer",
    ]


def test_fetch_info_keys_and_directions(ticker):
    no_hold = ratings(
        [[5, 10, 2, 0], NEUTRAL[:2] + NEUTRAL[3:]], ("strongBuy", "buy", "sell", "strongSell")
    )
    ticker(info={"sector": "Tech", "unrelated": 1}, recommendations=no_hold)
    raw = consensus._fetch_yfinance("AAPL")
    assert list(raw) == [
        "target_mean_price",
        "target_high_price",
        "target_low_price",
        "forward_pe",
        "market_cap",
        "trailing_pe",
        "eps_ttm",
        "dividend_yield",
        "beta",
        "sector",
        "industry",
        "rating_direction",
        "revision_direction",
    ]
    assert [k for k, v in raw.items() if v is not None] == [
        "sector",
        "rating_direction",
        "revision_direction",
    ]
    assert raw["revision_direction"] == {
        "overall": "rising",
        "rating": "upgrading",
        "eps": "stable",
    }


def test_fetch_takes_text_only():
    with pytest.raises(TypeError, match="symbol"):
        consensus._fetch_yfinance(None)


# ---- the command ----------------------------------------------------------------------------------


@pytest.fixture
def command(offline_sim_host):
    return IOpConsensus(offline_sim_host)


@pytest.fixture
def fetches(monkeypatch):
    asked = []

    def use(raw):
        def fetch(symbol):
            asked.append(symbol)
            return raw

        monkeypatch.setattr(consensus, "_fetch_yfinance", fetch)
        return asked

    return use


async def test_symbol_is_normalised(command, fetches):
    asked = fetches({"sector": "Tech", "rating_direction": {"direction": "stable"}})
    command.symbol = " msft "
    answer = await command.run()
    assert asked == ["MSFT"] and command.symbol == " msft "
    assert list(answer) == KEYS
    assert {k: v for k, v in answer.items() if v is not None} == {
        "symbol": "MSFT",
        "source": "yfinance",
        "as_of": "2026-01-06",
        "sector": "Tech",
    }


@pytest.mark.parametrize(
    "symbol, expected",
    [
        ("", {"error": "Symbol is required. Usage: consensus <symbol>"}),
        ("   ", {"error": "Symbol is required. Usage: consensus <symbol>"}),
        (None, {"error": "Symbol is required. Usage: consensus <symbol>"}),
        ("brk/b", {"error": "Invalid symbol: BRK/B"}),
        ("ms ft", {"error": "Invalid symbol: MS FT"}),
    ],
)
async def test_refusals_fetch_nothing(command, fetches, symbol, expected):
    asked = fetches({"sector": "Tech"})
    command.symbol = symbol
    assert await command.run() == expected
    assert asked == []


async def test_no_data(command, fetches):
    fetches({})
    command.symbol = "nvda"
    assert list((await command.run()).items()) == [
        ("symbol", "NVDA"),
        ("error", "No consensus data available"),
    ]


async def test_a_failing_fetch_escapes(command, monkeypatch):
    def fetch(symbol):
        raise RuntimeError("no ticker")

    monkeypatch.setattr(consensus, "_fetch_yfinance", fetch)
    command.symbol = "AAPL"
    with pytest.raises(RuntimeError, match="no ticker"):
        await command.run()


@pytest.mark.parametrize(
    "raw, price_target, valuation",
    [
        ({"target_high_price": 1, "target_low_price": 2}, None, None),
        ({"target_mean_price": 0}, {"mean": 0, "high": None, "low": None}, None),
        ({"target_mean_price": None, "forward_pe": None}, None, None),
        (
            {"trailing_pe": 1, "market_cap": 2, "eps_ttm": 3, "dividend_yield": 4, "beta": 5},
            None,
            None,
        ),
        (
            {"forward_pe": 20.5},
            None,
            {
                "forward_pe": 20.5,
                "trailing_pe": None,
                "market_cap": None,
                "eps_ttm": None,
                "dividend_yield_pct": None,
                "beta": None,
            },
        ),
        (
            {"forward_pe": 20.5, "dividend_yield": 0.52},
            None,
            {
                "forward_pe": 20.5,
                "trailing_pe": None,
                "market_cap": None,
                "eps_ttm": None,
                "dividend_yield_pct": 0.52,
                "beta": None,
            },
        ),
    ],
)
def test_price_target_and_valuation(command, raw, price_target, valuation):
    result = command._build("AAPL", raw)
    assert (result["price_target"], result["valuation"]) == (price_target, valuation)
    assert (
        command._extract_price_target(d=raw) == price_target
        and command._extract_valuation(raw) == valuation
    )


def test_build_checks_its_arguments(command):
    with pytest.raises(TypeError, match="symbol"):
        command._build(None, {})
    with pytest.raises(TypeError, match="'d'"):
        command._build("AAPL", [("sector", "x")])


def test_declarations(command):
    [arg] = command.argmap()
    assert (arg.name, arg.default, arg.desc) == (
        "symbol",
        "",
        "Stock symbol (e.g., AAPL, MSFT, NVDA)",
    )
    assert IOpConsensus.__command_names__ == ["consensus"]
    assert IOpConsensus.__command_category__ == "Fundamentals"
    doc = IOpConsensus.__doc__
    assert doc.startswith(
        "Analyst consensus estimates and ratings summary.\n\n    Aggregates price targets"
    )
    assert (
        "        revision_direction  Overall revision direction (rising/flat/falling/mixed)\n"
        in doc
    )
    assert consensus.__doc__.startswith(
        "Command: consensus - Analyst consensus estimates and ratings.\n\n"
        "Category: Fundamentals\n\n"
    )
