"""The `financial` command (`fin`, `yf`) and its reader: end to end through the local Yahoo
Finance (`yahoo` fixture), and the report methods on exact frames through a stand-in ticker."""

import asyncio
import math
import threading
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import yfinance

from velkor.cmds.fundamentals import financial
from velkor.cmds.fundamentals.financial import REPORT_TYPES, IOpFinancial, YFinanceData
from support.yahoo import sample

TYPES = ["info", "statements", "actions", "estimates", "recommendations", "ownership", "news"]


def reader_on(**attributes):
    """A reader whose ticker holds exactly `attributes`; an exception value raises when read."""

    class Ticker:
        def __getattr__(self, name):
            value = attributes[name]
            if isinstance(value, Exception):
                raise value
            return value

    reader = YFinanceData("TEST")
    reader.ticker = Ticker()
    return reader


def errors(logs):
    return logs.messages("ERROR")


async def run(host, symbol, report_type="info"):
    command = IOpFinancial(host)
    command.symbol, command.reportType = symbol, report_type
    return await command.run()


# ---- through the local Yahoo Finance ---------------------------------------------------------------


async def test_info_by_default_through_the_proxy(yahoo, offline_sim_host):
    sample(yahoo)
    answer = await offline_sim_host.runop("financial", "AAPL")
    assert list(answer) == ["symbol", "report_type", "data", "count"]
    assert (answer["symbol"], answer["report_type"], answer["count"]) == ("AAPL", "info", 1)
    assert answer["data"]["sector"] == "Technology" and answer["data"]["targetMeanPrice"] == 245.5
    assert "/v10/finance/quoteSummary/AAPL" in yahoo.paths()
    assert yfinance.config.network.proxy == {"https": yahoo.url, "http": yahoo.url}


@pytest.mark.parametrize("word", ["financial", "fin", "yf"])
async def test_statements_under_each_word(yahoo, offline_sim_host, word):
    sample(yahoo)
    yahoo.timeseries("AAPL", {"annualNetIncome": {"2024-09-30": 93736000000.0}})  # none for 2023
    answer = await offline_sim_host.runop(word, "AAPL statements")
    data = answer["data"]
    assert list(data) == ["income", "balance", "cashflow"] and answer["count"] == 1
    assert list(data["income"]) == ["2024-09-30", "2023-09-30"]
    assert data["income"]["2023-09-30"] == {"Net Income": None, "Total Revenue": 383285000000.0}
    assert data["balance"]["2024-09-30"] == {"Total Assets": 364980000000.0}


async def test_actions_recommendations_and_estimates(yahoo, offline_sim_host):
    sample(yahoo)
    actions = (await offline_sim_host.runop("fin", "AAPL actions"))["data"]
    assert actions == {
        "dividends": [{"date": "2024-02-09", "dividend": 0.24}],
        "splits": [{"date": "2020-08-31", "stockSplit": "4.0"}],
    }
    recs = (await offline_sim_host.runop("fin", "AAPL recommendations"))["data"]
    assert list(recs) == ["recommendations", "price_targets", "valuation"]
    assert recs["recommendations"][0] == {
        "period": "0m",
        "strongBuy": 12,
        "buy": 20,
        "hold": 8,
        "sell": 1,
        "strongSell": 0,
    }
    assert recs["price_targets"]["mean"] == 245.5
    assert recs["valuation"]["Current"]["Market Cap"] == 3.5e12
    assert recs["valuation"]["Current"]["Forward P/E"] is None
    estimates = (await offline_sim_host.runop("fin", "AAPL estimates"))["data"]
    assert list(estimates) == ["earnings", "revenue", "eps_trend", "growth"]
    assert estimates["earnings"]["avg"] == {"0q": 2.35, "0y": 7.35}


