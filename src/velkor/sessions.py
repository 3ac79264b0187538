"""The exchange's zone and trading calendar: US/Eastern, the NYSE's sessions (holidays and early
closes), and the trading days that follow from them.

The terminal's clock and the simulated market both read them from here, so neither depends on
the other for what day it is.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import hashlib
import json
import math
import os
import tempfile
import threading
from datetime import date, datetime, timedelta
from pathlib import Path
from zoneinfo import ZoneInfo

EASTERN = ZoneInfo("America/New_York")

# The exchange calendar whose sessions count as trading days (holidays, early closes).
EXCHANGE_CALENDAR = "NYSE"


# The calendar is built once per process, by whichever thread asks first (the simulated market is
# built in a worker thread while the terminal's command set loads in another); a year's sessions
# are worked out when a day of that year is first asked about, and kept. Working a year out loads
# the calendar package (pandas and its holiday rules) and takes about two seconds, so the sessions
# are also kept on disk for the next process (`_cachePath`), keyed by what they follow from.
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
    """The sessions of `year`: as kept on disk by an earlier process, else worked out (and kept)."""
    path = _cachePath(year)
    kept = _readKept(path, year)
    if kept is not None:
        return kept
    sessions = _workOut(year)
    _keep(path, year, sessions)
    return sessions


def _workOut(year: int) -> dict[date, tuple[datetime, datetime]]:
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


# The packages whose versions a year's sessions follow from (the calendar's rules and holidays),
# and the form of the kept file: either changing makes a new key.
_RULES_FROM = ("pandas_market_calendars", "exchange_calendars", "pandas")
_KEPT_FORM = 1


def cacheDirectory() -> Path:
    """Where what can be worked out again is kept between processes: `VELKOR_CACHE_DIR`, else
    `$XDG_CACHE_HOME/velkor`, else ~/.cache/velkor."""
    named = os.environ.get("VELKOR_CACHE_DIR")
    if named:
        return Path(named).expanduser()
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base).expanduser() / "velkor"


@functools.cache
def _builtFrom() -> str:
    """What a year's sessions follow from besides the year: the calendar, the versions of the
    packages that hold its rules, and the kept file's form."""
    from importlib import metadata

    versions = []
    for package in _RULES_FROM:
        try:
            versions.append(f"{package} {metadata.version(package)}")
        except metadata.PackageNotFoundError:
            versions.append(f"{package} none")
    return "; ".join([EXCHANGE_CALENDAR, *versions, f"form {_KEPT_FORM}"])


def _cachePath(year: int) -> Path:
    key = hashlib.sha256(f"{_builtFrom()}; {year}".encode()).hexdigest()[:16]
    return cacheDirectory() / "sessions" / f"{EXCHANGE_CALENDAR}-{year}-{key}.json"


def _readKept(path: Path, year: int) -> dict[date, tuple[datetime, datetime]] | None:
    """The sessions kept in `path`, or None when there are none or they are not for `year` and
    what the sessions follow from now (a file from other versions, damaged or half written)."""
    try:
        kept = json.loads(path.read_text())
        if kept["builtFrom"] != _builtFrom() or kept["year"] != year or not kept["sessions"]:
            return None  # an exchange trades every year
        return {
            date.fromisoformat(day): (
                datetime.fromtimestamp(opens, EASTERN),
                datetime.fromtimestamp(closes, EASTERN),
            )
            for day, opens, closes in kept["sessions"]
        }
    except (OSError, ValueError, TypeError, KeyError, OverflowError):
        return None


def _keep(path: Path, year: int, sessions: dict[date, tuple[datetime, datetime]]) -> None:
    """Writes the sessions to `path` whole (another process reads either the old file or the
    new); a directory that cannot be written costs the next process the time, nothing else."""
    kept = {
        "builtFrom": _builtFrom(),
        "year": year,
        "sessions": [
            [day.isoformat(), opens.timestamp(), closes.timestamp()]
            for day, (opens, closes) in sessions.items()
        ],
    }
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
    except OSError:
        return
    try:
        with os.fdopen(handle, "w") as written:
            json.dump(kept, written)
        os.replace(temporary, path)
    except OSError:
        with contextlib.suppress(OSError):
            os.unlink(temporary)


def built(year: int) -> bool:
    """Whether this process has the sessions of `year` already (asking about them is then quick;
    the first question about a year reads what an earlier process kept, or works them out, for
    about two seconds)."""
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
