"""The `calendar` command: word re-reading and dates, trading days, economic releases (a
populated forexfactory cache), earnings (a yfinance stand-in) and IPOs (a local HTTP fake)."""

import json
import sys
import threading
import types
from datetime import date, datetime, timezone, UTC

import pandas as pd
import pytest
from support.http import LocalService
from support.sim import at_local_time

from velkor.cmds.fundamentals import calendar as cal
from velkor.cmds.fundamentals.calendar import IOpCalendar

TODAY = datetime(2026, 6, 1, 10, 0)  # on the machine's own calendar


@pytest.fixture(autouse=True)
def today(fake_host, monkeypatch):
    """The host's clock, set by a time of the machine's own calendar."""
    monkeypatch.delenv("VELKOR_TIMEZONE", raising=False)
    monkeypatch.delenv("VELKOR_EXCHANGE", raising=False)
    at_local_time(fake_host, TODAY)
    return lambda when: at_local_time(fake_host, when)


@pytest.fixture
def command(fake_host):
    return IOpCalendar(fake_host)


def said(logs, level=None):
    return [
        r.message
        for r in logs
        if r.name.startswith("velkor.cmds") and (level is None or r.level == level)
    ]


# ---- words and dates ----------------------------------------------------------------------------


@pytest.fixture
def calls(monkeypatch):
    """Replaces the four mode operations by recorders."""
    seen = []

    def recorder(name):
        async def operation(self, *args):
            seen.append((name, *args))
            return {"ran": name}

        return operation

    for name in ("_trading", "_econ", "_earnings", "_ipo"):
        monkeypatch.setattr(IOpCalendar, name, recorder(name))
    return seen


async def run_words(command, words):
    for field, word in zip(["mode", "symbol", "from_", "to_"], words.split()):
        setattr(command, field, word)
    return await command.run()


@pytest.mark.parametrize(
    "words, call",
    [
        ("", ("_trading", "2026-06-01", "2026-06-08", None)),
        ("trading SSE", ("_trading", "2026-06-01", "2026-06-08", "SSE")),
        ("hkex", ("_trading", "2026-06-01", "2026-06-08", "HKEX")),
        ("trading XKRX 2026-06-29 2026-07-04", ("_trading", "2026-06-29", "2026-07-04", "XKRX")),
        ("2026-06-01", ("_trading", "2026-06-01", "2026-06-01", None)),
        ("2026-06-01 2026-06-05", ("_trading", "2026-06-01", "2026-06-05", None)),
        ("2026-06-01 SSE", ("_trading", "2026-06-01", "2026-06-01", "SSE")),
        ("2026-06-01 SSE 2026-06-09", ("_trading", "2026-06-01", "2026-06-01", "SSE")),
        ("econ high", ("_econ", "2026-06-01", "2026-06-08", "high")),
        ("ECON high", ("_econ", "2026-06-01", "2026-06-08", None)),
        ("econ HIGH", ("_econ", "2026-06-01", "2026-06-08", None)),
        ("econ 2026-06", ("_econ", "2026-06-01", "2026-06-08", None)),
        ("econ 2026-07-01 2026-07-31", ("_econ", "2026-07-01", "2026-07-31", None)),
        ("earnings", ("_earnings", "2026-06-01", "2026-06-08", None)),
        ("earnings aapl", ("_earnings", "2026-06-01", "2026-08-30", "AAPL")),
        ("EARNINGS aapl", ("_earnings", "2026-06-01", "2026-08-30", "AAPL")),
        ("earnings AAPL 2026-07-01 2026-07-31", ("_earnings", "2026-07-01", "2026-07-31", "AAPL")),
        ("earnings 2026-07-01", ("_earnings", "2026-07-01", "2026-07-01", None)),
        ("ipo 2026-07-01 2026-07-31", ("_ipo", "2026-07-01", "2026-07-31")),
        ("SSE 2026-06-05 2026-06-01", ("_trading", "2026-06-01", "2026-06-05", "SSE")),
        # dates compare as dates: an unpadded start is no later than a padded end of the same month
        ("trading NYSE 2026-6-1 2026-06-05", ("_trading", "2026-6-1", "2026-06-05", "NYSE")),
    ],
)
async def test_words_choose_the_operation(command, calls, logs, words, call):
    assert await run_words(command, words) == {"ran": call[0]}
    assert calls == [call]
    assert said(logs, "INFO")[0].startswith("[calendar] mode=")


