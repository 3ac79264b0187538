"""How the terminal shows a command's answer.

Readable (the default): a map as aligned key/value lines, a list of records or a data frame as a
table, numbers in plain form, dates in ISO form, values never set as "unset" and values not yet
arrived (NaN) as "n/a". Raw (`--raw`): the exact Python form of the answer, for scripts that parse
it. An answer is made of plain blocks (`drawing`), laid out directly as rich lays them out, or by
rich when they need wrapping beyond plain words; colour only at a terminal, never with NO_COLOR,
and a stream that is not a terminal gets plain text, free of escape codes.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import functools
import math
import os
import re
import sys
import warnings
import zoneinfo
from collections.abc import Mapping

from loguru import logger

from velkor.helpers import boundSetting

from . import drawing

# The broker library marks a price or size that was never set with these (its UNSET_DOUBLE and
# UNSET_INTEGER): they are no amounts, whatever their size says.
UNSET_DOUBLE = sys.float_info.max
UNSET_INTEGER = 2**31 - 1

UNSET = "unset"
# The most significant digits a double's shortest form takes.
_DOUBLE_DIGITS = 17
NOT_ARRIVED = "n/a"
EMPTY = "(none)"

# Answers nest to any depth; past this many levels the rest is shown on one line.
MAX_DEPTH = 12
# A list of scalars longer than this (in characters) is shown one item per line.
INLINE_LIST_WIDTH = 100
# A list of records with more fields than this, and fewer records than fields, is shown turned
# by 90 degrees (one column per record), so that wide records stay readable.
TRANSPOSE_AFTER_FIELDS = 8

_NEGATIVE_ZERO = re.compile(r"-0(\.0*)?%?")
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# An object's quoted form with its address (`<coroutine object doit at 0x7f6b…>`), and the word
# "object" between its kind and its name.
_ADDRESS = re.compile(r"<([^<>]*?) at 0x[0-9a-fA-F]+>")
_OBJECT_NAMED = re.compile(r"^(\S+) object (?=\S)")
# Python's spelling of a time zone, of a time (its numbers and zone), of a view of a map's keys,
# values or items, and the marks that tell a text that may hold one (`spelled`).
_ZONE = (
    r"datetime\.timezone\.utc|datetime\.timezone\(datetime\.timedelta\([^()]*\)(?:, '[^']*')?\)"
    r"|<DstTzInfo '[^']+' [^<>]*>|<StaticTzInfo '[^']+'[^<>]*>|<UTC>|zoneinfo\.ZoneInfo\(key='[^']+'\)"
)
_ZONE_TEXT = re.compile(_ZONE)
_DATETIME = re.compile(
    r"datetime\.datetime\((\d+), (\d+), (\d+)(?:, (\d+))?(?:, (\d+))?(?:, (\d+))?(?:, (\d+))?"
    rf"(?:, tzinfo=({_ZONE}))?(?:, fold=\d)?\)"
)
_PYTZ = re.compile(
    r"<DstTzInfo '([^']+)' [A-Za-z]+(?:(-?\d+) days?, )?(\d+):(\d\d):(\d\d) (?:STD|DST)>"
)
_KEYS_VIEW = re.compile(r"dict_(?:keys|values|items)\(\[(.*?)\]\)")
_QUOTED_WORD = re.compile(r"'([^'\\]*)'")
_PYTHON_SPELLINGS = ("datetime.", "TzInfo", "ZoneInfo(", "<UTC>", "dict_", " at 0x")
NEW_YORK = zoneinfo.ZoneInfo("America/New_York")


# ----- raw: the answer's exact Python form -------------------------------------------------------


@functools.cache
def _showNumpyScalarsAsNumbers() -> None:
    """Answers built from pandas frames hold numpy scalars: shown as the numbers they are, not as
    "numpy.float64(np.float64(...))"."""
    try:
        import numpy
    except ImportError:
        return
    from prettyprinter import pretty_call, register_pretty
    from prettyprinter.prettyprinter import pretty_python_value

    @register_pretty(numpy.generic)
    def _numpyScalar(value, ctx):
        plain = value.item()
        return (
            pretty_call(ctx, type(value), plain)
            if isinstance(plain, numpy.generic)
            else pretty_python_value(plain, ctx)
        )


def warmUp(raw: bool = False) -> None:
    """Loads what the first answer is shown with, ahead of it: the layout of tables, or with
    `raw` the printer of exact Python forms (`raw`; some 20 ms of imports that no other
    answer needs)."""
    if raw:
        _showNumpyScalarsAsNumbers()
        import prettyprinter  # noqa: F401
    import rich.console  # noqa: F401
    import rich.table  # noqa: F401


def raw(result) -> str:
    """The answer laid out as Python source. A result the layout cannot take (nested too deeply,
    a broken `__repr__`) is shown as its `repr`, with a warning."""
    if isinstance(result, dict) and set(result) == {"error"}:
        return f"error: {result['error']}"
    from prettyprinter import pformat

    _showNumpyScalarsAsNumbers()
    try:
        with warnings.catch_warnings():  # its own fall-back warnings carry whole tracebacks
            warnings.simplefilter("ignore")
            return pformat(result)
    except Exception as error:
        logger.warning("The result could not be laid out ({}); shown as it is", error)
    return _repr(result)


def _repr(value) -> str:
    try:
        return repr(value)
    except Exception as error:
        return f"<a {type(value).__name__} that cannot be shown: {error}>"


# ----- readable: values ---------------------------------------------------------------------------


def isNumber(value) -> bool:
    return isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool)


def _plainFloat(x: float, grouped: bool = True) -> str:
    size = abs(x)
    if 1 <= size < UNSET_DOUBLE:  # most numbers (NaN fails every comparison)
        return (f"{x:,.4f}" if grouped else f"{x:.4f}").rstrip("0").rstrip(".")
    if x != x:
        return NOT_ARRIVED
    if size == math.inf:
        return "infinite" if x > 0 else "-infinite"
    if size == UNSET_DOUBLE:
        return UNSET
    if size >= 1 or size == 0:
        text = f"{x:,.4f}" if grouped else f"{x:.4f}"
    else:  # four significant digits, never an exponent
        text = f"{x:.{min(3 - math.floor(math.log10(size)), 12)}f}"
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _plainDecimal(d: decimal.Decimal, grouped: bool = True) -> str:
    if d.is_nan():
        return NOT_ARRIVED
    if d.is_infinite():
        return "infinite" if d > 0 else "-infinite"
    if len(d.as_tuple().digits) > _DOUBLE_DIGITS and decimal.Decimal(held := float(d)) == d:
        # made from a double, every binary digit of it (169.275 held as 169.27500000000000568…):
        # its fraction shown as the double reads, the broker's unset double as such; a whole
        # number keeps its digits, all of them its own
        if abs(held) == UNSET_DOUBLE:
            return UNSET
        if d.as_tuple().exponent < 0:
            d = decimal.Decimal(repr(held))
    text = (
        f"{d:,f}" if grouped else f"{d:f}"
    )  # its own digits: a price rounded to a tick keeps them
    return text[1:] if text.startswith("-") and not d else text


def _plainText(s: str) -> str:
    """Text as it is, but with control characters made visible: outside data must not steer the
    terminal. A negative zero a command wrote as text is zero; an object's address is no part
    of what a person reads (`<coroutine object doit at 0x7f…>` reads `<coroutine doit>`)."""
    if s.isprintable() and not s.startswith("-0") and not any(m in s for m in _PYTHON_SPELLINGS):
        return s  # most texts: nothing to change
    if _NEGATIVE_ZERO.fullmatch(s):
        return s[1:]
    return forScreen(s)


def visible(text: str) -> str:
    """`text` with every control character that would steer the reader's terminal (an escape
    sequence, NUL, ^C, ^D, a carriage return, DEL, the C1 controls) written as its escape
    ("\\x1b"); line breaks and tabs stay. Whatever a typed line or outside data puts in a
    line the terminal writes is shown, never obeyed."""
    if _CONTROL.search(text) is None:
        return text
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode(), text)


def forScreen(text: str) -> str:
    """The one spelling of a text the terminal shows (an answer's words, a log line, a line of its
    own): Python's own spelling of the values in it, a record's form among them, as a person
    reads them (`spelled`), and control characters written as their escapes (`visible`)."""
    return visible(spelled(text))


def spelled(text: str) -> str:
    """`text` with Python's spelling of values made readable, every other character kept: an
    object without its address (`withoutAddresses`), a time as a New York time
    (`datetime.datetime(2026, 12, 18, 20, 0, tzinfo=datetime.timezone.utc)` reads "2026-12-18
    15:00:00 EST"), a time zone by its name ("UTC", "US/Eastern"), a view of a map's keys as the
    keys (`dict_keys(['ASX', 'BMF'])` reads "ASX, BMF")."""
    if not any(mark in text for mark in _PYTHON_SPELLINGS):
        return text
    text = _DATETIME.sub(_newYorkTime, text)
    text = _ZONE_TEXT.sub(lambda m: _zoneName(m.group()), text)
    text = _KEYS_VIEW.sub(_viewItems, text)
    return withoutAddresses(text)


def _zone(spelling: str) -> _dt.tzinfo | None:
    """The zone Python's spelling of one names (None: one not read here)."""
    if spelling in ("datetime.timezone.utc", "<UTC>"):
        return _dt.UTC
    if spelling.startswith("datetime.timezone("):
        parts = dict(
            (k, int(v)) for k, v in re.findall(r"(days|seconds|microseconds)=(-?\d+)", spelling)
        )
        return _dt.timezone(_dt.timedelta(**parts))
    found = _PYTZ.fullmatch(spelling)
    if found:  # pytz names the offset in force for the time it is attached to
        zone, days, hours, minutes, seconds = found.groups()
        offset = int(days or 0) * 86400 + int(hours) * 3600 + int(minutes) * 60 + int(seconds)
        return _dt.timezone(_dt.timedelta(seconds=offset), found.group(1))
    named = re.search(r"'([^']+)'", spelling)
    if named:
        try:
            return zoneinfo.ZoneInfo(named.group(1))
        except (zoneinfo.ZoneInfoNotFoundError, ValueError):
            return None
    return None


def _zoneName(spelling: str) -> str:
    if spelling in ("datetime.timezone.utc", "<UTC>"):
        return "UTC"
    named = re.search(r"'([^']+)'", spelling)
    if named and not spelling.startswith("datetime.timezone("):
        return named.group(1)
    zone = _zone(spelling)
    return spelling if zone is None else zone.tzname(None) or spelling


def _newYorkTime(found: re.Match) -> str:
    numbers = [int(n) for n in found.groups()[:7] if n is not None]
    try:
        moment = _dt.datetime(*numbers)
    except (TypeError, ValueError):
        return found.group()
    if found.group(8) is None:  # a time of no zone stays as it is written
        return moment.strftime("%Y-%m-%d %H:%M:%S")
    zone = _zone(found.group(8))
    if zone is None:
        return found.group()
    there = moment.replace(tzinfo=zone).astimezone(NEW_YORK)
    return there.strftime("%Y-%m-%d %H:%M:%S %Z")


def _viewItems(found: re.Match) -> str:
    items = found.group(1)
    words = _QUOTED_WORD.findall(items)
    if _QUOTED_WORD.sub("", items).replace(",", "").strip():
        return f"[{items}]"  # items other than plain words: the list as written
    return ", ".join(words)


def withoutAddresses(text: str) -> str:
    """`text` with each object's address left out of its quoted form: `<coroutine object doit
    at 0x7f6b…>` reads `<coroutine doit>`, `<function f at 0x…>` reads `<function f>`."""
    if " at 0x" not in text:
        return text
    return _ADDRESS.sub(lambda m: f"<{_OBJECT_NAMED.sub(r'\1 ', m.group(1))}>", text)


def _isoMoment(value) -> str:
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
        return _plainText(value)
    if kind is float:
        return _plainFloat(value, grouped)
    if kind is int:
        return UNSET if value == UNSET_INTEGER else str(value)
    value = _plain(value)
    if value is None:
        return UNSET
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return UNSET if value == UNSET_INTEGER else str(value)
    if isinstance(value, float):
        return _plainFloat(value, grouped)
    if isinstance(value, decimal.Decimal):
        return _plainDecimal(value, grouped)
    if isinstance(value, str):
        return _plainText(value)
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return _isoMoment(value)
    if isinstance(value, _dt.timedelta):
        return str(value)
    if isinstance(value, bytes):
        return _plainText(value.decode("utf-8", "backslashreplace"))
    name = getattr(value, "name", None)
    if isinstance(name, str) and type(value).__class__.__name__ == "EnumType":
        return name
    try:
        return _plainText(str(value))
    except Exception as error:
        return f"<a {type(value).__name__} that cannot be shown: {error}>"


def _plain(value):
    """numpy scalars as the Python numbers they hold; pandas' missing markers as NaN."""
    if type(value) in _SCALAR_KINDS:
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
_SCALAR_KINDS = frozenset((str, int, float, bool, type(None), decimal.Decimal))


def _asMapping(value):
    """The fields of a record-like value (a dataclass, a named tuple, a pandas Series), or None."""
    kind = type(value)
    if kind is dict:
        return value
    if kind in _SCALAR_KINDS:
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


def _isFrame(value) -> bool:
    return type(value).__name__ == "DataFrame" and type(value).__module__.startswith("pandas")


def _isSequence(value) -> bool:
    return isinstance(value, (list, tuple, set, frozenset)) and _asMapping(value) is None


def _isScalar(value) -> bool:
    if type(value) in _SCALAR_KINDS:
        return True
    return _asMapping(value) is None and not _isSequence(value) and not _isFrame(value)


def _isRecord(value) -> bool:
    """A map whose values are all scalars (or short lists of scalars): one row of a table."""
    fields = _asMapping(value)
    return (
        fields is not None
        and len(fields) > 0
        and all(
            _isScalar(v) or (_isSequence(v) and all(_isScalar(i) for i in v))
            for v in fields.values()
        )
    )


def _isTable(value) -> bool:
    if _isFrame(value):
        return True
    return _isSequence(value) and len(value) > 0 and all(_isRecord(item) for item in value)


def compactText(value, depth: int = 0) -> str:
    """A value of any shape on one line (a cell of a table, or what lies past MAX_DEPTH); the
    numbers inside it without thousands separators, which its commas would blur."""
    if depth > MAX_DEPTH:
        return "…"
    fields = _asMapping(value)
    if fields is not None:
        if not fields:
            return EMPTY
        return ", ".join(
            f"{scalarText(k, False)}: {compactText(v, depth + 1)}" for k, v in fields.items()
        )
    if _isSequence(value):
        items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else value
        if not items:
            return EMPTY
        inner = [compactText(item, depth + 1) for item in items]
        return ", ".join(inner) if all(_isScalar(i) for i in items) else "; ".join(inner)
    if _isFrame(value):
        return f"a table of {len(value)} rows"
    return scalarText(value, depth == 0)


# ----- readable: layout ---------------------------------------------------------------------------


class Layout:
    """Turns one answer into the blocks it is drawn from (`drawing`)."""

    def __init__(
        self,
        tablesShown: bool = False,
        rowLabels: list[str] | None = None,
        wrapNumbers: bool = False,
        rowLimit: int | None = None,
        lastRows: bool = False,
        keyColumns: tuple[str, ...] = (),
        width: int | None = None,
        summaryCell: tuple[str, str] | None = None,
        contractName=None,
    ):
        # What the quote table calls the contract of a broker contract id (None: one it does not
        # know): records of contracts whose symbol is not their name (an option's "SPY") are
        # labelled by it, so that each row says which option it is.
        self.contractName = contractName
        # The width the answer is drawn at (None: unbounded).
        self.width = width
        # At a terminal a long list of numbers (a chain's strikes) fills the width, wrapped,
        # instead of taking a line per number.
        self.wrapNumbers = wrapNumbers
        # The command's rows were already shown as a table in the log beside the answer.
        self.tablesShown = tablesShown
        # Labels of the answer's own rows, when it is a table whose rows the command labelled.
        self.rowLabels = rowLabels
        # A table of more rows is drawn from this many (None: all): its first, or with
        # `lastRows` its last; the rows left out, counted.
        self.rowLimit = rowLimit
        self.lastRows = lastRows
        self.rowsLeftOut = 0
        # The columns that name a row (`KEY_COLUMNS`), first first: a table shown in blocks of
        # its columns repeats those that fit beside each block.
        self.keyColumns = keyColumns
        # (column, text): the rows that hold the text in that column are summary rows, kept
        # under a cut as the rows the terminal labelled are (`SUMMARY_CELLS`).
        self.summaryCell = summaryCell

    def block(self, value, depth: int = 0, path: tuple = ()):
        if depth > MAX_DEPTH or id(value) in path:
            return drawing.Text(compactText(value))
        path = (*path, id(value))
        if _isTable(value):
            return self.table(value, self.rowLabels if depth == 0 else None)
        fields = _asMapping(value)
        if fields is not None:
            return self.mapping(fields, depth, path) if fields else drawing.Text(EMPTY)
        if _isSequence(value):
            items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else list(value)
            if not items:
                return drawing.Text(EMPTY)
            if all(_isScalar(item) for item in items):
                texts = [scalarText(item, False) for item in items]
                joined = ", ".join(texts)
                if self.wrapNumbers and all(
                    isNumber(_plain(item)) or " " not in text for item, text in zip(items, texts)
                ):
                    return drawing.Text(joined)  # wrapped at the width, a word never parted
                whole = len(joined) <= INLINE_LIST_WIDTH
                return drawing.Text(
                    joined
                    if whole and self._onOneLine(texts, joined, drawing.INDENT * depth)
                    else "\n".join(texts)
                )
            if len(items) == 1:
                return self.block(items[0], depth + 1, path)
            parts = []
            for number, item in enumerate(items, 1):
                parts.append(drawing.Text(f"[{number}]", "bold"))
                parts.append(drawing.Indent(self.block(item, depth + 1, path)))
            return drawing.Group(parts)
        return drawing.Text(*_cell(value))

    def mapping(self, fields: Mapping, depth: int, path: tuple):
        keys = {k: scalarText(k) for k in fields}
        inline = {k for k, v in fields.items() if self._inline(v, len(keys[k]))}
        keyWidth = max((drawing.cells(keys[k]) for k in inline), default=0)
        parts: list = []
        run = None
        for key, value in fields.items():
            if key in inline:
                if run is None:
                    run = drawing.Table(
                        [], [False, False], ["cyan", None], grid=True, keyWidth=keyWidth
                    )
                    parts.append(run)
                run.rows.append(((keys[key], None), self._inlineCell(value)))
            else:
                run = None
                parts.append(drawing.Text(keys[key], "bold cyan"))
                parts.append(drawing.Indent(self.block(value, depth + 1, path)))
        return drawing.Group(parts)

    def _onOneLine(self, texts: list[str], joined: str, used: int) -> bool:
        """Whether a list of items is shown on one line (wrapped at the width when it must):
        not when it would wrap and an item has words of its own (":6 SPY261218C00600000"),
        which the wrap would part; those go one to a line."""
        if self.width is None or len(joined) <= self.width - used:
            return True
        return not any(" " in text for text in texts)

    def _inline(self, value, keyLength: int = 0) -> bool:
        """Whether a map's entry fits on its key's line."""
        if _isScalar(value):
            return True
        if self.tablesShown and _isTable(value):
            return True
        if _asMapping(value) is not None:
            return not _asMapping(value)
        if not (_isSequence(value) and all(_isScalar(item) for item in value)):
            return False
        joined = compactText(value)
        texts = [scalarText(item, False) for item in value]
        if self.width is not None and not any(" " in text for text in texts):
            # at a terminal, words wrap beside their key (`add`'s symbols); numbers (a chain's
            # strikes) fill the lines under it
            return len(joined) <= INLINE_LIST_WIDTH or not all(isNumber(_plain(v)) for v in value)
        return len(joined) <= INLINE_LIST_WIDTH and self._onOneLine(texts, joined, keyLength + 2)

    def _inlineCell(self, value) -> tuple[str, str | None]:
        if self.tablesShown and _isTable(value):
            return _rowsAbove(value), "dim"
        if _isScalar(value):
            return _cell(value)
        return compactText(value), None

    def _summaryRows(self, value, labels: list[str] | None) -> list[int]:
        """The places of a table's summary rows: those labelled, and those that name themselves
        in the command's summary column."""
        rows = {n for n, label in enumerate(labels or ()) if label}
        if self.summaryCell is not None and not _isFrame(value):
            column, text = self.summaryCell
            for n, item in enumerate(value):
                fields = _asMapping(item)
                if fields is not None and fields.get(column) == text:
                    rows.add(n)
        return sorted(rows)

    def table(self, value, labels: list[str] | None = None):
        if self.tablesShown:
            return drawing.Text(_rowsAbove(value), "dim")
        count = len(value)  # a table cut to fewer rows is laid out as the whole one is
        limit = self.rowLimit
        if limit is not None and count > limit:
            kept = _keptRows(count, limit, self._summaryRows(value, labels), self.lastRows)
            self.rowsLeftOut += count - len(kept)
            value = value.iloc[kept] if _isFrame(value) else [value[i] for i in kept]
            labels = None if labels is None else [labels[i] for i in kept]
        if _isFrame(value):
            return _frameTable(value)
        records = [_asMapping(item) for item in value]
        keys = records[0].keys()
        columns = dict.fromkeys(keys)
        for record in records:
            if record.keys() != keys:  # records of other fields: every field gets a column
                for key in record:
                    columns.setdefault(key, None)
        if labels is not None and len(labels) != len(records):
            labels = None
        if labels is None:
            labels = self._contractNames(records)
        if len(columns) > TRANSPOSE_AFTER_FIELDS and count < len(columns):
            return _turnedTable(records, list(columns), labels)
        rows = [[record.get(key, "") for key in columns] for record in records]
        header = [scalarText(k) for k in columns]
        places = {key: place for place, key in enumerate(columns)}
        keys = [places[key] for key in self.keyColumns if key in places]
        if labels is None:
            table = _table(header, rows)
        else:
            table = _table(
                ["", *header],
                [[label, *row] for label, row in zip(labels, rows)],
                rightAlign=[False, *_numericColumns(rows)],
                labelled=True,
            )
            keys = [place + 1 for place in keys]
        table.keys = keys or None
        return table

    def _contractNames(self, records: list[Mapping]) -> list[str] | None:
        """Labels for records of contracts (a "conId" and a "symbol") that their symbols do not
        tell apart: each one's name as the quote table gives it; None when every symbol is its
        contract's name."""
        if self.contractName is None or not all("conId" in r and "symbol" in r for r in records):
            return None
        names = []
        for record in records:
            try:
                name = self.contractName(record["conId"])
            except (TypeError, ValueError):
                name = None
            names.append(name or scalarText(record["symbol"]))
        same = all(name == scalarText(r["symbol"]) for name, r in zip(names, records))
        return None if same else names


def _keptRows(count: int, limit: int, summary: list[int], last: bool) -> list[int]:
    """The rows of a table of `count` rows drawn from `limit` of them: its first (or `last`)
    rows, and always its `summary` rows, which hold its totals."""
    room = max(limit - len(summary), 1)
    held = set(summary)
    data = [n for n in range(count) if n not in held] if held else range(count)
    kept = list(data[-room:] if last else data[:room])
    return sorted(kept + summary)


def _rowsAbove(value) -> str:
    count = len(value)
    return f"{count} row{'' if count == 1 else 's'}, in the table above"


def _cell(value) -> tuple[str, str | None]:
    """A scalar's text and style: dim when it says that nothing is there."""
    text = scalarText(value)
    return text, "dim" if text in (UNSET, NOT_ARRIVED) else None


def _table(
    header: list[str] | None,
    rows: list[list],
    rightAlign: list[bool] | None = None,
    firstStyle: str | None = None,
    labelled: bool = False,
):
    width = len(rows[0]) if rows else len(header or [])
    if rightAlign is None:
        rightAlign = _numericColumns(rows)
    cells = [[_tableCell(cell) for cell in row] for row in rows]
    return drawing.Table(
        cells, rightAlign, [firstStyle] + [None] * (width - 1), header, labelled=labelled
    )


def _tableCell(cell) -> tuple[str, str | None]:
    if type(cell) in _SCALAR_KINDS:  # most cells: their text once, its style from it
        return _cell(cell)
    if _isScalar(cell):
        return ("", None) if cell == "" else _cell(cell)
    return ("" if cell == "" else compactText(cell)), None


# A figure a command wrote as text ("3,325.00", "-1.5%"): aligned as the numbers are.
_FIGURE = re.compile(r"-?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?%?")


def _numericColumns(rows: list[list]) -> list[bool]:
    """Which columns hold numbers only (and blanks), as numbers or as the figures a command wrote
    as text (`positions`' values and P&L): those are aligned on the right, decimal points under
    each other."""
    width = len(rows[0]) if rows else 0
    numeric = []
    for i in range(width):
        numbers = False
        for row in rows:
            value = row[i]
            kind = type(value)
            if kind is float or kind is int or isNumber(_plain(value)):
                numbers = True
            elif kind is str and _FIGURE.fullmatch(value):
                numbers = True
            elif value not in ("", None):
                break
        else:
            numeric.append(numbers)
            continue
        numeric.append(False)
    return numeric


def _turnedTable(records: list[Mapping], columns: list, labels: list[str] | None = None):
    """Records shown one per column, a field per line: wide records with few rows; the rows'
    labels, when they have any, head their columns."""
    rows = [[scalarText(key), *(record.get(key, "") for record in records)] for key in columns]
    header = None if labels is None else ["", *labels]
    return _table(
        header, rows, rightAlign=[False] + [True] * len(records), firstStyle="cyan", labelled=True
    )


def _frameTable(frame):
    import pandas

    plainIndex = isinstance(frame.index, pandas.RangeIndex) and frame.index.name is None
    header = [] if plainIndex else [scalarText(frame.index.name or "")]
    header += [scalarText(c) for c in frame.columns]
    rows = []
    for label, row in zip(frame.index, frame.itertuples(index=False, name=None)):
        rows.append(list(row) if plainIndex else [label, *row])
    if not rows:
        return drawing.Text(f"an empty table ({', '.join(header) or 'no columns'})")
    return _table(header, rows, labelled=not plainIndex)


# ----- readable: the whole answer -----------------------------------------------------------------

# The width of a stream that is not a terminal: lines as long as their content.
UNBOUNDED = 100_000


def readable(result, **options) -> str | None:
    """The answer as a person reads it, `width` columns wide (unbounded when None); escape
    codes for colour only when `color`. With `directOnly`, None when rich would have to lay it
    out (which costs milliseconds a row: the caller may do it off the event loop). The options
    are `draw`'s."""
    return draw(result, **options).text


@dataclasses.dataclass
class Drawn:
    """An answer drawn: its text (None when it was to be laid out directly and could not), and
    the rows of its tables left out (past a row limit: the last rows, or with `lastRows` the
    first; the summary rows are kept)."""

    text: str | None
    rowsLeftOut: int = 0
    lastRows: bool = False
    # Drawn taller than the screen on purpose: every block of a wide table's columns, each from
    # its first row and its summary rows, where fewer blocks would lose columns.
    overScreen: bool = False


def draw(
    result,
    *,
    width: int | None = None,
    color: bool = False,
    tablesShown=False,
    rowLabels: list[str] | None = None,
    directOnly: bool = False,
    rowLimit: int | None = None,
    lastRows: bool = False,
    keyColumns: tuple[str, ...] = (),
    summaryCell: tuple[str, str] | None = None,
    contractName=None,
) -> Drawn:
    """`readable`, with each table of more than `rowLimit` rows drawn from its first rows only
    (its last, with `lastRows`): at a terminal, rows past the screen's height cannot show, and
    drawing them all (thousands, through rich when they need wrapping) would cost seconds for
    nothing."""
    if isinstance(result, Mapping) and "error" in result:
        # what the failure carries beside its words, less an empty text (`depth`'s "details"
        # of a symbol found nowhere), which read as a heading left without its lines
        rest = {
            k: v
            for k, v in result.items()
            if k != "error" and not (isinstance(v, str) and not v.strip())
        }
        head = _styled(f"error: {scalarText(result['error'])}", "bold red", color, width)
        if not rest:
            return Drawn(head)
        shown = draw(
            rest,
            width=width,
            color=color,
            directOnly=directOnly,
            rowLimit=rowLimit,
            lastRows=lastRows,
            keyColumns=keyColumns,
            summaryCell=summaryCell,
            contractName=contractName,
        )
        text = None if shown.text is None else f"{head}\n{shown.text}"
        return Drawn(text, shown.rowsLeftOut, lastRows)
    layout = Layout(
        tablesShown,
        rowLabels,
        wrapNumbers=width is not None,
        rowLimit=rowLimit,
        lastRows=lastRows,
        keyColumns=keyColumns,
        width=width,
        summaryCell=summaryCell,
        contractName=contractName,
    )
    try:
        if _isScalar(result):
            text = scalarText(result)
            if width is None:
                return Drawn(text)
            block = drawing.Text(text)  # wrapped at the width
        else:
            block = layout.block(result)
            if width is not None:  # a table wider than the screen: blocks of its columns
                block = drawing.fitted(block, width)
        lines = drawing.directLines(block, _lineWidth(width), color)
        if lines is not None:
            return Drawn(_finished("\n".join(lines)), layout.rowsLeftOut, lastRows)
        if directOnly:
            return Drawn(None)
        text = drawing.richLines(block, _lineWidth(width), color)
        return Drawn(_finished(text), layout.rowsLeftOut, lastRows)
    except RecursionError:
        return Drawn(compactText(result))


def _lineWidth(width: int | None) -> int:
    """The width lines are laid out at: the terminal's, else UNBOUNDED."""
    return width or boundSetting(__name__, "UNBOUNDED", least=1)


def _finished(text: str) -> str:
    return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))


