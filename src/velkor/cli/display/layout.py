"""Turns one answer into the blocks it is drawn from (`drawing`)."""

from __future__ import annotations

from collections.abc import Mapping

from .. import drawing
from .numbers import isNumber
from .shapes import asMapping, isFrame, isScalar, isSequence, isTable, plain
from .tables import (
    cellText,
    frameTable,
    keptRows,
    numericColumns,
    rowsAbove,
    tableBlock,
    turnedTable,
)
from .values import EMPTY, MAX_DEPTH, compactText, scalarText

# A list of scalars longer than this (in characters) is shown one item per line.
INLINE_LIST_WIDTH = 100
# A list of records with more fields than this, and fewer records than fields, is shown turned
# by 90 degrees (one column per record), so that wide records stay readable.
TRANSPOSE_AFTER_FIELDS = 8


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
        if isTable(value):
            return self.table(value, self.rowLabels if depth == 0 else None)
        fields = asMapping(value)
        if fields is not None:
            return self.mapping(fields, depth, path) if fields else drawing.Text(EMPTY)
        if isSequence(value):
            items = sorted(value, key=repr) if isinstance(value, (set, frozenset)) else list(value)
            if not items:
                return drawing.Text(EMPTY)
            if all(isScalar(item) for item in items):
                texts = [scalarText(item, False) for item in items]
                joined = ", ".join(texts)
                if self.wrapNumbers and all(
                    isNumber(plain(item)) or " " not in text for item, text in zip(items, texts)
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
        return drawing.Text(*cellText(value))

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
        if isScalar(value):
            return True
        if self.tablesShown and isTable(value):
            return True
        if asMapping(value) is not None:
            return not asMapping(value)
        if not (isSequence(value) and all(isScalar(item) for item in value)):
            return False
        joined = compactText(value)
        texts = [scalarText(item, False) for item in value]
        if self.width is not None and not any(" " in text for text in texts):
            # at a terminal, words wrap beside their key (`add`'s symbols); numbers (a chain's
            # strikes) fill the lines under it
            return len(joined) <= INLINE_LIST_WIDTH or not all(isNumber(plain(v)) for v in value)
        return len(joined) <= INLINE_LIST_WIDTH and self._onOneLine(texts, joined, keyLength + 2)

    def _inlineCell(self, value) -> tuple[str, str | None]:
        if self.tablesShown and isTable(value):
            return rowsAbove(value), "dim"
        if isScalar(value):
            return cellText(value)
        return compactText(value), None

    def _summaryRows(self, value, labels: list[str] | None) -> list[int]:
        """The places of a table's summary rows: those labelled, and those that name themselves
        in the command's summary column."""
        rows = {n for n, label in enumerate(labels or ()) if label}
        if self.summaryCell is not None and not isFrame(value):
            column, text = self.summaryCell
            for n, item in enumerate(value):
                fields = asMapping(item)
                if fields is not None and fields.get(column) == text:
                    rows.add(n)
        return sorted(rows)

    def table(self, value, labels: list[str] | None = None):
        if self.tablesShown:
            return drawing.Text(rowsAbove(value), "dim")
        count = len(value)  # a table cut to fewer rows is laid out as the whole one is
        limit = self.rowLimit
        if limit is not None and count > limit:
            kept = keptRows(count, limit, self._summaryRows(value, labels), self.lastRows)
            self.rowsLeftOut += count - len(kept)
            value = value.iloc[kept] if isFrame(value) else [value[i] for i in kept]
            labels = None if labels is None else [labels[i] for i in kept]
        if isFrame(value):
            return frameTable(value)
        records = [asMapping(item) for item in value]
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
            return turnedTable(records, list(columns), labels)
        rows = [[record.get(key, "") for key in columns] for record in records]
        header = [scalarText(k) for k in columns]
        places = {key: place for place, key in enumerate(columns)}
        keys = [places[key] for key in self.keyColumns if key in places]
        if labels is None:
            table = tableBlock(header, rows)
        else:
            table = tableBlock(
                ["", *header],
                [[label, *row] for label, row in zip(labels, rows)],
                rightAlign=[False, *numericColumns(rows)],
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