@pytest.mark.parametrize(
    "words, error",
    [
        ("SSE 2026-06-01", "Invalid date combination"),
        ("trading 2026-06-01", "Invalid date combination"),
        ("EARNINGS 2026-07-01", "Invalid date combination"),
        ("SSE 2026-06-01 2026-06-05", "Invalid date range: 'from' must be before 'to'"),
        ("trading NYSE 2026-06-10 2026-6-9", "Invalid date range: 'from' must be before 'to'"),
        ("econ high 2026-06", "Invalid date: 2026-06. Use YYYY-MM-DD."),
        ("trading NYSE 2026-02-30", "Invalid date: 2026-02-30. Use YYYY-MM-DD."),
        # refused before any day is computed (it ran 557 s to a 7 GB peak)
        (
            "trading NYSE 0001-01-01 9999-12-31",
            "calendar: 0001-01-01 to 9999-12-31 spans 3,652,059 days; a request takes at most "
            "3,660 (setting CALENDAR_MAX_DAYS)",
        ),
        (
            "earnings 2026-01-01 2036-12-31",
            "calendar: 2026-01-01 to 2036-12-31 spans 4,018 days; a request takes at most 3,660 "
            "(setting CALENDAR_MAX_DAYS)",
        ),
    ],
)
async def test_refused_lines(command, calls, logs, words, error):
    assert await run_words(command, words) == {"error": error}
    assert calls == [] and said(logs) == []


async def test_the_log_line(command, calls, logs):
    await run_words(command, "hkex extra")
    assert said(logs) == [
        "[calendar] mode=trading, exchange=HKEX, symbol=EXTRA, from=2026-06-01, to=2026-06-08"
    ]


@pytest.mark.parametrize(
    "args, triple",
    [
        (("", "", 7), ("2026-06-01", "2026-06-08", None)),
        (("", "", 90), ("2026-06-01", "2026-08-30", None)),
        (("2026-06-01", ""), ("2026-06-01", "2026-06-01", None)),
        (("", "2026-06-01"), ("", "", "Invalid date combination")),
        (("", "junk"), ("", "", "Invalid date combination")),
        (("2026-13-01", "junk"), ("", "", "Invalid date: 2026-13-01. Use YYYY-MM-DD.")),
        (("2026-06-01", "2026-02-30"), ("", "", "Invalid date: 2026-02-30. Use YYYY-MM-DD.")),
        (("2026-6-1", ""), ("2026-6-1", "2026-6-1", None)),
        (("2026-06-10", "2026-06-01"), ("2026-06-10", "2026-06-01", None)),
    ],
)
def test_parse_dates(command, args, triple):
    assert command._parse_dates(*args) == triple


def test_defaults_cross_the_year(command, today):
    today(datetime(2026, 12, 28, 23, 0))
    assert command._parse_dates("", "") == ("2026-12-28", "2027-01-04", None)


@pytest.mark.parametrize(
    "text, ok",
    [
        ("2028-02-29", True),
        ("2026-02-29", False),
        ("2026-6-1", True),
        (" 2026-06-01", False),
        ("2026-06-01 ", False),
        ("26-06-01", False),
        ("2026/06/01", False),
        ("20260601", False),
        ("SSE", False),
    ],
)
def test_validate_date(command, text, ok):
    answer = command._validate_date(text, "%Y-%m-%d")
    assert answer is None if ok else answer == f"Invalid date: {text}. Use YYYY-MM-DD."


def test_types_are_enforced(command):
    with pytest.raises(TypeError, match="argument 'from_arg' must be str, not NoneType"):
        command._parse_dates(None, "")
    with pytest.raises(TypeError, match="argument 'holidays_list' must be tuple, not list"):
        command._get_next_holiday([])


def test_user_timezone(monkeypatch):
    assert cal._get_user_timezone() == "America/New_York"
    monkeypatch.setenv("VELKOR_TIMEZONE", "")
    assert cal._get_user_timezone() == ""


# ---- trading days ---------------------------------------------------------------------------------


