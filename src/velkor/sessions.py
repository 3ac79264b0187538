"""The exchange's zone and trading calendar: US/Eastern, the NYSE's sessions (holidays and early
closes), and the trading days that follow from them.

The terminal's clock and the simulated market both read them from here, so neither depends on
the other for what day it is.
"""

from __future__ import annotations

import argparse
import functools
import math
import threading
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

EASTERN = ZoneInfo("America/New_York")

# The exchange calendar whose sessions count as trading days (holidays, early closes).
EXCHANGE_CALENDAR = "NYSE"


# The calendar is built once per process, by whichever thread asks first (the simulated market is
# built in a worker thread while the terminal's command set loads in another); a year's sessions
# are worked out when a day of that year is first asked about, and kept.
_BUILDING = threading.Lock()
_YEARS: dict[int, dict[date, tuple[datetime, datetime]]] = {}


@functools.cache
def _calendar():
    import pandas_market_calendars as mcal

    return mcal.get_calendar(EXCHANGE_CALENDAR)


def _sessionsOf(year: int) -> dict[date, tuple[datetime, datetime]]:
    sessions = _YEARS.get(year)
    if sessions is not None:
        return sessions
    with _BUILDING:
        if year not in _YEARS:
            _YEARS[year] = _buildYear(year)
        return _YEARS[year]


def _buildYear(year: int) -> dict[date, tuple[datetime, datetime]]:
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


def built(year: int) -> bool:
    """Whether the sessions of `year` are worked out already (asking about them is then quick;
    the first question about a year builds them, for about a second)."""
    return year in _YEARS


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


# The longest pause between market steps a `--tick` may ask for (about 115 days, as every wait
# setting): past it a market that steps is no different from a still one.
LONGEST_TICK = 1e7


def tickArgument(text: str) -> float:
    """A `--tick` value: seconds between market steps, finite, from 0 (a still market) to
    LONGEST_TICK; a negative step would run the market's clock backwards."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 <= seconds <= LONGEST_TICK:  # NaN too
        raise argparse.ArgumentTypeError(
            f"takes seconds from 0 (a still market) to {LONGEST_TICK:,.0f}, such as 1 or 0.5, "
            f"not {text!r}"
        )
    return seconds


def portArgument(text: str) -> int:
    """A port number, from 0 (any free port, where a server may listen on one) to 65535."""
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"takes a port from 0 to 65535, not {text!r}")
    return port
