"""The exchange's zone and trading calendar: US/Eastern, the NYSE's sessions (holidays and early
closes), and the trading days that follow from them.

The terminal's clock and the simulated market both read them from here, so neither depends on
the other for what day it is.
"""

from __future__ import annotations

import argparse
import functools
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

EASTERN = ZoneInfo("America/New_York")

# The exchange calendar whose sessions count as trading days (holidays, early closes).
EXCHANGE_CALENDAR = "NYSE"


@functools.cache
def _calendar():
    """The exchange calendar, made once: it works out its holidays on first use and keeps them."""
    import pandas_market_calendars as mcal

    return mcal.get_calendar(EXCHANGE_CALENDAR)


@functools.cache
def _sessionsOf(year: int) -> dict[date, tuple[datetime, datetime]]:
    import warnings

    with warnings.catch_warnings():  # the calendar package's own deprecation notices
        warnings.simplefilter("ignore")
        frame = _calendar().schedule(f"{year}-01-01", f"{year}-12-31")
    return {
        day.date(): (
            opens.to_pydatetime().astimezone(EASTERN),
            closes.to_pydatetime().astimezone(EASTERN),
        )
        for day, opens, closes in zip(frame.index, frame["market_open"], frame["market_close"])
    }


def session(day: date) -> tuple[datetime, datetime] | None:
    """The regular session (open, close) of `day` on the exchange calendar; None when the
    exchange does not trade that day."""
    return _sessionsOf(day.year).get(day)


def lastTradingDayBy(day: date) -> date:
    """`day` when the exchange trades then, else the trading day before it (an expiry that falls on
    a holiday moves back, as listed options and futures do)."""
    while session(day) is None:
        day -= timedelta(days=1)
    return day


def tradingDaysFrom(start: date, count: int) -> list[date]:
    """`count` trading days of the exchange calendar from `start` on."""
    days, day = [], start
    while len(days) < count:
        if session(day) is not None:
            days.append(day)
        day += timedelta(days=1)
    return days


def clockArgument(text: str) -> datetime:
    """A `--clock` value: an ISO date and time, US/Eastern unless it names its zone."""
    try:
        when = datetime.fromisoformat(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO date and time: {text!r}") from None
    return when if when.tzinfo else when.replace(tzinfo=EASTERN)