async def test_actions_in_the_shape_the_live_service_gives(yahoo, offline_sim_host):
    """The live chart answers the period asked for: the whole history (with the company's old
    splits) for the actions, five years for a 5y history; the actions frame then has both a
    dividends and a splits column."""
    bars = [(day, 10.0, 10.0, 10.0, 10.0, 1000) for day in ("2005-02-28", "2014-06-09")]
    bars += [(f"2025-0{m}-02", 20.0, 20.0, 20.0, 20.0, 1000) for m in range(1, 7)]
    yahoo.chart(
        "AAPL",
        bars=bars,
        dividends={"2025-05-02": 0.25},
        splits={"2005-02-28": (2, 1), "2014-06-09": (7, 1)},
    )
    answer = await offline_sim_host.runop("fin", "AAPL actions")
    assert answer["data"] == {
        "dividends": [{"date": "2025-05-02", "dividend": 0.25}],
        "splits": [
            {"date": "2005-02-28", "stockSplit": "2.0"},
            {"date": "2014-06-09", "stockSplit": "7.0"},
        ],
    }
    recent = await asyncio.to_thread(lambda: yfinance.Ticker("AAPL").history(period="5y"))
    assert [str(day.date()) for day in recent.index] == [f"2025-0{m}-02" for m in range(1, 7)]
    assert (recent["Stock Splits"] == 0).all()


async def test_an_unknown_symbol_still_answers(yahoo, offline_sim_host):
    answer = await offline_sim_host.runop("financial", "ZZZZ statements")
    assert answer == {"symbol": "ZZZZ", "report_type": "statements", "data": {}, "count": 0}


def test_terminal_line(yahoo, run_terminal):
    sample(yahoo)
    done = run_terminal("fin AAPL")
    assert done.returncode == 0, done.stderr
    assert "Consumer Electronics" in done.stdout


# ---- the command's own answers -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "symbol, report_type, expected",
    [
        ("", "info", {"error": "No symbol provided", "count": 0}),
        (None, "INFO", {"error": "No symbol provided", "count": 0}),
        ("AAPL", "INFO", {"error": "Unknown report type: INFO", "valid_types": TYPES, "count": 0}),
        (
            "AAPL",
            "info ",
            {"error": "Unknown report type: info ", "valid_types": TYPES, "count": 0},
        ),
        ("AAPL", None, {"error": "Unknown report type: None", "valid_types": TYPES, "count": 0}),
        ("AA/PL", "info", {"error": "Invalid symbol: AA/PL", "count": 0}),
        ("AAPL?x=1", "news", {"error": "Invalid symbol: AAPL?x=1", "count": 0}),
        ("ÄPPLE", "info", {"error": "Invalid symbol: ÄPPLE", "count": 0}),
    ],
)
async def test_refusals_make_no_reader(
    offline_sim_host, monkeypatch, symbol, report_type, expected
):
    monkeypatch.setattr(financial, "YFinanceData", None)  # calling it would fail the test
    assert await run(offline_sim_host, symbol, report_type) == expected


async def test_refusal_logs(offline_sim_host, logs):
    await run(offline_sim_host, "", "bogus")
    await run(offline_sim_host, "AAPL", "bogus")
    assert errors(logs) == [
        "No symbol provided",
        f"Unknown report type: bogus. Valid types: {TYPES}",
    ]


@pytest.mark.parametrize(
    "data, count",
    [
        ({"a": 1}, 1),
        ({"error": "boom"}, 0),
        ({}, 0),
        ([{"id": 1}] * 20, 1),
        ([], 0),
        (None, 0),
        ({"dividends": [], "splits": []}, 1),
    ],
)
async def test_count_flags_whether_data_came_back(offline_sim_host, monkeypatch, data, count):
    seen = []

    class Reader:
        def __init__(self, symbol):
            seen.append(symbol)

        def get_news(self):
            seen.append(threading.current_thread() is threading.main_thread())
            return data

    monkeypatch.setattr(financial, "YFinanceData", Reader)
    answer = await run(offline_sim_host, "brk-b", "news")
    assert answer == {"symbol": "brk-b", "report_type": "news", "data": data, "count": count}
    assert seen == ["brk-b", False]  # the symbol unchanged; the read off the loop's thread


