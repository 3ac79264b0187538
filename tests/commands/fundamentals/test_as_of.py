"""The date the Yahoo Finance commands report under "as_of", on the host's clock and the machine's
calendar: `pelvantry` reads it once before its fetches, the others while building the answer,
after theirs; a fetch across midnight shows it."""

import datetime as dt

import pytest

from support.sim import at_local_time
from support.yahoo_research import (
    article,
    daily_bars,
    earnings,
    news,
    quarterly,
    ticker_with,
)


@pytest.mark.parametrize(
    ("word", "read", "as_of"),
    [
        ("pelvantry", "history", "2026-01-06"),
        ("operating", "quarterly_financials", "2026-01-07"),
        ("earnings", "calendar", "2026-01-07"),
        ("news", "news", "2026-01-07"),
    ],
)
async def test_date_of_the_answer(sim_host, clock, yahoo, monkeypatch, word, read, as_of):
    yahoo.chart("AAPL", bars=daily_bars("2025-01-02", "2025-12-31"))
    quarterly(yahoo, "AAPL", {"TotalRevenue": {"2025-06-30": 1e9}})
    earnings(yahoo, "AAPL", dates=["2026-01-29"])
    news(yahoo, [article(1)])
    at_local_time(clock, dt.datetime(2026, 1, 6, 23, 59, 59))

    def past_midnight(ticker, real):
        clock.advance(2)
        return real()

    ticker_with(monkeypatch, **{read: past_midnight})
    answer = await sim_host.runop(word, "AAPL")
    assert answer["as_of"] == as_of and "error" not in answer


@pytest.mark.parametrize(
    "line",
    [
        "pelvantry AAPL",
        "operating AAPL",
        "earnings AAPL",
        "news AAPL",
        "consensus AAPL",
        "dunmarrow AAPL 1y",
    ],
)
async def test_the_date_is_the_terminals(sim_host, clock, yahoo, line):
    """A terminal on a clock of its own (a replayed day) dates its answers by it, not by the machine's."""
    from support.yahoo_research import sample_research

    sample_research(yahoo, "AAPL")
    at_local_time(clock, dt.datetime(2025, 7, 1, 12, 0))
    answer = await sim_host.runop(*line.split(" ", 1))
    assert answer["as_of"] == "2025-07-01", answer