async def test_trading_week_with_a_holiday(command, monkeypatch):
    monkeypatch.setenv("VELKOR_TIMEZONE", "Europe/Berlin")
    result = await command._trading("2026-7-2", "2026-07-06")
    assert list(result) == [
        "mode",
        "exchange",
        "timezone",
        "timezone_user",
        "from",
        "to",
        "days",
        "next_holiday",
        "holidays",
    ]
    assert (result["exchange"], result["timezone"], result["timezone_user"]) == (
        "NYSE",
        "America/New_York",
        "Europe/Berlin",
    )
    assert (result["from"], result["to"]) == ("2026-7-2", "2026-07-06")
    assert result["days"] == [
        {
            "date": "2026-07-02",
            "is_trading_day": True,
            "market_open": "09:30",
            "market_close": "16:00",
            "market_open_user": "15:30",
            "market_close_user": "22:00",
            "has_break": False,
        },
        {"date": "2026-07-03", "is_trading_day": False, "is_holiday": True},
        {"date": "2026-07-04", "is_trading_day": False},
        {"date": "2026-07-05", "is_trading_day": False},
        {
            "date": "2026-07-06",
            "is_trading_day": True,
            "market_open": "09:30",
            "market_close": "16:00",
            "market_open_user": "15:30",
            "market_close_user": "22:00",
            "has_break": False,
        },
    ]
    assert result["holidays"] == [{"date": "2026-07-03", "name": "July 03"}]
    assert (
        result["next_holiday"]["date"] == "2026-06-19"
        and result["next_holiday"]["days_until"] == 18
    )


async def test_midday_break_and_same_zone(command, monkeypatch):
    monkeypatch.setenv("VELKOR_TIMEZONE", "Asia/Shanghai")
    result = await command._trading("2026-06-03", "2026-06-03", "HKEX")
    assert "holidays" not in result
    assert result["days"] == [
        {
            "date": "2026-06-03",
            "is_trading_day": True,
            "market_open": "09:30",
            "market_close": "16:00",
            "has_break": True,
            "break_start": "12:00",
            "break_end": "13:00",
        }
    ]


async def test_unknown_exchange(command, monkeypatch):
    result = await command._trading("2026-06-01", "2026-06-02", "XYZ")
    assert list(result) == ["error"] and result["error"].startswith("Unknown exchange: XYZ. ")
    monkeypatch.setenv("VELKOR_EXCHANGE", "")
    assert (await command._trading("2026-06-01", "2026-06-02", ""))["error"].startswith(
        "Unknown exchange: . "
    )


class FakeCalendar:
    def __init__(self, holidays):
        self.list = holidays

    def holidays(self):
        return types.SimpleNamespace(holidays=self.list)


def test_holiday_lookups(command):
    listed = (
        pd.Timestamp("2026-07-03 13:00"),
        date(2026, 6, 1),
        "2026-06-02",
        "2026-05-31",
        "2026-06-02",
    )
    in_range = command._get_holidays_in_range(FakeCalendar(listed), "2026-06-01", "2026-6-2")
    assert in_range == [
        {"date": "2026-06-01", "name": "June 01"},
        {"date": "2026-06-02", "name": "June 02"},
        {"date": "2026-06-02", "name": "June 02"},
    ]
    # The first entry after today in the list's order, not the nearest; today itself is skipped.
    assert command._get_next_holiday(listed) == {
        "date": "2026-07-03",
        "name": "July 03",
        "days_until": 32,
    }
    assert command._get_next_holiday(tuple(listed[1:])) == {
        "date": "2026-06-02",
        "name": "June 02",
        "days_until": 1,
    }
    assert command._get_next_holiday((date(2026, 6, 1),)) is None


# ---- economic releases ---------------------------------------------------------------------------


def event(title, impact, when, forecast="", actual="", previous=""):
    return {
        "name": title,
        "currency": "USD",
        "impactName": impact,
        "dateline": int(when.timestamp()),
        "forecast": forecast,
        "actual": actual,
        "previous": previous,
        "id": len(title),
        "country": "US",
        "hasDataValues": True,
    }