async def test_a_failing_reader_answers_the_failure(offline_sim_host, monkeypatch, logs):
    def broken(symbol):
        raise RuntimeError("no ticker today")

    monkeypatch.setattr(financial, "YFinanceData", broken)
    assert await run(offline_sim_host, "AAPL", "actions") == {
        "error": "no ticker today",
        "symbol": "AAPL",
        "report_type": "actions",
        "count": 0,
    }
    assert errors(logs) == ["Error fetching financial data: no ticker today"]


async def test_cancellation_passes_through(offline_sim_host, monkeypatch):
    started, release = threading.Event(), threading.Event()

    class Reader:
        def __init__(self, symbol):
            pass

        def get_info(self):
            started.set()
            release.wait()
            return {"late": True}

    monkeypatch.setattr(financial, "YFinanceData", Reader)
    task = asyncio.ensure_future(run(offline_sim_host, "AAPL"))
    while not started.is_set():
        await asyncio.sleep(0.01)
    task.cancel()
    release.set()
    with pytest.raises(asyncio.CancelledError):
        await task


def test_declarations():
    assert REPORT_TYPES == TYPES
    doc = IOpFinancial.__doc__
    assert doc.startswith(
        "Get financial data using yfinance.\n\n    Usage:\n        financial <symbol> [report_type]"
    )
    assert doc.endswith("        financial AAPL statements\n    ")
    assert IOpFinancial.__command_names__ == ["financial", "fin", "yf"]
    assert IOpFinancial.__command_category__ == "Fundamentals"
    assert (
        financial.__doc__
        == "Command: financial - yfinance-based financial data\n\nCategory: Fundamentals\n"
    )


def test_arguments(offline_sim_host):
    symbol, report_type = IOpFinancial(offline_sim_host).argmap()
    assert (symbol.name, symbol.desc) == ("symbol", "Stock symbol")
    assert (report_type.name, report_type.default) == ("reportType", "info")
    assert (
        report_type.desc
        == "Report type (info/statements/actions/estimates/recommendations/ownership/news)"
    )


# ---- the proxy rule ---------------------------------------------------------------------------------


@pytest.fixture
def proxy_setting():
    """yfinance's process-wide proxy setting, restored after the test."""
    network = yfinance.config.network
    before = network.proxy
    yield network
    network.proxy = before


@pytest.mark.parametrize("value", [None, ""])
def test_an_unset_or_empty_proxy_leaves_the_setting(monkeypatch, proxy_setting, value):
    proxy_setting.proxy = {"https": "http://kept:1", "http": "http://kept:1"}
    if value is None:
        monkeypatch.delenv("HTTPS_PROXY", raising=False)
    else:
        monkeypatch.setenv("HTTPS_PROXY", value)
    reader = YFinanceData("msft")
    assert yfinance.config.network.proxy == {"https": "http://kept:1", "http": "http://kept:1"}
    assert reader.symbol == "msft" and reader.ticker.ticker == "MSFT"


def test_the_proxy_is_set_before_the_ticker(monkeypatch, proxy_setting):
    seen = []
    monkeypatch.setattr(
        yfinance, "Ticker", lambda symbol: seen.append(dict(yfinance.config.network.proxy))
    )
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:9")
    YFinanceData("AAPL")
    assert seen == [{"https": "http://127.0.0.1:9", "http": "http://127.0.0.1:9"}]


@pytest.mark.parametrize("symbol", [None, 7, b"AAPL"])
def test_the_reader_takes_text_only(symbol):
    with pytest.raises(TypeError, match="symbol"):
        YFinanceData(symbol)


# ---- info and statements ---------------------------------------------------------------------------


def frame(columns, rows):
    """A frame from {row label: [cells]} with the given column labels."""
    return pd.DataFrame.from_dict(rows, orient="index", columns=columns)


@pytest.mark.parametrize(
    "info, expected",
    [
        (
            {"sector": "Technology", "nested": {"a": [1]}},
            {"sector": "Technology", "nested": {"a": [1]}},
        ),
        ({}, {}),
        (None, {}),
        ([1, 2], {"error": "the return value (list) is not an instance of dict"}),
    ],
)
def test_get_info(info, expected, logs):
    assert reader_on(info=info).get_info() == expected
    assert len(errors(logs)) == ("error" in expected)


