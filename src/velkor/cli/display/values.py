"""One value of an answer as a person reads it: a scalar (`scalarText`), or a value of any shape
on one line (`compactText`)."""

from __future__ import annotations

import datetime as _dt
import decimal

from .numbers import NOT_ARRIVED, UNSET, UNSET_INTEGER, plainDecimal, plainFloat
from .shapes import asMapping, isFrame, isScalar, isSequence, plain
from .spelling import plainText

EMPTY = "(none)"
# Answers nest to any depth; past this many levels the rest is shown on one line.
MAX_DEPTH = 12


def isoMoment(value) -> str:
    try:
        import pandas

        if value is pandas.NaT:
            return NOT_ARRIVED
    except ImportError:
        pass
    if isinstance(value, _dt.datetime):
        return value.isoformat(timespec="seconds" if not value.microsecond else "auto")
    return value.isoformat()


def scalarText(value, grouped: bool = True) -> str:
    """One value as a person reads it; numbers in thousands (1,234.5) unless not `grouped`, as
    in a list, whose separator they would read as."""
    kind = type(value)
    if kind is str:
        return plainText(value)
    if kind is float:
        return plainFloat(value, grouped)
    if kind is int:
        return UNSET if value == UNSET_INTEGER else str(value)
    value = plain(value)
    if value is None:
        return UNSET
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return UNSET if value == UNSET_INTEGER else str(value)
    if isinstance(value, float):
        return plainFloat(value, grouped)
    if isinstance(value, decimal.Decimal):
        return plainDecimal(value, grouped)
    if isinstance(value, str):
        return plainText(value)
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return isoMoment(value)
    if isinstance(value, _dt.timedelta):
        return str(value)
    if isinstance(value, bytes):
        return plainText(value.decode("utf-8", "backslashreplace"))
    name = getattr(value, "name", None)
    if isinstance(name, str) and type(value).__class__.__name__ == "EnumType":
        return name
    try:
        return plainText(str(value))
    except Exception as error:
        return f"<a {type(value).__name__} that cannot be shown: {error}>"


def compactText(value, depth: int = 0) -> str:
    """A value of any shape on one line (a cell of a table, or what lies past MAX_DEPTH); the
    numbers inside it without thousands separators, which its commas would blur."""
    if depth > MAX_DEPTH:
        return "…"
    fields = asMapping(value)
    if fields is not None:
        if not fields:
            return EMPTY
        return ", ".join(
            f"{scalarText(k, False)}: {compactText(v, depth + 1)}" for k, v in fields.items()
        )
    if isSequence(value):
        items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else value
        if not items:
            return EMPTY
        inner = [compactText(item, depth + 1) for item in items]
        return ", ".join(inner) if all(isScalar(i) for i in items) else "; ".join(inner)
    if isFrame(value):
        return f"a table of {len(value)} rows"
    return scalarText(value, depth == 0)