@pytest.fixture
def releases(tmp_path, monkeypatch):
    """A forexfactory cache filled offline from raw month files, as the package populates it."""
    import forexfactory

    raw = tmp_path / "raw"
    raw.mkdir()
    utc = UTC
    may = [
        {
            "events": [
                event("GDP q/q", "high", datetime(2026, 5, 31, 23, 59, 59, tzinfo=utc), "1.0%")
            ]
        }
    ]
    june = [
        {
            "events": [
                event(
                    "CPI m/m",
                    "high",
                    datetime(2026, 6, 1, 15, 0, tzinfo=utc),
                    "0.3%",
                    "0.4%",
                    "0.2%",
                ),
                event("PMI", "medium", datetime(2026, 6, 1, 9, 0, tzinfo=utc), "51.0"),
                event("Claims", "low", datetime(2026, 6, 2, 23, 59, 59, tzinfo=utc)),
                event("Late", "low", datetime(2026, 6, 3, 0, 0, tzinfo=utc)),
                event("Early", "high", datetime(2026, 6, 1, 0, 0, tzinfo=utc)),
            ]
        }
    ]
    (raw / "days_2026_05.json").write_text(json.dumps(may))
    (raw / "days_2026_06.json").write_text(json.dumps(june))
    monkeypatch.setenv("FOREXFACTORY_CACHE_DIR", str(tmp_path / "cache"))
    forexfactory.populate(
        raw_dir=str(raw),
        auto_fetch=False,
        currencies=["USD", "EUR", "GBP", "JPY"],
        impacts=["high", "medium", "low"],
    )
    return forexfactory


async def test_econ_levels_in_order_and_bounds(command, releases):
    result = await command._econ("2026-06-01", "2026-6-2")
    assert list(result) == ["mode", "from", "to", "economicCalendar"]
    events = result["economicCalendar"]
    assert [e["event"] for e in events] == ["Early", "CPI m/m", "PMI", "Claims"]
    cpi = events[1]
    assert list(cpi) == [
        "event",
        "time",
        "timeLocal",
        "currency",
        "impact",
        "forecast",
        "actual",
        "previous",
    ]
    assert (cpi["time"], cpi["timeLocal"]) == (
        "2026-06-01 15:00:00+00:00",
        "2026-06-01T11:00:00-0400",
    )
    assert (cpi["currency"], cpi["impact"]) == ("USD", "high")
    assert events[2]["actual"] is None and events[2]["previous"] is None


async def test_econ_filter_and_a_failing_level(command, releases, monkeypatch):
    result = await command._econ("2026-05-31", "2026-06-01", "high")
    assert result["impactFilter"] == "high"
    assert [e["event"] for e in result["economicCalendar"]] == ["GDP q/q", "Early", "CPI m/m"]

    asked = []
    real_read = releases.read

    def read(**kwargs):
        asked.append(kwargs)
        if kwargs["impacts"] == ["medium"]:
            raise ValueError("not populated")
        return real_read(**kwargs)

    monkeypatch.setattr(releases, "read", read)
    result = await command._econ("2026-6-1", "2026-06-02")
    assert [e["event"] for e in result["economicCalendar"]] == ["Early", "CPI m/m", "Claims"]
    assert asked == [
        {"impacts": [level], "start": "2026-06", "end": "2026-06", "auto_fetch": False}
        for level in ("high", "medium", "low")
    ]


async def test_econ_without_the_package(command, monkeypatch):
    monkeypatch.setitem(sys.modules, "forexfactory", None)
    with pytest.raises(ImportError):
        await command._econ("2026-06-01", "2026-06-02")


@pytest.mark.parametrize(
    "text, zone, local",
    [
        ("2026-06-01 12:30:00Z", None, "2026-06-01T08:30:00-0400"),
        ("2026-01-15 12:30:00ZZ", None, "2026-01-15T07:30:00-0500"),
        ("2026-06-01T12:30:00Z", None, "2026-06-01T12:30:00Z"),
        ("2026-06-01 12:30:00.500000Z", None, "2026-06-01 12:30:00.500000Z"),
        ("2026-06-01 12:30:00Z", "Mars/Base", "2026-06-01 12:30:00Z"),
    ],
)
def test_convert_utc_to_local(monkeypatch, text, zone, local):
    if zone:
        monkeypatch.setenv("VELKOR_TIMEZONE", zone)
    assert cal._convert_utc_to_local(text) == local


# ---- earnings ---------------------------------------------------------------------------------


def stand_in(bulk=None, ticker=None, fail=None):
    def calendars(start, end):
        if fail:
            raise fail
        return types.SimpleNamespace(get_earnings_calendar=lambda limit, filter_most_active: bulk)

    def make_ticker(symbol):
        if fail:
            raise fail
        return ticker

    return types.SimpleNamespace(Calendars=calendars, Ticker=make_ticker)