def test_get_info_failure(logs):
    assert reader_on(info=RuntimeError("rate limited")).get_info() == {"error": "rate limited"}
    assert errors(logs) == ["Error getting info for TEST: rate limited"]


def test_dataframe_to_dict_dates_and_missing_cells():
    eastern = pd.Timestamp("2024-02-08 23:00", tz="America/New_York")
    df = frame(
        [pd.Timestamp("2024-09-30"), eastern, "TTM", 2023],
        {"Revenue": [1.5, np.nan, 3, None], "When": [pd.NaT, "x", 7, pd.NA]},
    )
    assert reader_on()._dataframe_to_dict(df) == {
        "2024-09-30": {"Revenue": 1.5, "When": None},
        "2024-02-08": {"Revenue": None, "When": "x"},
        "TTM": {"Revenue": 3, "When": 7},
        "2023": {"Revenue": None, "When": None},
    }


def test_dataframe_to_dict_same_date_keeps_the_later_column():
    df = frame(
        [
            pd.Timestamp("2024-09-30 00:00"),
            pd.Timestamp("2024-06-30"),
            pd.Timestamp("2024-09-30 16:00"),
        ],
        {"A": [1.0, 2.0, 3.0]},
    )
    out = reader_on()._dataframe_to_dict(df)
    assert list(out) == ["2024-09-30", "2024-06-30"] and out["2024-09-30"] == {"A": 3.0}


def test_statements_keep_annual_only_and_drop_empty_frames():
    annual = frame([pd.Timestamp("2024-09-30")], {"Total Revenue": [1.0]})
    reader = reader_on(
        income_stmt=annual,
        balance_sheet=annual,
        cashflow=annual,
        quarterly_income_stmt=None,
        quarterly_balance_sheet=pd.DataFrame(),
        quarterly_cashflow=pd.DataFrame(columns=["x"]),
    )
    assert list(reader.get_statements()) == ["income", "balance", "cashflow"]


def test_statements_failure_drops_everything(logs):
    good = frame([pd.Timestamp("2024-09-30")], {"Total Revenue": [1.0]})
    repeated = pd.DataFrame(
        [[1.0], [2.0]],
        index=["Total Revenue", "Total Revenue"],
        columns=[pd.Timestamp("2024-09-30")],
    )
    reader = reader_on(
        income_stmt=good,
        balance_sheet=good,
        cashflow=good,
        quarterly_income_stmt=good,
        quarterly_balance_sheet=good,
        quarterly_cashflow=repeated,
    )
    result = reader.get_statements()
    assert list(result) == ["error"]
    assert errors(logs) == [f"Error getting statements for TEST: {result['error']}"]


# ---- actions and recommendations -------------------------------------------------------------------


def test_filter_zero_actions():
    eastern = pd.Timestamp("2024-02-08 23:00", tz="America/New_York")
    df = pd.DataFrame(
        {
            "Dividends": [0.24, 0.0, -1.0, np.nan, 0.25, "x"],
            "Stock Splits": [0.0, 4.0, 0.5, 1.5, np.nan, 2.0],
            "Capital Gains": [9.0] * 6,
        },
        index=[eastern] + list(pd.date_range("2024-03-01", periods=5, tz="UTC")),
    )
    assert reader_on(actions=df).get_actions() == {
        "dividends": [
            {"date": "2024-02-08", "dividend": 0.24},
            {"date": "2024-03-04", "dividend": 0.25},
        ],
        "splits": [
            {"date": "2024-03-01", "stockSplit": "4.0"},
            {"date": "2024-03-02", "stockSplit": "0.5"},
            {"date": "2024-03-03", "stockSplit": "1.5"},
            {"date": "2024-03-05", "stockSplit": "2.0"},
        ],
    }


