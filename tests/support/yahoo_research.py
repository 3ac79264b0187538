"""Answers of the local Yahoo Finance (`support.yahoo`) for the valuation, operating, earnings and
news commands, in the shapes yfinance reads:

- `daily_bars(first, last, close)`: one bar per weekday for `yahoo.chart` (`close` a number, or
  a callable of the day's `date` answering one).
- `quarterly(yahoo, symbol, {"NetIncome": {"2024-06-30": 25e9, ...}, ...})`: quarterly statement
  lines (fundamentals-timeseries "quarterly<Line>"; yfinance titles them "Net Income", ...).
- `earnings(yahoo, symbol, dates=[...], eps=(avg, low, high), revenue=(avg, low, high), history=[...])`:
  quoteSummary `calendarEvents` (a None bound is sent as null, as Yahoo does) and
  `earningsHistory` rows `(quarter_end, actual, estimate, difference, surprise)`.
- `news(yahoo, [article(...), ...], symbol="AAPL")`: the news service's articles about a ticker,
  answered by each request (its ticker, the count it asks for, page by page).
- `ticker_with(monkeypatch, history=..., news=..., ...)`: `yfinance.Ticker` with some of its reads
  replaced (a value, an exception to raise, or a callable `(ticker, real)` where `real()` reads the
  stand-in), for what Yahoo's answers cannot produce; the other reads still go to the stand-in.
- `LocalClock`: a `datetime` whose `now()` is `LocalClock.current`, for a module's `datetime`.

Run `python tests/support/yahoo_research.py` for the stand-in with a sample AAPL that these
commands can read from `scripts/terminal`.
"""

from __future__ import annotations

import datetime as _dt

import pandas as pd

try:
    from support.yahoo import fake_yahoo, sample
except ImportError:  # run as a script
    from yahoo import fake_yahoo, sample

NEWS_HOST = "nexus-finance-prod.media.yahoo.com"


def _epoch(day: str) -> int:
    return int(_dt.datetime.fromisoformat(day).replace(tzinfo=_dt.UTC).timestamp())


def daily_bars(first: str, last: str, close=100.0) -> list[tuple]:
    bars = []
    for day in pd.bdate_range(first, last):
        price = close(day.date()) if callable(close) else close
        bars.append((day.strftime("%Y-%m-%d"), price, price, price, price, 1_000_000))
    return bars


def quarterly(fake, symbol: str, lines: dict) -> None:
    fake.timeseries(symbol, {f"quarterly{name}": values for name, values in lines.items()})


def _raw(value):
    return None if value is None else {"raw": value, "fmt": str(value)}


def earnings(fake, symbol: str, dates=(), eps=None, revenue=None, history=()) -> None:
    modules = {}
    if dates or eps or revenue:
        block = {"earningsDate": [_epoch(d) + 12 * 3600 for d in dates]}
        for kind, values in (("earnings", eps), ("revenue", revenue)):
            if values is not None:
                avg, low, high = values
                block.update({f"{kind}Average": avg, f"{kind}Low": low, f"{kind}High": high})
        modules["calendarEvents"] = {"earnings": block}
    if history:
        rows = []
        for quarter, actual, estimate, difference, surprise in history:
            row = {"quarter": {"raw": _epoch(quarter), "fmt": quarter}, "period": "-1q"}
            for key, value in (
                ("epsActual", actual),
                ("epsEstimate", estimate),
                ("epsDifference", difference),
                ("surprisePercent", surprise),
            ):
                if value is not None:
                    row[key] = _raw(value)
            rows.append(row)
        modules["earningsHistory"] = {"history": rows}
    fake.summary(symbol, **modules)


def article(
    n: int, provider="Reuters", link=True, summary="", description=None, kind="Story"
) -> dict:
    """A news asset as the news service lists it."""
    attrs = {
        "summary": summary,
        "publishTime": f"2026-01-0{1 + n % 9}T12:00:00Z",
        "provider": {"displayName": provider} if provider else None,
        "clickthroughUrl": f"https://finance.yahoo.com/news/story-{n}.html" if link else None,
        "canonicalUrl": f"https://finance.yahoo.com/news/canonical-{n}.html",
    }
    return {
        "__typename": kind,
        "id": f"id-{n}",
        "title": f"Story {n}",
        "description": description,
        "contentAttributes": attrs,
    }