def _styled(text: str, style: str, color: bool, width: int | None = None) -> str:
    """One text in one style, wrapped at `width`."""
    if not color and width is None:
        return text
    block = drawing.Text(text, style if color else None)
    lines = drawing.directLines(block, _lineWidth(width), color)
    if lines is not None:
        return "\n".join(lines)
    return drawing.richLines(block, _lineWidth(width), color).rstrip("\n")


def colorWanted(stream) -> bool:
    """Colour only at a terminal, and not when NO_COLOR is set (to anything but the empty text)."""
    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def terminalWidth(stream) -> int | None:
    """The width of the terminal `stream` writes to, or None when it writes elsewhere."""
    try:
        if not stream.isatty():
            return None
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return None


def terminalHeight(stream) -> int | None:
    """The height of the terminal `stream` writes to, or None when it writes elsewhere."""
    try:
        if not stream.isatty():
            return None
        return os.get_terminal_size(stream.fileno()).lines
    except (AttributeError, ValueError, OSError):
        return None


# ----- what the terminal adds to answers -----------------------------------------------------------

# The summary rows some commands' tables end with, by command word. Their answers are the rows as
# records, which carry no row label: the terminal names them, the data rows staying unnamed.
SUMMARY_ROWS = {
    "positions": ("Total",),
    "executions": ("sum", "sum-buy", "sum-sell", "profit", "med", "mean"),
}