@pytest.mark.parametrize(
    "clock, timing",
    [
        ("08:00", "bmo"),
        ("11:59", "bmo"),
        ("00:00", "bmo"),
        ("12:00", "dmh"),
        ("15:59", "dmh"),
        ("16:00", "amc"),
        ("16:30", "amc"),
        ("21:00", "amc"),
    ],
)
async def test_bulk_timing(command, monkeypatch, clock, timing):
    when = pd.Timestamp(f"2026-07-01 {clock}", tz="America/New_York")
    table = pd.DataFrame(
        {
            "Event Start Date": [when],
            "Company": ["Apple"],
            "EPS Estimate": [1.5],
            "Reported EPS": [float("nan")],
            "Surprise(%)": [None],
            "Marketcap": [3],
        },
        index=pd.Index(["AAPL"]),
    )
    monkeypatch.setattr(cal, "yf", stand_in(bulk=table))
    [entry] = (await command._earnings("2026-07-01", "2026-07-01"))["earningsCalendar"]
    assert entry == {
        "symbol": "AAPL",
        "name": "Apple",
        "date": "2026-07-01",
        "epsEstimate": 1.5,
        "epsActual": None,
        "surprise": None,
        "timing": timing,
        "marketCap": 3.0,
    }


async def test_bulk_dates_and_failures(command, monkeypatch, logs):
    table = pd.DataFrame(
        {"Event Start Date": [pd.Timestamp("2026-07-01 02:00", tz="UTC"), pd.NaT]},
        index=pd.Index(["ZZZ", "NOD"]),
    )
    monkeypatch.setattr(cal, "yf", stand_in(bulk=table))
    result = await command._earnings("2026-07-01", "2026-07-02", "")
    assert list(result) == ["mode", "from", "to", "earningsCalendar"]
    assert [
        (e["symbol"], e["date"], e["timing"], e["name"], e["marketCap"])
        for e in result["earningsCalendar"]
    ] == [("ZZZ", "2026-07-01", "amc", None, None), ("NOD", None, None, None, None)]

    # The one request failed: said as a failure, never as a week without reports.
    for failure, answer in [
        (RuntimeError("no calendar table"), "market-data service failed: no calendar table"),
        (ConnectionError("no route to host"), "market-data service unreachable: no route to host"),
    ]:
        monkeypatch.setattr(cal, "yf", stand_in(fail=failure))
        assert await command._earnings("2026-07-01", "2026-07-02") == {"error": answer}
    assert said(logs, "WARNING") == [
        "[calendar] yfinance bulk earnings: no calendar table",
        "[calendar] yfinance bulk earnings: no route to host",
    ]

    monkeypatch.setattr(cal, "yf", None)
    assert await command._earnings("2026-07-01", "2026-07-02", "AAPL") == {
        "error": "yfinance not installed: pip install yfinance"
    }


def test_clean_float():
    assert [cal._clean_float(v) for v in (None, float("nan"), 1.5, 2, "3.25")] == [
        None,
        None,
        1.5,
        2.0,
        3.25,
    ]
    assert str(cal._clean_float("nan")) == "nan"
    with pytest.raises(ValueError):
        cal._clean_float("n/a")


