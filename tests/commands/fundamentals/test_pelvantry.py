"""`pelvantry`: the PE and PB histories built from statements and daily closes, their summaries,
and the command's answers."""

import math
import statistics

import numpy as np
import pandas as pd
import pytest

from support.yahoo_research import daily_bars, quarterly, ticker_with
from velkor.cmds.fundamentals import pelvantry as pv

QUARTERS = ["2023-03-31", "2023-06-30", "2023-09-30", "2023-12-31", "2024-03-31", "2024-06-30"]
DAYS = pd.bdate_range("2023-01-02", "2024-09-30")


def closes(price=120.0, zone="America/New_York"):
    index = DAYS.tz_localize(zone) if zone else DAYS
    return pd.DataFrame({"Open": price, "Close": price}, index=index)


def statement(rows, quarters=QUARTERS, newest_first=True):
    """A statement frame as yfinance gives it: rows by label, quarter-end columns newest first."""
    columns = [pd.Timestamp(q) for q in quarters]
    frame = pd.DataFrame({label: values for label, values in rows.items()}, index=columns).T
    return frame[columns[::-1]] if newest_first else frame


def income(
    net=(25, 25, 25, 25, 45, 25),
    shares=(10,) * 6,
    net_label="Net Income",
    share_label="Diluted Average Shares",
    quarters=QUARTERS,
):
    rows = {net_label: list(net)}
    if share_label:
        rows[share_label] = list(shares)
    return statement(rows, quarters[: len(net)])


def days_between(first, last):
    return ((DAYS >= pd.Timestamp(first)) & (DAYS <= pd.Timestamp(last))).sum()


def summary_of(values):
    """The summary a history of these values must give, computed apart from pandas."""
    return {
        "min": round(min(values), 2),
        "max": round(max(values), 2),
        "median": round(statistics.median(values), 2),
        "mean": round(statistics.fmean(values), 2),
        "std": round(statistics.stdev(values), 2),
    }


def test_pe_history_from_trailing_quarters():
    # TTM EPS: 100/10 from 2023-12-31, then 120/10 from 2024-03-31 and 2024-06-30.
    result = pv._compute_pe_pb(
        {"history": closes(), "quarterly_financials": income(), "info": {"forwardPE": 28.123456}}
    )
    at_twelve = days_between("2024-01-01", "2024-03-30")
    at_ten = len(DAYS) - days_between("2023-01-01", "2024-03-30")
    values = [12.0] * at_twelve + [10.0] * at_ten
    assert list(result) == ["current_price", "pe"]
    assert result["current_price"] == 120.0
    assert result["pe"] == {
        "current": 10.0,
        "percentile_5yr": round(at_ten / len(values) * 100, 1),
        **summary_of(values),
        "forward_pe": 28.123456,
    }
    assert list(result["pe"]) == [
        "current",
        "percentile_5yr",
        "min",
        "max",
        "median",
        "mean",
        "std",
        "forward_pe",
    ]


def test_column_order_and_zone_do_not_matter():
    frame = income()
    base = pv._compute_pe_pb({"history": closes(), "quarterly_financials": frame})
    oldest_first = frame[sorted(frame.columns)]
    assert (
        pv._compute_pe_pb({"history": closes(zone=None), "quarterly_financials": oldest_first})
        == base
    )


def test_a_missing_quarter_is_never_bridged():
    # The 2024-03-31 net income is missing: the windows ending there and at 2024-06-30 have no EPS,
    # so only the days of 2024-01 .. 2024-03-30 have a PE; 2023-12-31's EPS is not carried on.
    result = pv._compute_pe_pb(
        {"history": closes(), "quarterly_financials": income(net=(25, 25, 25, 25, None, 25))}
    )
    assert result["pe"]["current"] == 12.0 and result["pe"]["std"] == 0.0
    assert result["pe"]["percentile_5yr"] == 100.0


@pytest.mark.parametrize(
    ("net", "expected"),
    [
        ((25, 25, 25, 25, -100, 25), {"min": -48.0, "current": -48.0}),  # losses: negative PE stays
        ((25, 25, 25, -75, 45, 25), {"max": 60.0, "min": 60.0}),  # zero TTM EPS: its days dropped
    ],
)
def test_losses_and_zero_earnings(net, expected):
    pe = pv._compute_pe_pb({"history": closes(), "quarterly_financials": income(net=net)})["pe"]
    assert {key: pe[key] for key in expected} == expected
    assert all(math.isfinite(pe[key]) for key in ("min", "max", "mean", "std"))