# The commands whose summary rows name themselves in a column of their own (`orders`' "Total"
# row, its id "Total"): kept under a cut, as the rows the terminal labels are.
SUMMARY_CELLS = {"orders": ("id", "Total")}


# The columns that name a row of some commands' tables, by command word, the first first: a table
# wider than the screen repeats beside each block of its columns as many of them as fit in two
# fifths of its width (the symbol, then what tells one option of it from another), so that a
# row's figures are read beside what they belong to.
KEY_COLUMNS = {
    "positions": ("sym", "strike", "PC", "date"),
    "orders": ("id", "sym", "strike", "PC"),
    "executions": ("symbol", "localSymbol"),
}


# The commands whose tables run in time, oldest first: at the prompt, a table taller than the
# screen shows its newest rows, the ones a trader looks for, in the same order.
NEWEST_LAST = frozenset({"kline"})


def rowLabels(word: str, result) -> list[str] | None:
    """The labels of an answer's rows, for a command whose table ends with summary rows."""
    labels = SUMMARY_ROWS.get(word)
    if not labels or _isFrame(result) or not _isTable(result) or len(result) <= len(labels):
        return None
    return [""] * (len(result) - len(labels)) + list(labels)


def tableSizes(result, depth: int = 0) -> set[int]:
    """The row counts of the tables an answer holds (a frame, a list of records, a list of maps
    drawn one after another: `report`'s groups, each with its legs), at any depth up to a few
    levels: a table the log showed with as many rows is the same table."""
    sizes: set[int] = set()
    if depth > 3:
        return sizes
    if _isFrame(result) or _isTable(result):
        sizes.add(len(result))
        return sizes
    fields = _asMapping(result)
    if fields is not None:
        for value in fields.values():
            sizes |= tableSizes(value, depth + 1)
    elif isinstance(result, (list, tuple)):
        if result and all(_asMapping(item) is not None for item in result[:50]):
            sizes.add(len(result))  # its rows drawn as blocks, but rows all the same
        for item in result[:50]:
            sizes |= tableSizes(item, depth + 1)
    return sizes


