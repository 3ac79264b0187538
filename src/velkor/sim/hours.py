"""When each kind of instrument of the simulated market trades.

Every session follows the exchange calendar of `velkor.sessions` (its holidays and early closes):

- stocks: the regular session (09:30-16:00) and extended hours around it, 04:00 to 20:00 (on an
  early-close day the evening ends four hours after the close); orders fill in the extended hours
  only with `outsideRth`;
- indexes and their and the stocks' options: the regular session only;
- futures and their options: from 18:00 of the evening before a trading day to 17:00 of it (to
  the regular close on an early-close day), with the regular session as their liquid hours. As a
  simplification they keep the stock exchange's days off.

A session is half open: it trades from its first minute up to, not at, its end.
"""

from __future__ import annotations

import functools
from datetime import date, datetime, time, timedelta

from ..sessions import EASTERN, session

EXTENDED_OPEN = time(4, 0)
EXTENDED_CLOSE = time(20, 0)
FUTURES_OPEN = time(18, 0)  # the evening before the trading day
FUTURES_CLOSE = time(17, 0)
# Days of sessions that contract details list (a week, as a gateway reports them).
LISTED_DAYS = 7

Span = tuple[datetime, datetime]


def kindOf(secType: str) -> str:
    """The hours an instrument keeps: "STK", "IND" (indexes and their options, the stocks'
    options), or "FUT" (futures and their options)."""
    if secType in ("FUT", "FOP", "CONTFUT"):
        return "FUT"
    if secType == "STK":
        return "STK"
    return "IND"


def _at(day: date, when: time) -> datetime:
    return datetime.combine(day, when, EASTERN)


@functools.lru_cache(maxsize=1024)
def sessionsOf(kind: str, day: date) -> tuple[Span | None, Span | None]:
    """(whole session, regular session) of the trading day `day`; (None, None) when closed
    (kept: the calendar of a day never changes, and every quote asks it)."""
    regular = session(day)
    if regular is None:
        return None, None
    opens, closes = regular
    early = closes.time() < time(16, 0)
    if kind == "STK":
        evening = min(closes + timedelta(hours=4), _at(day, EXTENDED_CLOSE))
        return (_at(day, EXTENDED_OPEN), evening), regular
    if kind == "FUT":
        end = closes if early else _at(day, FUTURES_CLOSE)
        return (_at(day - timedelta(days=1), FUTURES_OPEN), end), regular
    return regular, regular


def _sessionsAround(kind: str, when: datetime) -> list[tuple[Span, Span]]:
    """The sessions that may hold `when`: its own day's and (futures) the next day's."""
    day = when.astimezone(EASTERN).date()
    found = []
    for candidate in (day, day + timedelta(days=1)):
        whole, regular = sessionsOf(kind, candidate)
        if whole is not None:
            found.append((whole, regular))
    return found


def phase(kind: str, when: datetime) -> str | None:
    """The market's phase at `when`: "regular", "extended" (inside the whole session, outside
    the regular one) or None (closed)."""
    for (start, end), (opens, closes) in _sessionsAround(kind, when):
        if opens <= when < closes:
            return "regular"
        if start <= when < end:
            return "extended"
    return None


def tradable(kind: str, when: datetime, outsideRth: bool) -> bool:
    """Whether an order fills at `when`: in the regular session, or with `outsideRth` in the
    rest of the whole session."""
    now = phase(kind, when)
    return now == "regular" or (now == "extended" and outsideRth)


def sessionEnd(kind: str, when: datetime, outsideRth: bool) -> datetime:
    """The end of the session an order placed at `when` works in (the one under way, else the
    next): a DAY order ends there. The whole session's end with `outsideRth`, else the regular
    close."""
    day = when.astimezone(EASTERN).date()
    for offset in range(0, 15):
        whole, regular = sessionsOf(kind, day + timedelta(days=offset))
        if whole is None:
            continue
        end = whole[1] if outsideRth else regular[1]
        if end > when:
            return end
    raise ValueError(f"no session within two weeks of {when}")


def lastClose(kind: str, when: datetime) -> datetime:
    """The end of the latest whole session that ended at or before `when` (a closed market's
    quotes stand where it left them)."""
    day = when.astimezone(EASTERN).date() + timedelta(days=1)
    for offset in range(0, 15):
        whole, _ = sessionsOf(kind, day - timedelta(days=offset))
        if whole is not None and whole[1] <= when:
            return whole[1]
    raise ValueError(f"no session within two weeks before {when}")


def listedHours(kind: str, start: date, days: int | None = None) -> tuple[str, str]:
    """(trading hours, liquid hours) as contract details give them for `days` days from `start`
    (`LISTED_DAYS` when not given): each session as "YYYYMMDD:HHMM-YYYYMMDD:HHMM" (a futures
    session from the evening before its day), "YYYYMMDD:CLOSED" for a day that no session
    touches, in the order of time, joined by ";"."""
    return _listedHours(kind, start, LISTED_DAYS if days is None else days)


# Kept per kind and day: every contract of a kind lists the same hours, and an option chain's
# thousands of details would otherwise work them out once each.
@functools.lru_cache(maxsize=64)
def _listedHours(kind: str, start: date, days: int) -> tuple[str, str]:
    return _listed(kind, start, days, whole=True), _listed(kind, start, days, whole=False)


def _listed(kind: str, start: date, days: int, whole: bool) -> str:
    last = start + timedelta(days=days - 1)
    entries, touched = [], set()
    for offset in range(days + 1):
        spans = sessionsOf(kind, start + timedelta(days=offset))
        span = spans[0] if whole else spans[1]
        if span is None or span[0].date() > last:
            continue
        entries.append((span[0].date(), 1, _span(span)))
        touched |= {span[0].date(), span[1].date()}
    for offset in range(days):
        day = start + timedelta(days=offset)
        if day not in touched:
            entries.append((day, 0, f"{day:%Y%m%d}:CLOSED"))
    return ";".join(text for _, _, text in sorted(entries))


def _span(span: Span) -> str:
    start, end = span
    return f"{start:%Y%m%d:%H%M}-{end:%Y%m%d:%H%M}"