@pytest.mark.parametrize(
    ("info", "forward", "warned"),
    [
        ({}, None, False),
        ({"forwardPE": 0}, None, False),
        ({"forwardPE": None}, None, False),
        ({"forwardPE": "n/a"}, "absent", True),
        (None, "absent", True),
    ],
)
def test_forward_pe(logs, info, forward, warned):
    result = pv._compute_pe_pb(
        {"history": closes(), "quarterly_financials": income(), "info": info}
    )
    if forward == "absent":
        assert "pe" not in result
    else:
        assert result["pe"]["forward_pe"] is forward
    warnings = logs.messages("WARNING")
    assert bool(warnings) == warned
    assert all(w.startswith("[pelvantry] PE computation failed: ") for w in warnings)


def test_too_few_quarters_or_rows(logs):
    three = income(net=(25, 25, 25), shares=(10, 10, 10))
    assert pv._compute_pe_pb({"history": closes(), "quarterly_financials": three}) == {
        "current_price": 120.0
    }
    no_shares = income(share_label=None)
    assert pv._compute_pe_pb({"history": closes(), "quarterly_financials": no_shares}) == {
        "current_price": 120.0
    }
    # Four quarters: the PE days start at the fourth; five of them are too few, six enough.
    four = income(net=(25,) * 4, shares=(10,) * 4)
    for last, present in (("2024-01-05", False), ("2024-01-08", True)):
        history = closes().loc[: pd.Timestamp(last, tz="America/New_York")]
        assert (
            "pe" in pv._compute_pe_pb({"history": history, "quarterly_financials": four})
        ) is present
    assert logs.messages("WARNING") == []


def test_pb_history_shares_carried_onto_balance_dates():
    # The balance sheet starts a quarter before the income statement: its shares come from the
    # next quarter (bfill). Book per share: 100/10 on 2022-12-31, then 200/10.
    balance = statement(
        {"Stockholders Equity": [100, 200, 200, 200, 200, 200, 200]}, ["2022-12-31", *QUARTERS]
    )
    result = pv._compute_pe_pb(
        {"history": closes(), "quarterly_financials": income(), "quarterly_balance_sheet": balance}
    )
    early = days_between("2023-01-01", "2023-03-30")
    values = [12.0] * early + [6.0] * (len(DAYS) - early)
    assert result["pb"] == {
        "current": 6.0,
        "percentile_5yr": round((len(DAYS) - early) / len(DAYS) * 100, 1),
        **summary_of(values),
    }


@pytest.mark.parametrize(
    ("shares_row", "info", "pb_current"),
    [
        (True, {}, 6.0),
        (False, {"sharesOutstanding": 40}, 24.0),
        (False, {"sharesOutstanding": 0}, None),
        (False, {}, None),
    ],
)
def test_pb_share_count_sources(logs, shares_row, info, pb_current):
    balance = statement({"Total Equity": [200] * 6})
    frame = income(share_label="Diluted Average Shares" if shares_row else None)
    result = pv._compute_pe_pb(
        {
            "history": closes(),
            "quarterly_financials": frame,
            "quarterly_balance_sheet": balance,
            "info": info,
        }
    )
    assert result.get("pb", {}).get("current") == pb_current
    assert logs.messages("WARNING") == []


def test_missing_last_close():
    history = closes()
    history.iloc[-1, history.columns.get_loc("Close")] = np.nan
    result = pv._compute_pe_pb({"history": history, "quarterly_financials": income()})
    assert math.isnan(result["current_price"]) and result["pe"]["current"] == 10.0


def test_absent_pieces():
    assert pv._compute_pe_pb({}) == {}
    assert pv._compute_pe_pb({"history": None, "quarterly_financials": income()}) == {}
    empty = pd.DataFrame()
    assert pv._compute_pe_pb(
        {"history": closes(), "quarterly_financials": empty, "quarterly_balance_sheet": empty}
    ) == {"current_price": 120.0}
    with pytest.raises(TypeError, match="raw"):
        pv._compute_pe_pb([("history", closes())])


@pytest.mark.parametrize(
    ("values", "at", "expected"),
    [
        ([1, 2, 3, 4], 3, None),
        ([1, 2, 3, 4, 5], 3, 60.0),
        ([1, 2, 3, 4, 5], 5, 100.0),
        ([1, 2, 3, 4, 5], 0, 0.0),
        ([1, np.nan, 2, 3, 4, 5], 2, 40.0),
        ([1, 2, 3, 4, 5], np.nan, None),
        ([7] * 6, 7, 100.0),
        ([1, 2, 3, 4, 5, 6], 1, 16.7),
    ],
)
def test_percentile(values, at, expected):
    assert pv._percentile(pd.Series(values, dtype=float), at) == expected


@pytest.mark.parametrize(
    ("rows", "candidates", "found"),
    [
        (["Net income", "Net Income"], ["Net Income", "Net income"], "Net Income"),
        (
            ["Net Income Attributable to Parent", "NetIncome"],
            ["NetIncome", "Net Income Attributable to Parent"],
            "NetIncome",
        ),
        (["net income"], ["Net Income"], None),
    ],
)
def test_locate_row(rows, candidates, found):
    assert pv._locate_row(pd.DataFrame({"q": range(len(rows))}, index=rows), candidates) == found