class NewsDesk:
    """The news service: the articles held per ticker, newest first, answered by the request it
    is given (the ticker it names, as many as it asks for, page after page by cursor)."""

    def __init__(self):
        self.articles: dict[str, list[dict]] = {}

    def __call__(self, request):
        variables = request.json()["variables"]
        ticker = variables["listInput"]["queryVariables"]["tickerSymbol"][0]
        held = self.articles.get(ticker, [])
        first = int(variables.get("after") or 0)
        last = first + int(variables.get("mlRecsFirst") or 10)
        edges = [{"node": {"asset": asset}} for asset in held[first:last]]
        more = last < len(held)
        info = {"hasNextPage": more, "endCursor": str(last) if more else None}
        return {"data": {"lightyearList": {"main": {"edges": edges, "pageInfo": info}}}}


def news(fake, assets: list[dict], symbol: str = "AAPL") -> None:
    """The news service's articles about `symbol` (other tickers keep theirs)."""
    desk = fake.routes.get(("POST", NEWS_HOST, "/"))
    if not isinstance(desk, NewsDesk):
        desk = NewsDesk()
        fake.route("/", desk, method="POST", host=NEWS_HOST)
    desk.articles[symbol] = list(assets)


def ticker_with(monkeypatch, **reads) -> type:
    import yfinance

    base = yfinance.Ticker

    def make(name, value):
        def read(self, *args, **kw):
            if isinstance(value, BaseException):
                raise value
            if not callable(value):
                return value
            if name == "history":
                return value(self, lambda: base.history(self, *args, **kw))
            return value(self, lambda: getattr(base, name).fget(self))

        return read if name == "history" else property(read)

    replaced = type("Ticker", (base,), {name: make(name, value) for name, value in reads.items()})
    monkeypatch.setattr(yfinance, "Ticker", replaced)
    return replaced


class LocalClock(_dt.datetime):
    current = _dt.datetime(2026, 1, 6, 10, 30)

    @classmethod
    def now(cls, tz=None):
        return cls.current


def sample_research(fake, symbol: str = "AAPL") -> None:
    """The sample company, with five years of prices, quarterly statements, earnings and news."""
    sample(fake, symbol)
    start = _dt.date(2021, 1, 4)
    fake.chart(
        symbol,
        bars=daily_bars(
            "2021-01-04", "2025-12-31", lambda day: round(120 + (day - start).days * 0.05, 2)
        ),
    )
    quarters = [
        d.strftime("%Y-%m-%d") for d in pd.date_range("2023-03-31", "2025-09-30", freq="QE")
    ]
    revenue = {q: 90e9 + i * 2e9 for i, q in enumerate(quarters)}
    quarterly(
        fake,
        symbol,
        {
            "TotalRevenue": revenue,
            "GrossProfit": {q: v * 0.45 for q, v in revenue.items()},
            "OperatingIncome": {q: v * 0.3 for q, v in revenue.items()},
            "NetIncome": {q: v * 0.25 for q, v in revenue.items()},
            "DilutedAverageShares": {q: 15.2e9 - i * 0.05e9 for i, q in enumerate(quarters)},
            "StockholdersEquity": {q: 60e9 + i * 1e9 for i, q in enumerate(quarters)},
            "TotalAssets": {q: 350e9 + i * 2e9 for i, q in enumerate(quarters)},
        },
    )
    earnings(
        fake,
        symbol,
        dates=["2026-01-29"],
        eps=(2.35, 2.2, None),
        revenue=(124e9, None, 128e9),
        history=[
            ("2024-12-31", 2.4, 2.35, 0.05, 0.0213),
            ("2025-03-31", 1.65, 1.62, 0.03, 0.0185),
            ("2025-06-30", 1.57, 1.43, 0.14, 0.0979),
            ("2025-09-30", 1.85, 1.9, -0.05, -0.0263),
        ],
    )
    news(
        fake,
        [
            {**article(n, summary=f"Summary {n}" if n % 2 else ""), "title": f"{symbol} story {n}"}
            for n in range(1, 7)
        ],
        symbol,
    )


if __name__ == "__main__":
    from yahoo import serve_by_hand

    serve_by_hand(sample_research)
