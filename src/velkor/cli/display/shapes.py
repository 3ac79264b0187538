"""What shape a value of an answer has: a record (its fields), a table (records, or a data frame),
a list, or a scalar; numpy and pandas values taken as the Python values they hold."""

from __future__ import annotations

import dataclasses
import decimal
from collections.abc import Mapping

from velkor.helpers import plainRecords


def plain(value):
    """numpy scalars as the Python numbers they hold; pandas' missing markers as NaN."""
    if type(value) in SCALAR_KINDS:
        return value
    item = getattr(value, "item", None)
    if item is not None and type(value).__module__ == "numpy":
        try:
            plain = item()
        except (TypeError, ValueError):
            return value
        if isinstance(plain, int) and type(value).__name__.startswith("datetime64"):
            return value  # a datetime64 of nanoseconds has no datetime to become
        return plain
    if type(value).__name__ in ("NAType", "NaTType"):
        return float("nan")
    return value


# Values of these exact kinds are plain scalars: no fields, no items (checked first, being most).
SCALAR_KINDS = frozenset((str, int, float, bool, type(None), decimal.Decimal))


def asMapping(value):
    """The fields of a record-like value (a dataclass, a named tuple, a pandas Series), or None."""
    kind = type(value)
    if kind is dict:
        return value
    if kind in SCALAR_KINDS:
        return None
    if isinstance(value, Mapping):
        return value
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        shown = {}
        for f in dataclasses.fields(value):
            current = getattr(value, f.name, None)
            if f.default is not dataclasses.MISSING and _same(current, f.default):
                continue  # the broker's records carry dozens of fields left at their default
            if f.default_factory is not dataclasses.MISSING and _same(current, f.default_factory()):
                continue
            shown[f.name] = current
        return shown
    if isinstance(value, tuple) and hasattr(value, "_asdict"):
        return value._asdict()
    if type(value).__name__ == "Series" and type(value).__module__.startswith("pandas"):
        return dict(value.items())
    return None


def _same(a, b) -> bool:
    try:
        return bool(a == b) or (isinstance(a, float) and isinstance(b, float) and a != a and b != b)
    except Exception:
        return False


def isFrame(value) -> bool:
    return type(value).__name__ == "DataFrame" and type(value).__module__.startswith("pandas")


def isSequence(value) -> bool:
    return isinstance(value, (list, tuple, set, frozenset)) and asMapping(value) is None


def isScalar(value) -> bool:
    if type(value) in SCALAR_KINDS:
        return True
    return asMapping(value) is None and not isSequence(value) and not isFrame(value)


def isRecord(value) -> bool:
    """A map whose values are all scalars (or short lists of scalars): one row of a table."""
    fields = asMapping(value)
    if fields is None or len(fields) == 0:
        return False
    # values all of plain scalar kinds (a large table's rows) are told at once, without a call
    # for each: three thousand positions' rows are 75,000 values
    if SCALAR_KINDS.issuperset(map(type, fields.values())):
        return True
    return all(
        isScalar(v) or (isSequence(v) and all(isScalar(i) for i in v)) for v in fields.values()
    )


def isTable(value) -> bool:
    if isFrame(value):
        return True
    if not isSequence(value) or len(value) == 0:
        return False
    # rows that are all dicts of plain scalars (a large table's) are told natively, without a
    # call for each row: three thousand positions' rows are 75,000 values
    return plainRecords(value) or all(isRecord(item) for item in value)
