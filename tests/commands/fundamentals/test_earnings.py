"""`earnings`: the quarter records of the EPS history, the beat rate, the answer built from the
fetched data, and the command against the fake Yahoo."""

import math
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

from support.sim import at_local_time
from support.yahoo_research import earnings, ticker_with
from velkor.cmds.fundamentals import earnings as mod
from velkor.cmds.fundamentals.earnings import IOpEarnings


def history(rows, columns=("epsActual", "epsEstimate", "epsDifference", "surprisePercent")):
    labels = [q for q, *_ in rows]
    index = (
        labels
        if " " in labels[0]
        else pd.DatetimeIndex([pd.Timestamp(q) for q in labels], name="quarter")
    )
    return pd.DataFrame([dict(zip(columns, values)) for _, *values in rows], index=index)


def test_quarter_records():
    frame = history(
        [
            ("2025-09-30", 1.85, 1.77, 0.08, 0.0452),
            ("2025-06-30", 1.57, np.nan, np.nan, np.nan),  # no estimate: actual only
            ("2025-03-31", np.nan, 1.6, 0.0, 0.0),  # no actual: left out
            (
                "2024-12-31",
                2,
                2.35,
                np.nan,
                -0.149,
            ),  # an integer actual counts; a NaN difference stays
        ]
    )
    records = mod._parse_earnings_history(frame)
    assert records[:2] == [
        {
            "quarter_end": "2025-09-30",
            "eps_actual": 1.85,
            "eps_estimate": 1.77,
            "eps_difference": 0.08,
            "eps_surprise_pct": 0.0452,
        },
        {"quarter_end": "2025-06-30", "eps_actual": 1.57},
    ]
    assert (
        len(records) == 3
        and records[2]["eps_actual"] == 2.0
        and math.isnan(records[2]["eps_difference"])
    )
    assert list(records[0]) == [
        "quarter_end",
        "eps_actual",
        "eps_estimate",
        "eps_difference",
        "eps_surprise_pct",
    ]


def test_quarter_records_without_optional_columns():
    frame = history([("Q3 2025", 1.0, 0.9)], columns=("epsActual", "epsEstimate"))
    assert mod._parse_earnings_history(frame) == [
        {
            "quarter_end": "Q3",
            "eps_actual": 1.0,
            "eps_estimate": 0.9,
            "eps_difference": 0.0,
            "eps_surprise_pct": 0.0,
        }
    ]


def surprises(*values):
    return [
        {"eps_actual": 1.0} if v == "none" else {"eps_actual": 1.0, "eps_surprise_pct": v}
        for v in values
    ]


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        (surprises(0.05, 0.1, -0.02, 0), (2, 1, 4, 50.0)),
        (surprises(0.3, -0.1, "none"), (1, 1, 3, 33.3)),
        (surprises(0.3, np.nan, -0.2), (1, 1, 3, 33.3)),
        (surprises(0.1, 0.2, -0.1), (2, 1, 3, 66.7)),
        (surprises(0.1, *[-0.1] * 15), (1, 15, 16, 6.2)),  # 6.25 to one place, half to even
        (surprises(*[0.1] * 3, *[-0.1] * 13), (3, 13, 16, 18.8)),
        (surprises(-0.1, -0.2), (0, 2, 2, 0.0)),
        (surprises(0.1, 0.2), (2, 0, 2, 100.0)),
    ],
)
def test_beat_rate(records, expected):
    rate = mod._compute_beat_rate(records)
    assert list(rate) == ["eps_beat_count", "eps_miss_count", "eps_total", "eps_beat_pct"]
    assert tuple(rate.values()) == expected and isinstance(rate["eps_beat_pct"], float)


class ListKind(list):
    pass


@pytest.mark.parametrize("history_arg", [None, (), ListKind()])
def test_beat_rate_wants_a_plain_list(history_arg):
    assert mod._compute_beat_rate([]) is None
    with pytest.raises(TypeError, match="history"):
        mod._compute_beat_rate(history_arg)


@pytest.fixture
def command(fake_host):
    at_local_time(fake_host, datetime(2026, 3, 2, 23, 59))
    return IOpEarnings(fake_host)


CALENDAR = {
    "next_earnings_date": "2026-04-30",
    "eps_estimate": {"avg": 1.6, "low": 1.5, "high": 1.7},
}


@pytest.mark.parametrize(
    ("d", "expected"),
    [
        (
            {"calendar": {"next_earnings_date": "2026-04-30"}},
            {
                "next_earnings_date": "2026-04-30",
                "next_eps_estimate": None,
                "next_revenue_estimate": None,
            },
        ),
        ({"earnings_history": []}, {}),
        (
            {"calendar": CALENDAR, "earnings_history": surprises(0.1, -0.1)},
            {
                "next_earnings_date": "2026-04-30",
                "next_eps_estimate": CALENDAR["eps_estimate"],
                "next_revenue_estimate": None,
                "quarterly": surprises(0.1, -0.1),
                "beat_rate": {
                    "eps_beat_count": 1,
                    "eps_miss_count": 1,
                    "eps_total": 2,
                    "eps_beat_pct": 50.0,
                },
            },
        ),
    ],
)
def test_build(command, d, expected):
    answer = command._build("AAPL", d)
    assert answer == {"symbol": "AAPL", "source": "yfinance", "as_of": "2026-03-02", **expected}
    assert list(answer) == ["symbol", "source", "as_of", *expected]


