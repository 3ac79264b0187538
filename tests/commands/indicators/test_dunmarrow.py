"""The dunmarrow command: period choice, money-flow figures and half-hour buckets."""

import datetime
import math

import pandas as pd
import pytest
import yfinance

from velkor.cmds.indicators.dunmarrow import (
    PERIOD_CONFIG,
    _aggregate_buckets,
    _compute_flow,
    _pick_config,
)


class FakeTicker:
    """Stands in for yfinance.Ticker: `history` answers the frame (or raises) set for the test."""

    frame = None
    calls = []

    def __init__(self, symbol):
        self.symbol = symbol

    def history(self, **kw):
        FakeTicker.calls.append((self.symbol, kw))
        if isinstance(FakeTicker.frame, Exception):
            raise FakeTicker.frame
        return FakeTicker.frame


@pytest.fixture
def bars(monkeypatch):
    FakeTicker.frame, FakeTicker.calls = None, []
    monkeypatch.setattr(yfinance, "Ticker", FakeTicker)
    monkeypatch.delenv("HTTPS_PROXY", raising=False)

    def make(rows, start="2026-01-06 09:30", freq="1min"):
        """rows: (high, low, close, volume) per bar."""
        index = pd.date_range(start, periods=len(rows), freq=freq, tz="America/New_York")
        FakeTicker.frame = pd.DataFrame(
            rows, index=index, columns=["High", "Low", "Close", "Volume"]
        ).assign(Open=1.0)
        return FakeTicker.frame

    return make


def flow_bar(signed):
    """A bar whose signed flow is `signed`: typical price 10 (inflow above, outflow at it)."""
    if signed > 0:
        return (10.5, 9.0, 10.5, signed / 10.0)  # typical 10.0, close above
    return (10.0, 10.0, 10.0, -signed / 10.0)  # close equals typical: outflow


@pytest.mark.parametrize(
    "raw, key",
    [
        ("", "1d"),
        ("1W", "1w"),
        ("1w", "1w"),
        (" 1m ", "1mo"),
        ("1", "1d"),
        ("5", "5d"),
        ("6m", "6mo"),
        ("1year", "1y"),
        ("2days", "2d"),
        ("1month", "1mo"),
        ("1h", "1d"),
        ("10d", "1d"),
        ("12mo", "1d"),
        ("w", "1d"),
        ("xyz", "1d"),
        ("   ", "1d"),
    ],
)
def test_pick_config(raw, key):
    assert _pick_config(raw) is PERIOD_CONFIG[key]


def test_period_table_and_type_checks():
    assert PERIOD_CONFIG["1w"] == ("1wk", "30m", "Last week (30m bars)")
    assert list(PERIOD_CONFIG) == ["1d", "2d", "5d", "1w", "1mo", "3mo", "6mo", "1y"]
    for call in (lambda: _pick_config(None), lambda: _compute_flow("A", 1, "1m")):
        with pytest.raises(TypeError):
            call()


def test_summary_figures(bars):
    bars([flow_bar(10), flow_bar(-4), flow_bar(6)], freq="1D")
    answer = _compute_flow("X", "3mo", "1d")
    assert answer["summary"] == {
        "total_inflow": 16.0,
        "total_outflow": 4.0,
        "net_flow": 12.0,
        "money_flow_index": 80.0,
        "ad_line_change": 2.0,
        "inflow_bar_pct": 66.7,
    }
    assert answer["bar_stats"] == {
        "total_bars": 3,
        "inflow_bars": 2,
        "outflow_bars": 1,
        "interval": "1d",
    }
    assert answer["flow_direction"] == "net_inflow" and answer["hourly_buckets"] is None
    assert list(answer) == [
        "flow_direction",
        "summary",
        "bar_stats",
        "top_inflow",
        "top_outflow",
        "recent_bars",
        "hourly_buckets",
        "note",
    ]
    assert answer["recent_bars"][1] == {
        "time": "2026-01-07 09:30:00-05:00",
        "close": 10.0,
        "volume": 0,
        "direction": "outflow",
        "flow": -4.0,
    }
    assert FakeTicker.calls == [("X", {"period": "3mo", "interval": "1d"})]


def test_zero_volume_and_one_sided(bars):
    bars([(10.5, 9.0, 10.5, 0), (10.0, 10.0, 9.0, 0)])
    answer = _compute_flow("X", "1d", "1m")
    assert answer["summary"]["money_flow_index"] == 100.0 and answer["flow_direction"] == "neutral"
    assert answer["bar_stats"]["inflow_bars"] == answer["bar_stats"]["outflow_bars"] == 0
    assert [e["direction"] for e in answer["recent_bars"]] == ["inflow", "outflow"]
    assert (
        answer["hourly_buckets"][0]["inflow_bars"] == 1
        and answer["hourly_buckets"][0]["outflow_bars"] == 1
    )
    bars([flow_bar(-5), flow_bar(-3)])
    assert _compute_flow("X", "1d", "1m")["summary"]["money_flow_index"] == 0.0


def test_strongest_and_recent_bars(bars):
    flows = [3, -2, 7, 3, -9, -2, 1, 5, 8, 2, -1]
    bars([flow_bar(f) for f in flows], freq="1D")
    answer = _compute_flow("X", "1y", "1d")
    assert [e["flow"] for e in answer["top_inflow"]] == [8.0, 7.0, 5.0, 3.0, 3.0]
    assert (
        answer["top_inflow"][3]["time"] < answer["top_inflow"][4]["time"]
    )  # equal flows in time order
    assert [e["flow"] for e in answer["top_outflow"]] == [-9.0, -2.0, -2.0, -1.0]
    assert len(answer["recent_bars"]) == 10 and answer["recent_bars"][0]["flow"] == -2.0
    bars([flow_bar(4)])
    single = _compute_flow("X", "1d", "1m")
    assert single["summary"]["ad_line_change"] == 0.0 and len(single["top_inflow"]) == 1
    assert single["top_outflow"] == []


