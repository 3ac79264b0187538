"""The date the Yahoo Finance commands report under "as_of": `pelvantry` reads it once before its
fetches, the others while building the answer, after theirs; a fetch across midnight shows it."""

import datetime as dt
import importlib

import pytest

from support.yahoo_research import (
    LocalClock,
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
async def test_date_of_the_answer(sim_host, yahoo, monkeypatch, word, read, as_of):
    yahoo.chart("AAPL", bars=daily_bars("2025-01-02", "2025-12-31"))
    quarterly(yahoo, "AAPL", {"TotalRevenue": {"2025-06-30": 1e9}})
    earnings(yahoo, "AAPL", dates=["2026-01-29"])
    news(yahoo, [article(1)])
    monkeypatch.setattr(
        importlib.import_module(f"velkor.cmds.fundamentals.{word}"), "datetime", LocalClock
    )
    monkeypatch.setattr(LocalClock, "current", LocalClock(2026, 1, 6, 23, 59, 59))

    def past_midnight(ticker, real):
        LocalClock.current += dt.timedelta(seconds=2)
        return real()

    ticker_with(monkeypatch, **{read: past_midnight})
    answer = await sim_host.runop(word, "AAPL")
    assert answer["as_of"] == as_of and "error" not in answer