# Answers with more values than this are drawn off the event loop.
LARGE_ANSWER = 2000


def isLarge(result) -> bool:
    """Whether an answer holds more than LARGE_ANSWER values (counted until there are more)."""
    budget = boundSetting(__name__, "LARGE_ANSWER")
    pending = [result]
    while pending:
        value = pending.pop()
        budget -= 1
        if budget < 0:
            return True
        kind = type(value)
        if kind in _SCALAR_KINDS:
            continue
        if kind is dict:
            pending.extend(value.values())
            continue
        if _isFrame(value):
            budget -= value.size
            continue
        if isinstance(value, Mapping):
            pending.extend(value.values())
        elif isinstance(value, (list, tuple, set, frozenset)):
            if len(value) > budget:
                return True
            pending.extend(value)
    return budget < 0


def _orderPrice(order):
    for value in (order.lmtPrice, order.auxPrice):
        if isNumber(value) and value == value and abs(value) != UNSET_DOUBLE and value != 0:
            return value
    return ""


def placedOrders(host, trades) -> list[dict]:
    """The orders a line placed, as the broker client knows them now: id, side, quantity,
    symbol, type, price (limit, else stop; blank for a market order) and status."""
    rows = []
    for trade in trades:
        order, contract = trade.order, trade.contract
        try:
            name = host.nameForContract(contract)
        except Exception:
            name = contract.localSymbol or contract.symbol
        rows.append(
            {
                "id": order.orderId,
                "side": order.action,
                "quantity": order.totalQuantity,
                "symbol": name,
                "type": order.orderType,
                "price": _orderPrice(order),
                "status": trade.orderStatus.status,
            }
        )
    return rows


def answeredOrderIds(result) -> set:
    """The order ids an answer shows itself (a map, or records, with an "orderId"): the list of
    the orders a line placed leaves those out, so that an order is shown once."""
    records = result if isinstance(result, (list, tuple)) else [result]
    ids = set()
    for record in records:
        fields = _asMapping(record)
        if fields is not None and "orderId" in fields:
            try:
                ids.add(int(fields["orderId"]))
            except (TypeError, ValueError):
                pass
    return ids