async def test_one_symbol(command, monkeypatch, logs):
    stamps = [
        pd.Timestamp("2026-07-31 16:00", tz="America/New_York"),
        pd.Timestamp("2026-08-01 08:00", tz="UTC"),
        pd.Timestamp("2026-07-01 01:30", tz="UTC"),
        pd.Timestamp("2026-06-30 09:00", tz="UTC"),
        pd.Timestamp("2026-07-15 09:00"),
        pd.NaT,
    ]
    dates = pd.DataFrame(
        {"EPS Estimate": [1.0] * 6, "Reported EPS": [float("nan")] * 6}, index=pd.Index(stamps)
    )
    estimates = pd.DataFrame({"avg": [1e9], "numberOfAnalysts": [25]}, index=["0q"])
    income = pd.DataFrame(
        {pd.Timestamp("2026-03-31"): [5e9, 1.0], pd.Timestamp("2025-12-31"): [float("nan"), 2.0]},
        index=["Total Revenue", "Other"],
    )
    ticker = types.SimpleNamespace(
        earnings_dates=dates, revenue_estimate=estimates, quarterly_income_stmt=income
    )
    monkeypatch.setattr(cal, "yf", stand_in(ticker=ticker))
    result = await command._earnings("2026-7-1", "2026-07-31", "aapl")
    assert list(result) == [
        "mode",
        "symbol",
        "earningsCalendar",
        "revenueEstimate",
        "revenueActual",
    ]
    assert result["symbol"] == "AAPL"
    assert [(e["date"], e["timing"]) for e in result["earningsCalendar"]] == [
        ("2026-07-31", "amc"),
        ("2026-07-01", "amc"),
        ("2026-07-15", None),
        (None, None),
    ]
    assert result["earningsCalendar"][0] == {
        "date": "2026-07-31",
        "epsEstimate": 1.0,
        "epsActual": None,
        "surprise": None,
        "timing": "amc",
    }
    assert result["revenueEstimate"] == [
        {
            "avg": 1e9,
            "low": None,
            "high": None,
            "yearAgoRevenue": None,
            "growth": None,
            "numberOfAnalysts": 25.0,
        }
    ]
    assert result["revenueActual"] == {"2026-03-31": 5e9}

    # The one request failed: said as a failure, never as a company without reports.
    monkeypatch.setattr(cal, "yf", stand_in(fail=TimeoutError()))
    assert await command._earnings("2026-07-01", "2026-07-31", "MSFT") == {
        "error": "market-data service unreachable: no answer in time"
    }
    assert said(logs, "WARNING") == ["[calendar] yfinance ticker MSFT: "]
    # A symbol that would change the service's address never reaches it.
    assert await command._earnings("2026-07-01", "2026-07-31", "v7/finance/quote") == {
        "error": "Invalid symbol: V7/FINANCE/QUOTE"
    }


# ---- IPOs -----------------------------------------------------------------------------------------


def ipo_row(symbol, date_text, **extra):
    return {
        "proposedTickerSymbol": symbol,
        "companyName": f"{symbol} Inc",
        "proposedSharePrice": "10.00",
        "sharesOffered": "1,000,000",
        "proposedExchange": "NASDAQ",
        "dealStatus": "Priced",
        "pricedDate": date_text,
        "filedDate": date_text,
        **extra,
    }


class IpoService:
    def __init__(self, months):
        self.months = months
        self.service = LocalService(self.answer)

    def answer(self, request):
        status, body = self.months.get(request.query["date"], (200, {"data": None}))
        return status, body if isinstance(body, bytes) else json.dumps(body).encode(), None

    @property
    def asked(self):
        return [(r.path, r.query["date"], r.headers["User-Agent"]) for r in self.service.requests]

    @property
    def url(self):
        return f"{self.service.url}/api/ipo/calendar"


@pytest.fixture
def ipo_service(monkeypatch):
    service = IpoService({})
    monkeypatch.setattr(cal, "NASDAQ_IPO_URL", service.url)
    yield service
    service.service.close()


async def test_ipo_months_and_the_span(command, ipo_service, logs):
    ipo_service.months.update(
        {
            "2026-06": (
                200,
                {
                    "data": {
                        "priced": {
                            "rows": [
                                ipo_row("LATE", "06/20/2026"),
                                ipo_row("EARLY", "05/31/2026"),
                                ipo_row("EDGE", "06/01/2026"),
                            ]
                        }
                    }
                },
            ),
            "2026-07": (404, {"data": {"priced": {"rows": [ipo_row("GONE", "07/01/2026")]}}}),
        }
    )
    result = await command._ipo("2026-6-1", "2026-07-02")
    assert ipo_service.asked == [
        ("/api/ipo/calendar", "2026-06", "Mozilla/5.0"),
        ("/api/ipo/calendar", "2026-07", "Mozilla/5.0"),
    ]
    assert list(result) == ["mode", "from", "to", "ipoCalendar"] and result["from"] == "2026-6-1"
    # an unpadded start still admits the days of its month, compared as dates
    assert [e["symbol"] for e in result["ipoCalendar"]] == ["EDGE", "LATE"]
    assert said(logs, "WARNING") == ["[calendar] NASDAQ IPO 2026-07 HTTP 404"]