def test_buckets():
    index = pd.DatetimeIndex(
        [
            "2026-01-05 15:55",
            "2026-01-06 09:30",
            "2026-01-06 09:59",
            "2026-01-06 10:00",
            "2026-01-06 11:05",
        ],
        tz="America/New_York",
    )
    hist = pd.DataFrame(index=index)
    buckets = _aggregate_buckets(
        hist,
        [10.0, 10.0, 10.01, 10.03, 5.0],
        [11.0, 10.5, math.nan, 10.4, math.nan],
        [9.0, 9.5, 9.7, 10.0, math.nan],
        [5.0, 1.9, 0.0, 3.0, 1.0],
        [1, 1, 1, -1, -1],
        [2.5, 2.5, 0.0, -1.5, -4.0],
    )
    assert [b["time"] for b in buckets] == [
        "2026-01-05 15:30:00-05:00",
        "2026-01-06 09:30:00-05:00",
        "2026-01-06 10:00:00-05:00",
        "2026-01-06 11:00:00-05:00",
    ]
    # 2.5 rounds to 2.0 (ties to even); the mean 10.005 is held just below and rounds to 10.0.
    assert buckets[1] == {
        "time": "2026-01-06 09:30:00-05:00",
        "inflow": 2.0,
        "outflow": 0.0,
        "inflow_bars": 2,
        "outflow_bars": 0,
        "total_bars": 2,
        "total_volume": 1,
        "avg_close": 10.0,
        "high": 10.5,
        "low": 9.5,
        "net_flow": 2.0,
        "dominant": "inflow",
    }
    assert (
        buckets[0]["inflow"] == 2.0
        and buckets[2]["outflow"] == 2.0
        and buckets[2]["dominant"] == "outflow"
    )
    assert buckets[3]["high"] is None and buckets[3]["low"] is None
    with pytest.raises(ValueError):
        _aggregate_buckets(
            hist,
            [1.0] * 5,
            [1.0] * 5,
            [1.0] * 5,
            [1.0, math.nan, 1.0, 1.0, 1.0],
            [1] * 5,
            [0.0] * 5,
        )


@pytest.mark.parametrize(
    "frame, error",
    [
        (None, "No data for period=5d, interval=15m"),
        ("empty", "No data for period=5d, interval=15m"),
        (ConnectionError("down"), "Failed to fetch data: market-data service unreachable: down"),
        (KeyError("chart"), "Failed to fetch data: 'chart'"),
    ],
)
def test_fetch_errors(bars, yahoo, frame, error):  # the service itself is there (the stand-in)
    FakeTicker.frame = pd.DataFrame(columns=["Close"]) if frame == "empty" else frame
    assert _compute_flow("X", "5d", "15m") == {"error": error}


def test_proxy_setting(bars, monkeypatch):
    network = yfinance.config.network
    before = network.proxy
    try:
        network.proxy = None
        bars([flow_bar(1)])
        monkeypatch.setenv("HTTPS_PROXY", "")
        _compute_flow("X", "1d", "1m")
        assert network.proxy is None
        monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:3128")
        _compute_flow("X", "1d", "1m")
        assert network.proxy == {"https": "http://127.0.0.1:3128", "http": "http://127.0.0.1:3128"}
    finally:
        network.proxy = before


async def test_command_answers(sim_host, bars, yahoo):  # the service itself is there
    assert await sim_host.runop("dunmarrow", "") == {
        "error": "Symbol is required. Usage: dunmarrow <symbol> [period]"
    }
    assert await sim_host.runop("dunmarrow", '"  "') == {
        "error": "Symbol is required. Usage: dunmarrow <symbol> [period]"
    }
    # A symbol that would change the service's address never reaches it.
    assert await sim_host.runop("dunmarrow", "v10/finance/quoteSummary/A/B") == {
        "error": "Invalid symbol: V10/FINANCE/QUOTESUMMARY/A/B"
    }
    assert FakeTicker.calls == []
    bars([flow_bar(2), flow_bar(-1)])
    answer = await sim_host.runop("dunmarrow", "aapl")
    assert list(answer)[:5] == ["symbol", "source", "as_of", "config", "flow_direction"]
    assert answer["symbol"] == "AAPL" and answer["source"] == "yfinance"
    assert answer["as_of"] == "2026-01-06"  # the host's clock
    assert answer["config"] == {"period": "1d", "interval": "1m", "label": "Today (1m bars)"}
    assert FakeTicker.calls[-1] == ("AAPL", {"period": "1d", "interval": "1m"})

    FakeTicker.frame = None
    answer = await sim_host.runop("dunmarrow", "AAPL 1W")
    assert list(answer) == ["symbol", "source", "as_of", "error"]
    assert answer["error"] == "No data for period=1wk, interval=30m"

    bars([flow_bar(2), (10.0, 9.0, 9.5, math.nan)])
    answer = await sim_host.runop("dunmarrow", "AAPL")
    assert answer["error"] == "Missing volume for 1 of 2 bars of AAPL (period=1d, interval=1m)"


def test_from_the_terminal(run_terminal):
    done = run_terminal("dunmarrow")
    assert (
        "Symbol is required. Usage: dunmarrow <symbol> [period]" in done.stdout
        and "Traceback" not in done.stderr
    )