@pytest.mark.parametrize(
    "actions, expected",
    [
        (None, {}),
        (pd.DataFrame(), {}),
        (
            pd.DataFrame(
                {"Dividends": [0.0], "Stock Splits": [0.0]}, index=[pd.Timestamp("2024-01-02")]
            ),
            {"dividends": [], "splits": []},
        ),
    ],
)
def test_actions_without_any(actions, expected, logs):
    assert reader_on(actions=actions).get_actions() == expected
    assert errors(logs) == []


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"Dividends": [0.24]}, index=[pd.Timestamp("2024-01-02")]),
        pd.DataFrame({"Dividends": [0.24], "Stock Splits": [0.0]}, index=["not a date"]),
        pd.DataFrame(
            {"Dividends": [0.24, 0.3], "Stock Splits": [0.0, 0.0]},
            index=[pd.Timestamp("2024-01-02")] * 2,
        ),
    ],
    ids=["no-splits-column", "label-not-a-date", "repeated-labels"],
)
def test_actions_failures(df, logs):
    result = reader_on(actions=df).get_actions()
    assert list(result) == ["error"]
    assert errors(logs) == [f"Error getting actions for TEST: {result['error']}"]


def test_recommendations_entries_and_absent_sources():
    ratings = pd.DataFrame(
        {"strongBuy": [12, 11], "buy": [20.7, 20], "hold": [8, 9], "sell": [1, 1]}
    )
    reader = reader_on(recommendations=ratings, analyst_price_targets={}, valuation=pd.DataFrame())
    assert reader.get_recommendations() == {
        "recommendations": [
            {"period": None, "strongBuy": 12, "buy": 20, "hold": 8, "sell": 1, "strongSell": 0},
            {"period": None, "strongBuy": 11, "buy": 20, "hold": 9, "sell": 1, "strongSell": 0},
        ]
    }
    assert (
        reader_on(
            recommendations={"not": "a frame"}, analyst_price_targets=[1], valuation=None
        ).get_recommendations()
        == {}
    )


def test_recommendations_failure_drops_everything(logs):
    ratings = pd.DataFrame({"period": ["0m"], "strongBuy": [np.nan]})
    result = reader_on(
        recommendations=ratings, analyst_price_targets={"mean": 1.0}, valuation=None
    ).get_recommendations()
    assert list(result) == ["error"]
    assert errors(logs) == [f"Error getting recommendations for TEST: {result['error']}"]


# ---- estimates, ownership and news ------------------------------------------------------------------


def test_estimates_are_column_maps_with_nan_kept():
    earnings = pd.DataFrame({"avg": [2.35, np.nan]}, index=["0q", "+1q"])
    reader = reader_on(
        earnings_estimate=earnings,
        revenue_estimate=None,
        eps_trend=pd.DataFrame(columns=["a"]),
        growth_estimates=pd.DataFrame({"stockTrend": [0.1]}, index=["0q"]),
    )
    result = reader.get_estimates()
    assert list(result) == ["earnings", "growth"]
    assert result["earnings"]["avg"]["0q"] == 2.35 and math.isnan(result["earnings"]["avg"]["+1q"])
    assert (
        reader_on(
            earnings_estimate=None, revenue_estimate=None, eps_trend=None, growth_estimates=None
        ).get_estimates()
        == {}
    )


def test_estimates_failure(logs):
    result = reader_on(
        earnings_estimate=None,
        revenue_estimate=KeyError("trend"),
        eps_trend=None,
        growth_estimates=None,
    ).get_estimates()
    assert result == {"error": "'trend'"}
    assert errors(logs) == ["Error getting estimates for TEST: 'trend'"]


def test_ownership():
    major = pd.DataFrame(
        {"Value": [0.027, 1234.0, 55.5, 6.0], "Other": [1, 2, 3, 4]},
        index=["insidersPercentHeld", "institutionsCount", "floatPercent", "institutionscount"],
    )
    holders = pd.DataFrame({"Holder": ["Vanguard"], "Shares": [100]})
    result = reader_on(
        major_holders=major, institutional_holders=holders, insider_transactions=pd.DataFrame()
    ).get_ownership()
    assert result == {
        "major_holders": [
            {"category": "insidersPercentHeld", "value": 0.027},
            {"category": "institutionsCount", "value": 1234},
            {"category": "floatPercent", "value": 55.5},
            {"category": "institutionscount", "value": 6.0},
        ],
        "institutional_holders": {"Holder": {0: "Vanguard"}, "Shares": {0: 100}},
    }
    assert type(result["major_holders"][1]["value"]) is int


