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
import stat
import tempfile
import threading
from datetime import date, datetime, timedelta
from pathlib import Path
from zoneinfo import ZoneInfo

from loguru import logger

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
    """The sessions of `year`: as kept on disk by an earlier process, else worked out (and kept).
    A kept file that is damaged is set aside, said with its name, and made again."""
    path = _cachePath(year)
    try:
        kept = _readKept(path, year)
    except DamagedFile as damaged:
        _setAside(path, damaged)
        kept = None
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


# The largest kept file of a year's sessions read (a year is about 10 KB), and the deepest
# nesting of its JSON (it is a map of lists of lists): read at each reading.
MAX_KEPT_BYTES = 1 << 20
MAX_KEPT_DEPTH = 8


class DamagedFile(ValueError):
    """A file read at start that cannot be what it should be: its text says why."""


class FileTooLarge(DamagedFile):
    """A file read at start that is larger than its bound: `size`, its bytes (at least)."""

    def __init__(self, text: str, size: int):
        super().__init__(text)
        self.size = size


def readStartFile(path: Path, most: int) -> bytes | None:
    """The bytes of a file read at start, read as a regular file of at most `most` bytes; None
    when there is none. A FIFO, a device (a link to /dev/zero), a directory or a larger file is a
    DamagedFile naming the cause, never read; so is one the system refuses to read."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise DamagedFile(f"it cannot be opened: {error.strerror or error}") from None
    with os.fdopen(handle, "rb") as file:
        facts = os.fstat(handle)
        if not stat.S_ISREG(facts.st_mode):
            raise DamagedFile("it is not a regular file")
        if facts.st_size > most:
            raise FileTooLarge(
                f"it is larger than {most} bytes ({facts.st_size} bytes)", facts.st_size
            )
        try:
            data = file.read(most + 1)
        except OSError as error:
            raise DamagedFile(f"it cannot be read: {error.strerror or error}") from None
    if len(data) > most:
        raise FileTooLarge(f"it is larger than {most} bytes", len(data))
    return data


def jsonOf(data: bytes, deepest: int):
    """The JSON value of `data`, nested at most `deepest` deep; a DamagedFile naming the cause
    otherwise (the depth is counted before the text is parsed, so that no nesting can exhaust
    the parser's stack)."""
    depth = 0
    inText = escaped = False
    for byte in data:
        if inText:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # backslash
                escaped = True
            elif byte == 0x22:
                inText = False
        elif byte == 0x22:
            inText = True
        elif byte in (0x5B, 0x7B):  # [ {
            depth += 1
            if depth > deepest:
                raise DamagedFile(f"its JSON is nested deeper than {deepest}")
        elif byte in (0x5D, 0x7D):
            depth -= 1
    try:
        return json.loads(data)
    except (ValueError, RecursionError) as error:
        raise DamagedFile(f"it is not JSON: {error}") from None


def _setAside(path: Path, damaged: DamagedFile) -> None:
    """Moves a damaged kept file out of the way (it is only a cache: it is made again), said in
    the log with its name, so that it costs the next start nothing."""
    aside = path.with_name(path.name + ".damaged")
    try:
        os.replace(path, aside)
    except OSError as error:
        logger.warning(
            "Session calendar cache {} is damaged ({}) and could not be set aside ({}); it is "
            "made again in memory",
            path,
            damaged,
            error.strerror or error,
        )
        return
    logger.warning(
        "Session calendar cache {} is damaged ({}); set aside as {}, made again",
        path,
        damaged,
        aside,
    )


def _readKept(path: Path, year: int) -> dict[date, tuple[datetime, datetime]] | None:
    """The sessions kept in `path`, or None when there are none or they are not for `year` and
    what the sessions follow from now (a file from other versions); a DamagedFile when the file
    is not a kept year's sessions (damaged or half written, not a regular file, too large)."""
    data = readStartFile(path, MAX_KEPT_BYTES)
    if data is None:
        return None
    kept = jsonOf(data, MAX_KEPT_DEPTH)
    try:
        if kept["builtFrom"] != _builtFrom() or kept["year"] != year:
            return None
        if not kept["sessions"]:
            raise DamagedFile("it holds no sessions")  # an exchange trades every year
        return {
            date.fromisoformat(day): (
                datetime.fromtimestamp(opens, EASTERN),
                datetime.fromtimestamp(closes, EASTERN),
            )
            for day, opens, closes in kept["sessions"]
        }
    except (ValueError, TypeError, KeyError, OverflowError) as error:
        raise DamagedFile(f"it holds no year's sessions: {error!r}") from None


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
