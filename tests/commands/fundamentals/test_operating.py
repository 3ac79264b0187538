"""`operating`: the period count, the per-quarter figures read from the local Yahoo Finance's
quarterly statements, and the command's answers."""

import math

import pytest

from support.yahoo_research import quarterly, ticker_with
from velkor.cmds.fundamentals import operating as mod

QUARTERS = ["2024-03-31", "2024-06-30", "2024-09-30", "2024-12-31", "2025-03-31", "2025-06-30"]
REVENUE = [100e6, 110e6, 120e6, 130e6, 150e6, 121e6]


def lines(**overrides):
    """Six quarters of every line; a line given as None is left out, a None value leaves a gap."""
    base = {
        "TotalRevenue": REVENUE,
        "GrossProfit": [v * 0.5 for v in REVENUE],
        "OperatingIncome": [v * 0.25 for v in REVENUE],
        "NetIncome": [v * 0.2 for v in REVENUE],
        "DilutedAverageShares": [8e6] * 6,
        "StockholdersEquity": [400e6] * 6,
        "TotalAssets": [1000e6] * 6,
    }
    base.update(overrides)
    return {
        name: {q: v for q, v in zip(QUARTERS, values) if v is not None}
        for name, values in base.items()
        if values is not None
    }


@pytest.fixture
def six(yahoo):
    quarterly(yahoo, "AAPL", lines())
    return yahoo


def test_newest_quarters_oldest_first(six):
    result = mod._fetch_and_compute("AAPL", 4)
    assert [q["quarter"] for q in result["kpis"]] == [f"{q} 00:00:00" for q in QUARTERS[2:]]
    assert result["periods"] == 4 and result["currency"] == "USD million"
    assert all("revenue_yoy_pct" not in q for q in result["kpis"])
    first = result["kpis"][0]
    assert first == {
        "quarter": "2024-09-30 00:00:00",
        "revenue": 120.0,
        "gross_profit": 60.0,
        "gross_margin_pct": 50.0,
        "operating_income": 30.0,
        "operating_margin_pct": 25.0,
        "net_income": 24.0,
        "net_margin_pct": 20.0,
        "eps_diluted": 3.0,
        "roe_pct": 6.0,
        "roa_pct": 2.4,
    }


@pytest.mark.parametrize(("count", "kept"), [(8, 6), (6, 6), (1, 1), (0, 0), (-2, 0)])
def test_period_counts(six, count, kept):
    result = mod._fetch_and_compute("AAPL", count)
    assert result["periods"] == kept and len(result["kpis"]) == kept
    if kept:
        assert result["kpis"][-1]["quarter"].startswith("2025-06-30")


def test_growth_from_the_stored_revenues_four_maps_earlier(six):
    kpis = mod._fetch_and_compute("AAPL", 8)["kpis"]
    assert [q.get("revenue_yoy_pct") for q in kpis] == [None] * 4 + [50.0, 10.0]


@pytest.mark.parametrize(
    ("overrides", "check"),
    [
        # no revenue line: no revenue, margins or growth; the rest stands
        (
            {"TotalRevenue": None},
            lambda q: (
                "revenue" not in q
                and "gross_margin_pct" not in q
                and "revenue_yoy_pct" not in q
                and q["eps_diluted"] > 0
                and "roe_pct" in q
                and "roa_pct" in q
            ),
        ),
        # a revenue of zero or less: amounts but no margins
        ({"TotalRevenue": [0.0] * 6}, lambda q: q["revenue"] == 0.0 and "net_margin_pct" not in q),
        ({"TotalRevenue": [-5e6] * 6}, lambda q: "gross_margin_pct" not in q and "net_income" in q),
        # shares: zero or missing leave EPS out; only the basic count still gives EPS
        ({"DilutedAverageShares": [0.0] * 6}, lambda q: "eps_diluted" not in q),
        (
            {"DilutedAverageShares": None, "BasicAverageShares": [4e6] * 6},
            lambda q: q["eps_diluted"] == round(q["net_income"] / 4, 4),
        ),
        # the balance sheet: equity or assets of zero or less leave their return out
        (
            {"StockholdersEquity": [-1.0] * 6, "TotalAssets": [0.0] * 6},
            lambda q: "roe_pct" not in q and "roa_pct" not in q and "eps_diluted" in q,
        ),
        (
            {"StockholdersEquity": None, "TotalAssets": None},
            lambda q: "roe_pct" not in q and "roa_pct" not in q,
        ),
    ],
)
def test_missing_and_unusable_lines(yahoo, overrides, check):
    quarterly(yahoo, "AAPL", lines(**overrides))
    kpis = mod._fetch_and_compute("AAPL", 8)["kpis"]
    assert len(kpis) == 6 and all(check(q) for q in kpis)


