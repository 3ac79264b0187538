"""How the terminal shows a command's answer.

Readable (the default): a map as aligned key/value lines, a list of records or a data frame as a
table, numbers in plain form, dates in ISO form, values never set as "unset" and values not yet
arrived (NaN) as "n/a". Raw (`--raw`): the exact Python form of the answer, for scripts that parse
it. Tables and colour come from rich, which also follows NO_COLOR; a stream that is not a
terminal gets plain text, free of escape codes.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import functools
import io
import math
import os
import re
import sys
import warnings
from collections.abc import Mapping

from loguru import logger

# The broker library marks a price or size that was never set with these (its UNSET_DOUBLE and
# UNSET_INTEGER): they are no amounts, whatever their size says.
UNSET_DOUBLE = sys.float_info.max
UNSET_INTEGER = 2**31 - 1

UNSET = "unset"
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


def warmUp() -> None:
    """Loads what the first answer is shown with, ahead of it."""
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


def _plainFloat(x: float) -> str:
    if math.isnan(x):
        return NOT_ARRIVED
    if math.isinf(x):
        return "infinite" if x > 0 else "-infinite"
    if abs(x) == UNSET_DOUBLE:
        return UNSET
    size = abs(x)
    if size >= 1 or size == 0:
        text = f"{x:,.4f}"
    else:  # four significant digits, never an exponent
        text = f"{x:.{min(3 - math.floor(math.log10(size)), 12)}f}"
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _plainDecimal(d: decimal.Decimal) -> str:
    if d.is_nan():
        return NOT_ARRIVED
    if d.is_infinite():
        return "infinite" if d > 0 else "-infinite"
    text = f"{d:,f}"  # its own digits: a price rounded to a tick keeps them
    return text[1:] if text.startswith("-") and not d else text


def _plainText(s: str) -> str:
    """Text as it is, but with control characters made visible: outside data must not steer the
    terminal. A negative zero a command wrote as text is zero."""
    if _NEGATIVE_ZERO.fullmatch(s):
        return s[1:]
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode(), s)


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


def scalarText(value) -> str:
    """One value as a person reads it."""
    value = _plain(value)
    if value is None:
        return UNSET
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return UNSET if value == UNSET_INTEGER else str(value)
    if isinstance(value, float):
        return _plainFloat(value)
    if isinstance(value, decimal.Decimal):
        return _plainDecimal(value)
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
    """A value of any shape on one line (a cell of a table, or what lies past MAX_DEPTH)."""
    if depth > MAX_DEPTH:
        return "…"
    fields = _asMapping(value)
    if fields is not None:
        if not fields:
            return EMPTY
        return ", ".join(f"{scalarText(k)}: {compactText(v, depth + 1)}" for k, v in fields.items())
    if _isSequence(value):
        items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else value
        if not items:
            return EMPTY
        inner = [compactText(item, depth + 1) for item in items]
        return ", ".join(inner) if all(_isScalar(i) for i in items) else "; ".join(inner)
    if _isFrame(value):
        return f"a table of {len(value)} rows"
    return scalarText(value)


# ----- readable: layout ---------------------------------------------------------------------------


class Layout:
    """Turns one answer into rich renderables."""

    def __init__(
        self,
        tablesShown: bool = False,
        rowLabels: list[str] | None = None,
        wrapNumbers: bool = False,
    ):
        # At a terminal a long list of numbers (a chain's strikes) fills the width, wrapped,
        # instead of taking a line per number.
        self.wrapNumbers = wrapNumbers
        # The command's rows were already shown as a table in the log beside the answer.
        self.tablesShown = tablesShown
        # Labels of the answer's own rows, when it is a table whose rows the command labelled.
        self.rowLabels = rowLabels

    def block(self, value, depth: int = 0, path: tuple = ()):
        from rich.console import Group
        from rich.text import Text

        if depth > MAX_DEPTH or id(value) in path:
            return Text(compactText(value))
        path = (*path, id(value))
        if _isTable(value):
            return self.table(value, self.rowLabels if depth == 0 else None)
        fields = _asMapping(value)
        if fields is not None:
            return self.mapping(fields, depth, path) if fields else Text(EMPTY)
        if _isSequence(value):
            items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else list(value)
            if not items:
                return Text(EMPTY)
            if all(_isScalar(item) for item in items):
                texts = [scalarText(item) for item in items]
                joined = ", ".join(texts)
                if self.wrapNumbers and all(isNumber(_plain(item)) for item in items):
                    return Text(joined)  # wrapped at the console's width
                return Text(joined if len(joined) <= INLINE_LIST_WIDTH else "\n".join(texts))
            if len(items) == 1:
                return self.block(items[0], depth + 1, path)
            parts = []
            for number, item in enumerate(items, 1):
                parts.append(Text(f"[{number}]", style="bold"))
                parts.append(_indented(self.block(item, depth + 1, path)))
            return Group(*parts)
        return Text(scalarText(value), style=_valueStyle(value))

    def mapping(self, fields: Mapping, depth: int, path: tuple):
        from rich.console import Group
        from rich.table import Table
        from rich.text import Text

        keys = {k: scalarText(k) for k in fields}
        inline = [k for k, v in fields.items() if self._inline(v)]
        keyWidth = max((len(keys[k]) for k in inline), default=0)
        parts: list = []
        run: Table | None = None
        for key, value in fields.items():
            if key in inline:
                if run is None:
                    run = Table.grid(padding=(0, 2))
                    run.add_column(min_width=keyWidth, style="cyan", no_wrap=True)
                    run.add_column()
                    parts.append(run)
                run.add_row(Text(keys[key]), self._inlineText(value))
            else:
                run = None
                parts.append(Text(keys[key], style="bold cyan"))
                parts.append(_indented(self.block(value, depth + 1, path)))
        return Group(*parts)

    def _inline(self, value) -> bool:
        """Whether a map's entry fits on its key's line."""
        if _isScalar(value):
            return True
        if self.tablesShown and _isTable(value):
            return True
        if _asMapping(value) is not None:
            return not _asMapping(value)
        return (
            _isSequence(value)
            and all(_isScalar(item) for item in value)
            and len(compactText(value)) <= INLINE_LIST_WIDTH
        )

    def _inlineText(self, value):
        from rich.text import Text

        if self.tablesShown and _isTable(value):
            return Text(_rowsAbove(value), style="dim")
        if _isScalar(value):
            return Text(scalarText(value), style=_valueStyle(value))
        return Text(compactText(value))

    def table(self, value, labels: list[str] | None = None):
        from rich.text import Text

        if self.tablesShown:
            return Text(_rowsAbove(value), style="dim")
        if _isFrame(value):
            return _frameTable(value)
        records = [_asMapping(item) for item in value]
        columns: dict = {}
        for record in records:
            for key in record:
                columns.setdefault(key, None)
        if labels is not None and len(labels) != len(records):
            labels = None
        if len(columns) > TRANSPOSE_AFTER_FIELDS and len(records) < len(columns):
            return _turnedTable(records, list(columns), labels)
        rows = [[record.get(key, "") for key in columns] for record in records]
        header = [scalarText(k) for k in columns]
        if labels is None:
            return _table(header, rows)
        return _table(
            ["", *header],
            [[label, *row] for label, row in zip(labels, rows)],
            rightAlign=[False, *_numericColumns(rows)],
        )


def _rowsAbove(value) -> str:
    count = len(value)
    return f"{count} row{'' if count == 1 else 's'}, in the table above"


def _valueStyle(value) -> str | None:
    text = scalarText(value)
    if text in (UNSET, NOT_ARRIVED):
        return "dim"
    return None


def _indented(renderable):
    from rich.padding import Padding

    return Padding(renderable, (0, 0, 0, 2), expand=False)


# Header rule in plain ASCII, so that any terminal encoding shows it.
def _box():
    from rich.box import Box

    return Box("    \n    \n -- \n    \n    \n    \n    \n    \n", ascii=True)


def _table(header: list[str] | None, rows: list[list], rightAlign: list[bool] | None = None):
    from rich.table import Table

    table = Table(
        box=_box(),
        show_header=header is not None,
        show_edge=False,
        pad_edge=False,
        header_style="bold",
        padding=(0, 2, 0, 0),
    )
    width = len(rows[0]) if rows else len(header or [])
    if rightAlign is None:
        rightAlign = _numericColumns(rows)
    for i in range(width):
        table.add_column(
            (header or [""] * width)[i],
            justify="right" if rightAlign[i] else "left",
            overflow="fold",
        )
    for row in rows:
        table.add_row(*(_cellText(cell) for cell in row))
    return table


def _cellText(cell):
    from rich.text import Text

    if type(cell) in _SCALAR_KINDS:  # most cells: their text once, its style from it
        text = scalarText(cell)
        return Text(text, style="dim" if text in (UNSET, NOT_ARRIVED) else None)
    return Text(
        "" if cell == "" else compactText(cell),
        style=_valueStyle(cell) if _isScalar(cell) else None,
    )


def _numericColumns(rows: list[list]) -> list[bool]:
    """Which columns hold numbers only (and blanks): those are aligned on the right."""
    width = len(rows[0]) if rows else 0
    return [
        all(isNumber(_plain(row[i])) or row[i] in ("", None) for row in rows)
        and any(isNumber(_plain(row[i])) for row in rows)
        for i in range(width)
    ]


def _turnedTable(records: list[Mapping], columns: list, labels: list[str] | None = None):
    """Records shown one per column, a field per line: wide records with few rows; the rows'
    labels, when they have any, head their columns."""
    rows = [[scalarText(key), *(record.get(key, "") for record in records)] for key in columns]
    header = None if labels is None else ["", *labels]
    table = _table(header, rows, rightAlign=[False] + [True] * len(records))
    table.columns[0].style = "cyan"
    return table


def _frameTable(frame):
    import pandas

    plainIndex = isinstance(frame.index, pandas.RangeIndex) and frame.index.name is None
    header = [] if plainIndex else [scalarText(frame.index.name or "")]
    header += [scalarText(c) for c in frame.columns]
    rows = []
    for label, row in zip(frame.index, frame.itertuples(index=False, name=None)):
        rows.append(list(row) if plainIndex else [label, *row])
    if not rows:
        from rich.text import Text

        return Text(f"an empty table ({', '.join(header) or 'no columns'})")
    return _table(header, rows)


# ----- one line from a log message -----------------------------------------------------------------

_RECORD = re.compile(r"\b([A-Z]\w*)\(([a-z_]\w*)=")
_OBJECT = re.compile(r"<([\w.]+) (?:object|function)\b[^<>]* at 0x[0-9a-f]+>")
_PAIRS = {"(": ")", "[": "]", "{": "}"}
# A float written to its last binary digit (236.20499999999998, 0.010000000000019327): twelve
# significant digits tell a person the same.
_LONG_FLOAT = re.compile(r"(?<![\w.])-?\d+\.\d{12,}(?:e[+-]?\d+)?(?![\w.])")


def _skip(text: str, i: int, stops: str) -> int:
    """The index of the first of `stops` at nesting depth 0 from `i` on (quotes and brackets
    skipped), or -1."""
    depth, quote = [], None
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif not depth and c in stops:
            return i
        elif c in _PAIRS:
            depth.append(_PAIRS[c])
        elif depth and c == depth[-1]:
            depth.pop()
        i += 1
    return -1


def shortReprs(text: str) -> str:
    """A message with the records it quotes whole (Mirrolet(name='x', coroutine=..., ...)) cut to
    their kind and first field (Mirrolet 'x'), objects to their kind and floats to twelve
    significant digits: one line a person reads."""
    parts, i = [], 0
    while match := _RECORD.search(text, i):
        end = _skip(text, match.end(), ")")
        if end < 0:
            break
        first = text[match.end() : _skip(text, match.end(), ",)")].strip()
        parts += [text[i : match.start()], f"{match.group(1)} {first}"]
        i = end + 1
    parts.append(text[i:])
    shown = _OBJECT.sub(lambda m: m.group(1), "".join(parts))
    return _LONG_FLOAT.sub(lambda m: format(float(m.group()), ".12g"), shown)


# ----- readable: the whole answer -----------------------------------------------------------------


def _console(width: int | None, color: bool):
    from rich.console import Console

    return Console(
        file=io.StringIO(),
        width=width or UNBOUNDED,  # not a terminal: lines as long as their content
        force_terminal=color,
        color_system="standard" if color else None,
        no_color=not color,
        markup=False,
        highlight=False,
        emoji=False,
        soft_wrap=False,
        legacy_windows=False,
    )


def readable(
    result,
    *,
    width: int | None = None,
    color: bool = False,
    tablesShown=False,
    rowLabels: list[str] | None = None,
) -> str:
    """The answer as a person reads it, `width` columns wide (unbounded when None); escape
    codes for colour only when `color`."""
    if isinstance(result, Mapping) and "error" in result:
        rest = {k: v for k, v in result.items() if k != "error"}
        head = f"error: {scalarText(result['error'])}"
        if not rest:
            return _styled(head, "bold red", color)
        return _styled(head, "bold red", color) + "\n" + readable(rest, width=width, color=color)
    if _isScalar(result):
        return scalarText(result)
    try:
        block = Layout(tablesShown, rowLabels, wrapNumbers=width is not None).block(result)
        lines = _directLines(block, width or UNBOUNDED, color)
        if lines is not None:
            return _finished("\n".join(lines))
        console = _console(width, color)
        console.print(block)
    except RecursionError:
        return compactText(result)
    return _finished(console.file.getvalue())


def _finished(text: str) -> str:
    return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))


# ----- readable, laid out directly: the same lines as rich's ---------------------------------------
#
# Laying an answer out through rich costs milliseconds per line (measuring and wrapping every cell
# through its renderables), most of the terminal's cost for a small answer. An answer that fits
# its width is laid out here instead, line for line and escape code for escape code as rich lays
# out the blocks `Layout` makes: text, groups, indents and tables that need no wrapping. A line is
# a list of segments (text, style), which rich's styles turn into escape codes one by one, as rich
# writes them. Anything else (a line wider than the width, text that rich measures otherwise)
# answers None, and rich lays it out.

# The width of a stream that is not a terminal: lines as long as their content.
UNBOUNDED = 100_000
# Text rich splits, expands or measures otherwise than by its "\n" lines.
_UNPLAIN = re.compile("[\t\r\x0b\x0c\x1c-\x1e\x85\u2028\u2029]")


class _Unfit(Exception):
    """A block the direct layout does not lay out as rich would."""


def _directLines(block, width: int, color: bool) -> list[str] | None:
    """The block's lines at `width` columns, with escape codes when `color`; None when rich
    must lay it out."""
    try:
        lines = _Direct(color).lines(block, width)
    except _Unfit:
        return None
    if not color:
        return ["".join(text for text, _ in line) for line in lines]
    return ["".join(_render(text, style) for text, style in line) for line in lines]


def _cells(text: str) -> int:
    if text.isascii():
        return len(text)
    from rich.cells import cell_len

    return cell_len(text)


@functools.cache
def _kinds():
    from rich.console import Group
    from rich.padding import Padding
    from rich.table import Table
    from rich.text import Text

    return Text, Group, Padding, Table


@functools.cache
def _style(name):
    """A style by name, as a console with colour reads it (its theme first)."""
    return _console(None, True).get_style(name or "")


def _render(text: str, style) -> str:
    from rich.color import ColorSystem

    return style.render(text, color_system=ColorSystem.STANDARD) if style else text


def _textLines(text) -> list[str]:
    plain = text.plain
    if (
        _UNPLAIN.search(plain)
        or text.justify is not None
        or text.overflow is not None
        or text.no_wrap is not None
        or text.end != "\n"
        or text.spans
    ):
        raise _Unfit
    return plain.split("\n")


def _justified(line: str, width: int, onRight: bool) -> str:
    """A cell's line padded to its column: on the right a line loses its trailing blanks first,
    as rich justifies it."""
    if onRight:
        line = line.rstrip()
        return " " * (width - _cells(line)) + line
    return line + " " * (width - _cells(line))


class _Direct:
    """Lays blocks out as rich does when nothing wraps; styles only with colour."""

    def __init__(self, color: bool):
        self.color = color
        self.layouts = {}  # a table's layout, measured once

    def layout(self, table):
        found = self.layouts.get(id(table))
        if found is None:
            found = self.layouts[id(table)] = _TableLayout(table)
        return found

    def style(self, name):
        return _style(name) if self.color else None

    def join(self, outer, inner):
        """Two styles one over the other (rich adds a cell's style under its text's)."""
        if not self.color:
            return None
        return outer + inner

    def measure(self, block) -> int:
        """The width a block takes when nothing wraps (rich's maximum measurement)."""
        Text, Group, Padding, Table = _kinds()
        kind = type(block)
        if kind is Text:
            return max(_cells(line) for line in _textLines(block))
        if kind is Group:
            return max((self.measure(part) for part in block.renderables), default=0)
        if kind is Padding:
            return self.measure(block.renderable) + block.left + block.right
        if kind is Table:
            widths = self.layout(block).widths
            return sum(widths) + (len(widths) - 1 if block.box else 0)
        raise _Unfit

    def lines(self, block, width: int) -> list[list]:
        """A block's lines of segments at `width` columns (lines not padded)."""
        Text, Group, Padding, Table = _kinds()
        kind = type(block)
        if kind is Text:
            lines = _textLines(block)
            if any(_cells(line) > width for line in lines):
                raise _Unfit
            style = self.style(block.style)
            return [[(line, style)] for line in lines]
        if kind is Group:
            return [line for part in block.renderables for line in self.lines(part, width)]
        if kind is Padding:
            return self.indented(block, width)
        if kind is Table:
            return self.table(self.layout(block), width)
        raise _Unfit

    def indented(self, block, width: int) -> list[list]:
        """A left indent that does not expand: the inner block at its own width, each line
        padded to it."""
        if block.top or block.bottom or block.right or block.expand or block.style != "none":
            raise _Unfit
        inner = self.measure(block.renderable)
        if inner <= 0 or inner + block.left > width:
            raise _Unfit
        indent = (" " * block.left, None)
        shown = []
        for line in self.lines(block.renderable, inner):
            rest = inner - sum(_cells(text) for text, _ in line)
            shown.append([indent, *line, (" " * rest, None)] if rest else [indent, *line])
        return shown

    def table(self, layout, width: int) -> list[list]:
        """Cells justified in their columns, rows as tall as their tallest cell, a rule under
        the header."""
        table, widths = layout.table, layout.widths
        box = table.box
        divider = box.head_vertical if box else ""
        if sum(widths) + len(divider) * (len(widths) - 1) > width:
            raise _Unfit
        headerStyle = self.style(table.header_style) if table.show_header else None
        shaped = []  # per column, its cells' lines of segments
        for column, cells, full, (left, right) in zip(
            table.columns, layout.columns, widths, layout.sides
        ):
            inner = full - left - right
            if column.justify not in ("right", "left", "default"):
                raise _Unfit
            onRight = column.justify == "right"
            cellStyle = self.style(column.style)
            column_ = []
            for number, (lines, textStyle) in enumerate(cells):
                if number == 0 and table.show_header:
                    under = self.join(headerStyle, self.style(column.header_style))
                else:
                    under = cellStyle
                style = self.join(under, self.style(textStyle))
                before = [(" " * left, under)] if left else []
                after = [(" " * right, under)] if right else []
                texts = [_justified(t, inner, onRight) for t in lines]
                column_.append(
                    ([[*before, (t, style), *after] for t in texts], (" " * full, under))
                )
            shaped.append(column_)
        lines = []
        between = [(divider, None)] if divider else []
        for number, row in enumerate(zip(*shaped)):
            cells = [cell for cell, _ in row]
            height = max(len(cell) for cell in cells)
            for index in range(height):
                line = []
                for place, (cell, (_, blank)) in enumerate(zip(cells, row)):
                    if place:
                        line += between
                    line += cell[index] if index < len(cell) else [blank]
                lines.append(line)
            if number == 0 and table.show_header and box:
                rule = box.head_row_cross.join(box.head_row_horizontal * full for full in widths)
                lines.append([(rule, None)])
        return lines


class _TableLayout:
    """A table whose columns take their content's width: its cells' lines and styles, each
    column's width and padding as rich gives them."""

    def __init__(self, table):
        if (
            table.width is not None
            or table.min_width is not None
            or table.expand
            or table.show_footer
            or table.show_lines
            or table.leading
            or table.title is not None
            or table.caption is not None
            or table.row_styles
            or table.style not in ("none", "")
            or table.border_style
            or not table.columns
        ):
            raise _Unfit
        box = table.box
        if box is not None and (
            table.show_edge
            or not box.ascii
            or box.mid_vertical != box.head_vertical
            or box.foot_vertical != box.head_vertical
        ):
            raise _Unfit
        self.table = table
        self.sides = self._padding(table)
        Text = _kinds()[0]
        self.columns = []  # per column, (lines, style) of each cell (the header's first)
        self.widths = []
        for column, (left, right) in zip(table.columns, self.sides):
            if (
                column.width is not None
                or column.max_width is not None
                or column.ratio
                or column.vertical != "top"
            ):
                raise _Unfit
            cells = []
            if table.show_header:
                header = column.header
                if not isinstance(header, str) or "\n" in header or _UNPLAIN.search(header):
                    raise _Unfit  # a header of several lines sits at the bottom of its row
                cells.append(([header], ""))
            for cell in column.cells:
                if type(cell) is not Text:
                    raise _Unfit
                cells.append((_textLines(cell), cell.style))
            content = max((_cells(line) for lines, _ in cells for line in lines), default=0)
            width = max(content, column.min_width or 0) + left + right
            if width <= 0:
                raise _Unfit
            self.columns.append(cells)
            self.widths.append(width)

    @staticmethod
    def _padding(table) -> list[tuple[int, int]]:
        """Each column's (left, right) padding."""
        top, right, bottom, left = table.padding
        if top or bottom:
            raise _Unfit
        last = len(table.columns) - 1
        sides = []
        for index in range(last + 1):
            l, r = left, right
            if table.collapse_padding and index:
                l = max(0, l - r)
            if not table.pad_edge:
                l = 0 if index == 0 else l
                r = 0 if index == last else r
            sides.append((l, r))
        return sides


def _styled(text: str, style: str, color: bool) -> str:
    if not color:
        return text
    from rich.text import Text

    lines = _directLines(Text(text, style=style), UNBOUNDED, True)
    if lines is not None:
        return "\n".join(lines)
    console = _console(None, True)
    console.print(Text(text, style=style), end="")
    return console.file.getvalue()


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


def rowLabels(word: str, result) -> list[str] | None:
    """The labels of an answer's rows, for a command whose table ends with summary rows."""
    labels = SUMMARY_ROWS.get(word)
    if not labels or _isFrame(result) or not _isTable(result) or len(result) <= len(labels):
        return None
    return [""] * (len(result) - len(labels)) + list(labels)


def tableSizes(result, depth: int = 0) -> set[int]:
    """The row counts of the tables an answer holds (a frame, a list of records), at any depth
    up to a few levels: a table the log showed with as many rows is the same table."""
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
        for item in result[:50]:
            sizes |= tableSizes(item, depth + 1)
    return sizes


# Answers with more values than this are drawn off the event loop.
LARGE_ANSWER = 2000


def isLarge(result) -> bool:
    """Whether an answer holds more than LARGE_ANSWER values (counted until there are more)."""
    budget = LARGE_ANSWER
    pending = [result]
    while pending:
        value = pending.pop()
        budget -= 1
        if budget < 0:
            return True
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