def test_build_keeps_the_history_list(command):
    records = surprises(0.1)
    assert command._build("AAPL", {"earnings_history": records})["quarterly"] is records


@pytest.mark.parametrize(
    ("symbol", "d", "name"), [(b"AAPL", {}, "symbol"), ("AAPL", None, "d"), ("AAPL", [], "d")]
)
def test_build_checks_its_arguments(command, symbol, d, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        command._build(symbol, d)


# ---- against the local Yahoo Finance ---------------------------------------------------------

HISTORY = [
    ("2025-03-31", 1.65, 1.62, 0.03, 0.0185),
    ("2025-06-30", 1.57, 1.43, 0.14, 0.0979),
    ("2025-09-30", 1.85, 1.9, -0.05, -0.0263),
    ("2025-12-31", 2.1, None, None, None),
]


@pytest.fixture
def clocked(clock):
    at_local_time(clock, datetime(2026, 3, 2, 23, 59))


async def test_full_answer(sim_host, yahoo, clocked):
    # Yahoo sends the bounds it lacks as null: the average stands in for them.
    earnings(
        yahoo,
        "AAPL",
        dates=["2026-04-30", "2026-05-05"],
        eps=(1.6, None, 1.7),
        revenue=(95e9, 93e9, None),
        history=HISTORY,
    )
    answer = await sim_host.runop("earnings", "aapl")
    assert answer == {
        "symbol": "AAPL",
        "source": "yfinance",
        "as_of": "2026-03-02",
        "next_earnings_date": "2026-04-30",
        "next_eps_estimate": {"avg": 1.6, "low": 1.6, "high": 1.7},
        "next_revenue_estimate": {"avg": 95e9, "low": 93e9, "high": 95e9},
        "quarterly": [
            {
                "quarter_end": "2025-03-31",
                "eps_actual": 1.65,
                "eps_estimate": 1.62,
                "eps_difference": 0.03,
                "eps_surprise_pct": 0.0185,
            },
            {
                "quarter_end": "2025-06-30",
                "eps_actual": 1.57,
                "eps_estimate": 1.43,
                "eps_difference": 0.14,
                "eps_surprise_pct": 0.0979,
            },
            {
                "quarter_end": "2025-09-30",
                "eps_actual": 1.85,
                "eps_estimate": 1.9,
                "eps_difference": -0.05,
                "eps_surprise_pct": -0.0263,
            },
            {"quarter_end": "2025-12-31", "eps_actual": 2.1},
        ],
        "beat_rate": {
            "eps_beat_count": 2,
            "eps_miss_count": 1,
            "eps_total": 4,
            "eps_beat_pct": 50.0,
        },
    }


@pytest.mark.parametrize(
    ("reads", "present", "warned"),
    [
        (
            {"calendar": RuntimeError("bad crumb")},
            ["quarterly", "beat_rate"],
            ["[earnings] yfinance calendar failed: bad crumb"],
        ),
        (
            {"earnings_history": RuntimeError("timeout")},
            ["next_earnings_date", "next_eps_estimate", "next_revenue_estimate"],
            ["[earnings] yfinance earnings_history failed: timeout"],
        ),
        (
            {
                "calendar": {
                    "Earnings Date": "2026-04-30",
                    "Earnings Average": None,
                    "Earnings Low": 1.0,
                }
            },
            ["quarterly", "beat_rate"],
            [],
        ),
        (
            {"calendar": {"Earnings Average": float("nan")}},
            [
                "next_earnings_date",
                "next_eps_estimate",
                "next_revenue_estimate",
                "quarterly",
                "beat_rate",
            ],
            [],
        ),
    ],
)
async def test_sections_stand_alone(
    sim_host, yahoo, monkeypatch, logs, clocked, reads, present, warned
):
    earnings(yahoo, "AAPL", dates=["2026-04-30"], eps=(1.6, 1.5, 1.7), history=HISTORY)
    ticker_with(monkeypatch, **reads)
    answer = await sim_host.runop("earnings", "AAPL")
    assert list(answer) == ["symbol", "source", "as_of", *present]
    assert logs.messages("WARNING") == warned


async def test_no_data(sim_host, yahoo, monkeypatch, logs):
    assert await sim_host.runop("earnings", "ZZZZ") == {
        "symbol": "ZZZZ",
        "error": "No earnings data available",
    }
    # A history whose rows all lack an actual EPS is still data: the bare envelope.
    earnings(yahoo, "AAPL", history=[("2025-03-31", None, 1.6, None, None)])
    ticker_with(monkeypatch, calendar=None)
    assert list(await sim_host.runop("earnings", "AAPL")) == ["symbol", "source", "as_of"]


@pytest.mark.parametrize(
    ("args", "answer"),
    [
        ("", {"error": "Symbol is required. Usage: earnings <symbol>"}),
        ('"   "', {"error": "Symbol is required. Usage: earnings <symbol>"}),
        ("AAPL?x=1", {"error": "Invalid symbol: AAPL?X=1"}),
    ],
)
async def test_refusals_fetch_nothing(sim_host, yahoo, args, answer):
    assert await sim_host.runop("earnings", args) == answer
    assert yahoo.requests == []


async def test_a_failing_set_up_reaches_the_caller(sim_host, yahoo, monkeypatch):
    import yfinance

    monkeypatch.setattr(yfinance, "Ticker", None)
    with pytest.raises(TypeError):
        await sim_host.runop("earnings", "AAPL")
    with pytest.raises(TypeError, match="symbol"):
        mod._fetch_yfinance(7)