def test_ownership_failure_drops_the_major_holders(logs):
    major = pd.DataFrame({"Value": [1.0]}, index=["institutionsCount"])
    result = reader_on(
        major_holders=major, institutional_holders=RuntimeError("down"), insider_transactions=None
    ).get_ownership()
    assert result == {"error": "down"}
    assert errors(logs) == ["Error getting ownership for TEST: down"]
    nan_count = pd.DataFrame({"Value": [np.nan]}, index=["institutionsCount"])
    assert list(
        reader_on(
            major_holders=nan_count, institutional_holders=None, insider_transactions=None
        ).get_ownership()
    ) == ["error"]


NEWS_ITEM = {
    "id": "n1",
    "content": {
        "title": "Apple rises",
        "summary": "",
        "description": "Shares up",
        "provider": {"displayName": "Wire"},
        "pubDate": "2026-01-05T14:00:00Z",
        "clickThroughUrl": {"url": "https://example.test/n1"},
        "canonicalUrl": {"url": "https://example.test/other"},
    },
}


@pytest.mark.parametrize(
    "item, expected",
    [
        (
            NEWS_ITEM,
            {
                "id": "n1",
                "title": "Apple rises",
                "description": "Shares up",
                "provider": "Wire",
                "published": "2026-01-05T14:00:00Z",
                "link": "https://example.test/n1",
            },
        ),
        (
            {"id": "n2"},
            {
                "id": "n2",
                "title": None,
                "description": "",
                "provider": None,
                "published": None,
                "link": None,
            },
        ),
        (
            {"id": "n3", "content": None},
            {
                "id": "n3",
                "title": None,
                "description": "",
                "provider": None,
                "published": None,
                "link": None,
            },
        ),
        (
            {
                "content": {
                    "summary": "Sum",
                    "description": "Desc",
                    "provider": "Plain",
                    "clickThroughUrl": None,
                }
            },
            {
                "id": None,
                "title": None,
                "description": "Sum",
                "provider": "Plain",
                "published": None,
                "link": None,
            },
        ),
        (
            {"content": {"provider": "", "clickThroughUrl": {"other": 1}}},
            {
                "id": None,
                "title": None,
                "description": "",
                "provider": None,
                "published": None,
                "link": None,
            },
        ),
        (
            {
                "content": {
                    "provider": {"name": "x"},
                    "clickThroughUrl": "https://example.test/plain",
                }
            },
            {
                "id": None,
                "title": None,
                "description": "",
                "provider": None,
                "published": None,
                "link": "https://example.test/plain",
            },
        ),
    ],
    ids=[
        "nested",
        "no-content",
        "null-content",
        "summary-and-text-provider",
        "empty-provider",
        "provider-no-name",
    ],
)
def test_flatten_news(item, expected):
    assert list(reader_on()._flatten_news([item])[0].items()) == list(expected.items())


def test_one_malformed_item_costs_only_itself(logs):
    news = [NEWS_ITEM, "not a map", None, {"id": "n4", "content": None}]
    assert [e["id"] for e in reader_on(news=news).get_news()] == ["n1", "n4"]
    assert errors(logs) == []


@pytest.mark.parametrize("news", [None, [], {"id": "n1"}])
def test_news_without_a_list(news, logs):
    assert reader_on(news=news).get_news() == []
    assert len(errors(logs)) == (news == {"id": "n1"})


def test_flatten_news_takes_a_list_only():
    class Listish(list):
        pass

    for value in (None, ({"id": 1},), Listish()):
        with pytest.raises(TypeError, match="news_list"):
            reader_on()._flatten_news(value)