async def test_ipo_entries(command, ipo_service):
    ipo_service.months["2026-06"] = (
        200,
        {
            "data": {
                "priced": {
                    "rows": [
                        ipo_row("LATE", "06/20/2026"),
                        ipo_row("NODATE", "-"),
                        ipo_row("", "06/02/2026"),
                        ipo_row("ISO", "2026-06-05"),
                        ipo_row("EDGE", "06/01/2026"),
                    ]
                },
                "filed": {
                    "rows": [
                        {
                            "proposedTickerSymbol": "FILE",
                            "filedDate": "06/02/2026",
                            "proposedSharePrice": "-",
                            "proposedExchange": "",
                        }
                    ]
                },
                "upcoming": {"rows": [ipo_row("UP", "06/02/2026", dealStatus="Expected")]},
            }
        },
    )
    result = await command._ipo("2026-06-01", "2026-06-30")
    assert result["ipoCalendar"] == [
        {
            "symbol": "EDGE",
            "name": "EDGE Inc",
            "date": "2026-06-01",
            "price": "10.00",
            "numberOfShares": "1,000,000",
            "exchange": "NASDAQ",
            "status": "priced",
        },
        {
            "symbol": "FILE",
            "name": None,
            "date": "2026-06-02",
            "price": None,
            "numberOfShares": "",
            "exchange": None,
            "status": "filed",
        },
        {
            "symbol": "UP",
            "name": "UP Inc",
            "date": "2026-06-02",
            "price": "10.00",
            "numberOfShares": "1,000,000",
            "exchange": "NASDAQ",
            "status": "expected",
        },
        {
            "symbol": "LATE",
            "name": "LATE Inc",
            "date": "2026-06-20",
            "price": "10.00",
            "numberOfShares": "1,000,000",
            "exchange": "NASDAQ",
            "status": "priced",
        },
    ]


@pytest.mark.parametrize(
    "from_, to, months",
    [
        ("2026-12-30", "2027-01-02", ["2026-12", "2027-01"]),
        ("2026-01-31", "2026-03-01", ["2026-01", "2026-02", "2026-03"]),
        ("2026-07-01", "2026-06-30", []),
    ],
)
async def test_ipo_month_walk(command, ipo_service, from_, to, months):
    await command._ipo(from_, to)
    assert [month for _, month, _ in ipo_service.asked] == months


async def test_ipo_bad_months_are_skipped(command, ipo_service, logs):
    ipo_service.months.update(
        {
            "2026-05": (200, b"not json"),
            "2026-06": (
                200,
                {
                    "data": {
                        "priced": {"rows": [ipo_row("KEEP", "06/02/2026")]},
                        "upcoming": ["not", "a map"],
                    }
                },
            ),
        }
    )
    result = await command._ipo("2026-05-01", "2026-06-30")
    assert [e["symbol"] for e in result["ipoCalendar"]] == ["KEEP"]
    warnings = said(logs, "WARNING")
    assert warnings[0].startswith("[calendar] NASDAQ IPO error 2026-05: ")
    assert warnings[1].startswith("[calendar] NASDAQ IPO error 2026-06: ")


@pytest.mark.parametrize(
    "answer, error",
    [
        ((503, {}), "IPO calendar service answered HTTP 503"),
        (
            (200, b"<html>"),
            "IPO calendar service failed: Expecting value: line 1 column 1 (char 0)",
        ),
    ],
)
async def test_ipo_every_month_failed_is_the_answer(command, ipo_service, answer, error):
    """No month answered: the failure, never a span without offerings."""
    ipo_service.months.update({"2026-05": answer, "2026-06": answer})
    assert await command._ipo("2026-05-01", "2026-06-30") == {"error": error}


def test_shape(command):
    assert cal.__doc__ == "Command: calendar\n\nCategory: Fundamentals\n"
    names = [n for n in vars(cal) if not n.startswith("__") and n != "datetime"] + ["datetime"]
    assert names == [
        "dataclass",
        "field",
        "timedelta",
        "ZoneInfo",
        "asyncio",
        "os",
        "httpx",
        "pd",
        "mcal",
        "logger",
        "DArg",
        "IOp",
        "command",
        "yf",
        "NASDAQ_IPO_URL",
        "CALENDAR_MAX_DAYS",
        "_clean_float",
        "_get_user_timezone",
        "_convert_utc_to_local",
        "_fetch_econ_forexfactory",
        "IOpCalendar",
        "datetime",
    ]
    assert cal.NASDAQ_IPO_URL.endswith("/api/ipo/calendar")
    assert IOpCalendar.__doc__.startswith(
        "Multi-mode financial calendar — trading days, economic releases, earnings, IPOs."
    )
    assert IOpCalendar.requires_gateway is False and IOpCalendar.__command_names__ == ["calendar"]
    assert [(a.name, a.desc) for a in command.argmap()] == [
        ("mode", "trading (default) | econ | earnings | ipo"),
        ("symbol", "Stock symbol (earnings only)"),
        ("from_", "Start date YYYY-MM-DD"),
        ("to_", "End date YYYY-MM-DD"),
    ]
    import dataclasses

    assert [f.name for f in dataclasses.fields(IOpCalendar)][1:] == [
        "mode",
        "from_",
        "to_",
        "symbol",
        "impact",
    ]


