"""An answer's tables made into blocks (`drawing.Table`): cells, their alignment, rows kept under a
cut, records turned by 90 degrees, data frames."""

from __future__ import annotations

import re
from collections.abc import Mapping

from .. import drawing
from .numbers import NOT_ARRIVED, UNSET, isNumber
from .shapes import SCALAR_KINDS, isScalar, plain
from .values import compactText, scalarText


def keptRows(count: int, limit: int, summary: list[int], last: bool) -> list[int]:
    """The rows of a table of `count` rows drawn from `limit` of them: its first (or `last`)
    rows, and always its `summary` rows, which hold its totals."""
    room = max(limit - len(summary), 1)
    held = set(summary)
    data = [n for n in range(count) if n not in held] if held else range(count)
    kept = list(data[-room:] if last else data[:room])
    return sorted(kept + summary)


def rowsAbove(value) -> str:
    count = len(value)
    return f"{count} row{'' if count == 1 else 's'}, in the table above"


def cellText(value) -> tuple[str, str | None]:
    """A scalar's text and style: dim when it says that nothing is there."""
    text = scalarText(value)
    return text, "dim" if text in (UNSET, NOT_ARRIVED) else None


def tableBlock(
    header: list[str] | None,
    rows: list[list],
    rightAlign: list[bool] | None = None,
    firstStyle: str | None = None,
    labelled: bool = False,
):
    width = len(rows[0]) if rows else len(header or [])
    if rightAlign is None:
        rightAlign = numericColumns(rows)
    return drawing.Table(
        tableCells(rows), rightAlign, [firstStyle] + [None] * (width - 1), header, labelled=labelled
    )


def tableCells(rows: list[list]) -> list[list[tuple[str, str | None]]]:
    """Each cell's text and style (`tableCell`), a text or a float made once for the whole table:
    its symbols, types, expiries and quantities repeat down a thousand rows. A text is never
    equal to a float, and equal floats read alike (0.0 and -0.0 both "0"), so one map holds both;
    an int or a bool, equal to a float of its value but read otherwise, is made each time."""
    made: dict = {}
    shown = []
    for row in rows:
        cells = []
        for cell in row:
            kind = type(cell)
            if kind is str or kind is float:
                text = made.get(cell)
                if text is None:
                    text = made[cell] = cellText(cell)
            else:
                text = tableCell(cell)
            cells.append(text)
        shown.append(cells)
    return shown


def tableCell(cell) -> tuple[str, str | None]:
    if type(cell) in SCALAR_KINDS:  # most cells: their text once, its style from it
        return cellText(cell)
    if isScalar(cell):
        return ("", None) if cell == "" else cellText(cell)
    return ("" if cell == "" else compactText(cell)), None


# A figure a command wrote as text ("3,325.00", "-1.5%"): aligned as the numbers are.
_FIGURE = re.compile(r"-?(\d{1,3}(,\d{3})+|\d+)(\.\d+)?%?")


def numericColumns(rows: list[list]) -> list[bool]:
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
            if kind is float or kind is int:
                numbers = True
            elif kind is str:  # no number: a figure, a blank, or text
                if _FIGURE.fullmatch(value):
                    numbers = True
                elif value:
                    break
            elif isNumber(plain(value)):
                numbers = True
            elif value not in ("", None):
                break
        else:
            numeric.append(numbers)
            continue
        numeric.append(False)
    return numeric


def turnedTable(records: list[Mapping], columns: list, labels: list[str] | None = None):
    """Records shown one per column, a field per line: wide records with few rows; the rows'
    labels, when they have any, head their columns."""
    rows = [[scalarText(key), *(record.get(key, "") for record in records)] for key in columns]
    header = None if labels is None else ["", *labels]
    return tableBlock(
        header, rows, rightAlign=[False] + [True] * len(records), firstStyle="cyan", labelled=True
    )


def frameTable(frame):
    import pandas

    plainIndex = isinstance(frame.index, pandas.RangeIndex) and frame.index.name is None
    header = [] if plainIndex else [scalarText(frame.index.name or "")]
    header += [scalarText(c) for c in frame.columns]
    rows = []
    for label, row in zip(frame.index, frame.itertuples(index=False, name=None)):
        rows.append(list(row) if plainIndex else [label, *row])
    if not rows:
        return drawing.Text(f"an empty table ({', '.join(header) or 'no columns'})")
    return tableBlock(header, rows, labelled=not plainIndex)