def test_locate_row_wants_a_list():
    with pytest.raises(TypeError, match="candidates"):
        pv._locate_row(pd.DataFrame(), ("Net Income",))


# ---- the command, against the local Yahoo Finance --------------------------------------------


def company(yahoo, symbol, price=120.0, forward=25.5, bars=True):
    if bars:
        yahoo.chart(symbol, bars=daily_bars("2023-01-02", "2024-09-30", price))
    quarterly(
        yahoo,
        symbol,
        {
            "NetIncome": dict(zip(QUARTERS, (25e6, 25e6, 25e6, 25e6, 45e6, 25e6))),
            "DilutedAverageShares": dict.fromkeys(QUARTERS, 10e6),
            "StockholdersEquity": dict.fromkeys(QUARTERS, 200e6),
        },
    )
    yahoo.summary(symbol, defaultKeyStatistics={"forwardPE": forward, "sharesOutstanding": 10e6})


async def test_one_symbol(sim_host, yahoo):
    company(yahoo, "AAPL")
    answer = await sim_host.runop("pelvantry", "aapl")
    assert list(answer) == ["symbol", "source", "as_of", "current_price", "pe", "pb"]
    assert (
        answer["symbol"] == "AAPL"
        and answer["as_of"] == "2026-01-06"
        and answer["current_price"] == 120.0
    )
    assert (answer["pe"]["current"], answer["pe"]["forward_pe"], answer["pb"]["current"]) == (
        10.0,
        25.5,
        6.0,
    )


async def test_comparison(sim_host, yahoo):
    company(yahoo, "AAPL")
    company(yahoo, "MSFT", price=240.0)
    company(yahoo, "NOPE", bars=False)
    answer = await sim_host.runop("pelvantry", "AAPL nope msft aapl")
    assert list(answer) == ["symbols", "source", "as_of", "count", "results"]
    assert answer["symbols"] == ["AAPL", "NOPE", "MSFT", "AAPL"] and answer["count"] == 4
    first, missing, second, again = answer["results"]
    assert missing == {"symbol": "NOPE", "error": "No price history available"}
    assert list(first) == ["symbol", "current_price", "pe", "pb"] and first == again
    assert (first["pe"]["current"], second["pe"]["current"]) == (10.0, 20.0)
    # No statements are asked for a symbol without prices.
    asked = [r.query.get("type", "") for r in yahoo.requests if r.path.endswith("/NOPE")]
    assert asked and not any("quarterly" in kinds for kinds in asked)


async def test_no_history(sim_host, yahoo):
    company(yahoo, "AAPL", bars=False)
    answer = await sim_host.runop("pelvantry", "AAPL")
    assert answer == {
        "symbol": "AAPL",
        "source": "yfinance",
        "as_of": "2026-01-06",
        "error": "No price history available",
    }


async def test_a_failing_statement_read(sim_host, yahoo, monkeypatch, logs):
    company(yahoo, "AAPL")
    ticker_with(monkeypatch, quarterly_balance_sheet=RuntimeError("sheet gone"), info={})
    answer = await sim_host.runop("pelvantry", "AAPL")
    assert list(answer) == ["symbol", "source", "as_of", "current_price", "pe"]
    assert answer["pe"]["forward_pe"] is None
    assert logs.messages("WARNING") == ["[pelvantry] quarterly_balance_sheet failed: sheet gone"]


async def test_a_failing_history_request_ends_the_command(sim_host, yahoo, monkeypatch):
    for symbol in ("AAPL", "MSFT", "BAD"):
        company(yahoo, symbol)

    def history(ticker, real):
        if ticker.ticker == "BAD":
            raise ConnectionError("reset by peer")
        return real()

    ticker_with(monkeypatch, history=history)
    with pytest.raises(ConnectionError, match="reset by peer"):
        await sim_host.runop("pelvantry", "AAPL BAD MSFT")


@pytest.mark.parametrize(
    ("args", "answer"),
    [
        ("", {"error": "Symbol is required. Usage: pelvantry <symbol> [symbol...]"}),
        ('"  " ""', {"error": "Symbol is required. Usage: pelvantry <symbol> [symbol...]"}),
        ("AAPL MS/FT ../x", {"error": "Invalid symbol: MS/FT"}),
    ],
)
async def test_refusals_fetch_nothing(sim_host, yahoo, args, answer):
    assert await sim_host.runop("pelvantry", args) == answer
    assert yahoo.requests == []


def test_fetch_wants_text():
    with pytest.raises(TypeError, match="symbol"):
        pv._fetch_raw(None)