def test_from_the_terminal(run_terminal):
    done = run_terminal("calendar NYSE 2026-01-02 2026-01-01", "calendar SSE 2026-06-01")
    out = done.stdout + done.stderr
    assert "'exchange': 'NYSE'" in out and "Invalid date combination" in out


# What an earlier fetch may have left as the library's proxy (its setting is the process's).
LEFT_PROXIES = [None, {"https": "http://127.0.0.1:9", "http": "http://127.0.0.1:9"}]


@pytest.mark.parametrize("left", LEFT_PROXIES, ids=["no proxy left", "a stopped proxy left"])
async def test_earnings_of_a_span_through_the_market_data_library(
    command, yahoo, monkeypatch, left
):
    """The whole-span calendar as the library asks the service for it and reads its answer,
    through the proxy HTTPS_PROXY names, as every fetch through the library."""
    import yfinance

    monkeypatch.setattr(cal, "yf", yfinance)
    monkeypatch.setitem(yfinance.config.network.data, "proxy", left)
    yahoo.earnings_calendar(
        {
            "ticker": "AAPL",
            "companyshortname": "Apple Inc.",
            "intradaymarketcap": 3.5e12,
            "eventname": "Q3 2026 Earnings Call",
            "startdatetime": "2026-07-01T20:30:00.000Z",
            "startdatetimetype": "AMC",
            "epsestimate": 1.5,
        },
        {
            "ticker": "JPM",
            "companyshortname": "JPMorgan Chase",
            "intradaymarketcap": 6e11,
            "startdatetime": "2026-07-02T11:00:00.000Z",
            "startdatetimetype": "BMO",
            "epsestimate": 4.1,
            "epsactual": 4.3,
            "epssurprisepct": 4.88,
        },
        {"ticker": "LATE", "startdatetime": "2026-07-03T11:00:00.000Z", "intradaymarketcap": 1e9},
    )
    result = await command._earnings("2026-07-01", "2026-07-02", None)
    assert result["from"] == "2026-07-01" and result["to"] == "2026-07-02"
    assert sorted(result["earningsCalendar"], key=lambda e: e["symbol"]) == [
        {
            "symbol": "AAPL",
            "name": "Apple Inc.",
            "date": "2026-07-01",
            "epsEstimate": 1.5,
            "epsActual": None,
            "surprise": None,
            "timing": "amc",
            "marketCap": 3.5e12,
        },
        {
            "symbol": "JPM",
            "name": "JPMorgan Chase",
            "date": "2026-07-02",
            "epsEstimate": 4.1,
            "epsActual": 4.3,
            "surprise": 4.88,
            "timing": "bmo",
            "marketCap": 6e11,
        },
    ]
    [asked] = [r for r in yahoo.requests if r.path == "/v1/finance/visualization"]
    assert asked.json()["size"] == 100 and asked.json()["entityIdType"] == "sp_earnings"


@pytest.mark.long
async def test_a_cancelled_span_stops_its_thread(command, monkeypatch):
    """Long (about 5 s): the days of two centuries, cancelled while its thread works; the
    thread stops at its next day, so the process's CPU rests (a thread going on would spend
    about a second of CPU a second)."""
    import asyncio
    import time

    monkeypatch.setattr(cal, "CALENDAR_MAX_DAYS", 100_000)
    run = asyncio.ensure_future(command._trading("1900-01-01", "2099-12-31", "NYSE"))
    await asyncio.sleep(1.0)
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    await asyncio.sleep(3.0)  # past the exchange calendar's own schedule, which cannot stop
    used = time.process_time()
    await asyncio.sleep(1.0)
    assert time.process_time() - used < 0.5