def test_gaps_read_as_nan(yahoo):
    quarterly(
        yahoo,
        "AAPL",
        lines(
            TotalRevenue=[100e6, 110e6, 120e6, 130e6, None, 121e6],
            NetIncome=[20e6, None, 24e6, 26e6, 30e6, 24.2e6],
        ),
    )
    kpis = mod._fetch_and_compute("AAPL", 8)["kpis"]
    gap = kpis[4]  # no revenue: NaN revenue and growth, no margins
    assert (
        math.isnan(gap["revenue"])
        and math.isnan(gap["revenue_yoy_pct"])
        and "net_margin_pct" not in gap
    )
    loss = kpis[1]  # no net income: NaN in everything made of it
    assert all(
        math.isnan(loss[k])
        for k in ("net_income", "net_margin_pct", "eps_diluted", "roe_pct", "roa_pct")
    )


def test_rounding_and_unmatched_balance_dates(yahoo):
    quarterly(yahoo, "AAPL", lines(TotalRevenue=[123_456_789.0] * 6))
    # The balance sheet's dates lie a day off the statement's: no returns, though both have six.
    yahoo.timeseries(
        "AAPL", {"quarterlyStockholdersEquity": {"2024-04-01": 1e9, "2024-07-01": 1e9}}
    )
    yahoo.series["AAPL"].pop("quarterlyTotalAssets")
    kpis = mod._fetch_and_compute("AAPL", 2)["kpis"]
    assert [q["revenue"] for q in kpis] == [123.457, 123.457]
    assert all("roe_pct" not in q and "roa_pct" not in q for q in kpis)


def test_no_statement(yahoo):
    quarterly(yahoo, "AAPL", {"StockholdersEquity": {"2025-06-30": 1e9}})
    assert mod._fetch_and_compute("AAPL", 4) == {"error": "No quarterly financial data available"}
    assert (
        len([p for p in yahoo.paths() if "timeseries" in p]) == 1
    )  # the balance sheet never asked


@pytest.mark.parametrize(
    ("text", "count"),
    [
        ("", 4),
        ("p4", 4),
        ("p8", 8),
        ("P12", 12),
        ("  p8  ", 8),
        ("p 8", 8),
        ("p+8", 8),
        ("p20", 20),
        ("p21", 20),
        ("p100", 20),
        ("p0", 1),
        ("p-3", 1),
        ("8", 4),
        ("p", 4),
        ("px", 4),
        ("p8x", 4),
        ("p2.5", 4),
        ("p--3", 4),
        ("q8", 4),
    ],
)
def test_parse_periods(text, count):
    assert mod._parse_periods(text) == count


@pytest.mark.parametrize(
    ("call", "name"),
    [
        (lambda: mod._parse_periods(None), "raw"),
        (lambda: mod._fetch_and_compute(b"AAPL", 4), "symbol"),
        (lambda: mod._fetch_and_compute(type("S", (str,), {})("AAPL"), 4), "symbol"),
        (lambda: mod._fetch_and_compute("AAPL", "4"), "n_periods"),
    ],
)
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


async def test_command_answers(sim_host, six):
    answer = await sim_host.runop("operating", "aapl p2")
    assert list(answer) == ["symbol", "source", "as_of", "periods", "kpis", "currency"]
    assert answer["symbol"] == "AAPL" and answer["as_of"] == "2026-01-06" and answer["periods"] == 2
    assert answer["kpis"] == mod._fetch_and_compute("AAPL", 2)["kpis"]
    assert (await sim_host.runop("operating", "AAPL"))["periods"] == 4


@pytest.mark.parametrize(
    ("args", "answer"),
    [
        ("", {"error": "Symbol is required. Usage: operating <symbol> [periods]"}),
        ('" " p8', {"error": "Symbol is required. Usage: operating <symbol> [periods]"}),
        ("A&B p8", {"error": "Invalid symbol: A&B"}),
    ],
)
async def test_refusals_fetch_nothing(sim_host, yahoo, args, answer):
    assert await sim_host.runop("operating", args) == answer
    assert yahoo.requests == []


async def test_error_form_and_raised_errors(sim_host, yahoo, monkeypatch):
    answer = await sim_host.runop("operating", "MSFT")
    assert answer == {
        "symbol": "MSFT",
        "source": "yfinance",
        "as_of": "2026-01-06",
        "error": "No quarterly financial data available",
    }
    ticker_with(monkeypatch, quarterly_financials=RuntimeError("connection reset"))
    with pytest.raises(RuntimeError, match="connection reset"):
        await sim_host.runop("operating", "MSFT")
