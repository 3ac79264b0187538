"""The blocks an answer is drawn from, and their two drawings: laid out here directly, or by rich.

An answer becomes four kinds of plain block (`display.layout.Layout` makes them): text, a group of
blocks one under the other, a block indented by two columns, and a table (with a header rule, or
a grid of key/value lines). Laying them out through rich costs milliseconds per answer (measuring
and wrapping every cell through its renderables, most of the terminal's cost for a small
answer), so they are laid out here, line for line and escape code for escape code as rich lays
out the same renderables, when nothing needs more than plain words wrapped at spaces. Anything
else (a table wider than the width, a word longer than a line, text rich measures otherwise)
answers None, and rich lays out the renderables `toRich` makes of the same blocks. Tests hold
the two drawings equal.
"""

from __future__ import annotations

import functools
import io
import re

# Columns a nested block is indented by.
INDENT = 2
# Text rich splits, expands or measures otherwise than by its "\n" lines.
_UNPLAIN = re.compile("[\t\r\x0b\x0c\x1c-\x1e\x85\u2028\u2029]")
# A word as rich's wrapping reads it: leading blanks, the word, trailing blanks.
_WORD = re.compile(r"\s*\S+\s*")
_TRAILING_BLANKS = re.compile(r"\s+$")


# ----- the blocks ---------------------------------------------------------------------------------


class Text:
    """Text of one or more lines in one style (a style name, or None)."""

    __slots__ = ("style", "text")

    def __init__(self, text: str, style: str | None = None):
        self.text = text
        self.style = style


class Group:
    """Blocks one under the other."""

    __slots__ = ("parts",)

    def __init__(self, parts: list):
        self.parts = parts


class Indent:
    """A block indented by INDENT columns, as wide as it needs."""

    __slots__ = ("block",)

    def __init__(self, block):
        self.block = block


class Table:
    """Rows of cells, each cell (text, style). With a `header` (a list of texts, or None for no
    header line): columns two apart, a rule under the header; as a `grid`: key/value lines, the
    first column at least `keyWidth` wide. `right` says which columns are aligned on the right,
    `styles` each column's style; `labelled`: the first column names the rows (a table wider than
    the screen repeats it beside each block of columns); `keys`: the columns that name a row,
    the first first, repeated beside each block as far as they fit (None: the label column, else
    a narrow first column)."""

    __slots__ = ("grid", "header", "keyWidth", "keys", "labelled", "right", "rows", "styles")

    def __init__(
        self, rows, right, styles, header=None, *, grid=False, keyWidth=0, labelled=False, keys=None
    ):
        self.rows = rows
        self.right = right
        self.styles = styles
        self.header = header
        self.grid = grid
        self.keyWidth = keyWidth
        self.labelled = labelled
        self.keys = keys


# ----- wide tables --------------------------------------------------------------------------------


def fitted(block, width: int):
    """The block with each table wider than `width` shown as successive blocks of its columns,
    each within the width (its label column, or a narrow first column, beside every block), as a
    table printed at the terminal's width is: every row and column, and every cell's text whole,
    never broken inside a number, an id or a date. Only a column wider than the screen by itself
    is left to fold."""
    kind = type(block)
    if kind is Group:
        return Group([fitted(part, width) for part in block.parts])
    if kind is Indent:
        return Indent(fitted(block.block, width - INDENT))
    if kind is not Table or block.grid or not block.right:
        return block
    widths = _columnWidths(block)
    gap = 2 + len(_box().head_vertical)  # a column's padding and the rule's divider beside it
    if sum(widths) + gap * (len(widths) - 1) <= width:
        return block
    kept = _keptBeside(block, widths, gap, width)
    used = sum(widths[i] + gap for i in kept)
    blocks, current = [], list(kept)
    for column in range(len(widths)):
        if column in kept:
            continue
        if len(current) > len(kept) and used + widths[column] > width:
            blocks.append(current)
            current, used = list(kept), sum(widths[i] + gap for i in kept)
        current.append(column)
        used += widths[column] + gap
    blocks.append(current)
    parts = []
    for number, columns in enumerate(blocks):
        if number:
            parts.append(Text(""))
        parts.append(_columnsOf(block, sorted(columns)))
    return Group(parts)


def _keptBeside(block: Table, widths: list[int], gap: int, width: int) -> list[int]:
    """The columns shown beside each block: the labels, and the table's key columns, first
    first, as many as fit in two fifths of the width; without keys, the first column when it
    fits in a third (a bar's date beside each block of its figures)."""
    if block.keys is None:
        return [0] if block.labelled or widths[0] + gap <= width // 3 else []
    kept = [0] if block.labelled else []
    used = sum(widths[i] + gap for i in kept)
    for column in block.keys:
        if used + widths[column] + gap > width * 2 // 5:
            break
        kept.append(column)
        used += widths[column] + gap
    return kept


def _columnWidths(block: Table) -> list[int]:
    """Each column's width: its widest cell line (the header's among them)."""
    widths = [0] * len(block.right)
    rows = ([[(title, None) for title in block.header]] if block.header is not None else []) + list(
        block.rows
    )
    for row in rows:
        for place, (text, _style) in enumerate(row):
            for line in text.split("\n"):
                widths[place] = max(widths[place], cells(line))
    return widths


def _columnsOf(block: Table, columns: list[int]) -> Table:
    return Table(
        [[row[i] for i in columns] for row in block.rows],
        [block.right[i] for i in columns],
        [block.styles[i] for i in columns],
        None if block.header is None else [block.header[i] for i in columns],
        labelled=block.labelled,
    )


# ----- by rich ------------------------------------------------------------------------------------


@functools.cache
def _box():
    """The header rule in plain ASCII, so that any terminal encoding shows it."""
    from rich.box import Box

    return Box("    \n    \n -- \n    \n    \n    \n    \n    \n", ascii=True)


def toRich(block):
    """The rich renderable of a block."""
    from rich.console import Group as RichGroup
    from rich.padding import Padding
    from rich.text import Text as RichText

    kind = type(block)
    if kind is Text:
        return RichText(block.text, style=block.style)
    if kind is Group:
        return RichGroup(*(toRich(part) for part in block.parts))
    if kind is Indent:
        return Padding(toRich(block.block), (0, 0, 0, INDENT), expand=False)
    return _richTable(block)


def _richTable(block: Table):
    from rich.table import Table as RichTable
    from rich.text import Text as RichText

    if block.grid:
        table = RichTable.grid(padding=(0, 2))
        table.add_column(min_width=block.keyWidth, style=block.styles[0], no_wrap=True)
        # a value wider than the screen by itself folds, whole, never cut to an ellipsis
        table.add_column(overflow="fold")
    else:
        table = RichTable(
            box=_box(),
            show_header=block.header is not None,
            show_edge=False,
            pad_edge=False,
            header_style="bold",
            padding=(0, 2, 0, 0),
        )
        header = block.header or [""] * len(block.right)
        for title, right, style in zip(header, block.right, block.styles):
            table.add_column(title, justify="right" if right else "left", overflow="fold")
            if style is not None:
                table.columns[-1].style = style
    for row in block.rows:
        table.add_row(*(RichText(text, style=style) for text, style in row))
    return table


def console(width: int, color: bool):
    """A rich console writing into a buffer, `width` columns wide."""
    from rich.console import Console

    return Console(
        file=io.StringIO(),
        width=width,
        force_terminal=color,
        color_system="standard" if color else None,
        no_color=not color,
        markup=False,
        highlight=False,
        emoji=False,
        soft_wrap=False,
        legacy_windows=False,
    )


def richLines(block, width: int, color: bool) -> str:
    """The block laid out by rich, `width` columns wide."""
    shown = console(width, color)
    shown.print(toRich(block))
    return shown.file.getvalue()


# ----- directly -----------------------------------------------------------------------------------


class _Unfit(Exception):
    """A block the direct layout does not lay out as rich would."""


def directLines(block, width: int, color: bool) -> list[str] | None:
    """The block's lines at `width` columns, with escape codes when `color`; None when rich
    must lay it out."""
    try:
        return [text for _, text in _Direct(color).lines(block, width)]
    except _Unfit:
        return None


def cells(text: str) -> int:
    """The columns a text takes on a terminal."""
    if text.isascii():
        return len(text)
    from rich.cells import cell_len

    return cell_len(text)


@functools.cache
def _style(name):
    """A style by name, as a console with colour reads it (its theme first)."""
    return console(80, True).get_style(name or "")


@functools.cache
def _joined(outer, inner):
    """Two styles one over the other (rich adds a cell's style under its text's)."""
    return outer + inner


@functools.cache
def _codes(style) -> tuple[str, str]:
    """The escape codes around a text in `style`, as rich writes them (none for a plain style)."""
    from rich.color import ColorSystem

    marked = style.render("\x00", color_system=ColorSystem.STANDARD)
    before, _, after = marked.partition("\x00")
    return before, after


def _render(text: str, style) -> str:
    if style is None or not text:
        return text
    before, after = _codes(style)
    return f"{before}{text}{after}"


def _textLines(text: str) -> list[str]:
    if _UNPLAIN.search(text):
        raise _Unfit
    return text.split("\n")


def _wrapped(line: str, width: int) -> list[str]:
    """A line broken at spaces as rich wraps it (its words, blanks kept with the word before
    them, a line's blanks past the width dropped). A word longer than the line, or text that is
    not plain ASCII, is rich's to fold."""
    if not line.isascii():
        raise _Unfit
    breaks, used = [], 0
    for word in _WORD.finditer(line):
        start, text = word.start(), word.group()
        length = len(text.rstrip())
        if width - used >= length:
            used += len(text)
        elif length > width:
            raise _Unfit
        elif used and start:
            breaks.append(start)
            used = len(text)
    pieces = [line[a:b] for a, b in zip([0, *breaks], [*breaks, len(line)])]
    shown = []
    for piece in pieces:
        if len(piece) > width:
            blanks = _TRAILING_BLANKS.search(piece)
            if blanks is not None:
                piece = piece[: len(piece) - min(len(blanks.group()), len(piece) - width)]
        shown.append(piece)
    return shown


def _justified(line: str, cellWidth: int, width: int, onRight: bool) -> str:
    """A cell's line (`cellWidth` columns) padded to its column: on the right a line loses its
    trailing blanks first, as rich justifies it."""
    if onRight:
        if line[-1:].isspace():
            line = line.rstrip()
            cellWidth = cells(line)
        return " " * (width - cellWidth) + line
    return line + " " * (width - cellWidth)


class _Direct:
    """Lays blocks out as rich does when nothing wraps but plain words; styles only with colour.
    A line is (the columns it takes, its text with its escape codes)."""

    def __init__(self, color: bool):
        self.color = color
        self.layouts = {}  # a table's layout, measured once

    def layout(self, table: Table) -> _TableLayout:
        found = self.layouts.get(id(table))
        if found is None:
            found = self.layouts[id(table)] = _TableLayout(table)
        return found

    def style(self, name):
        return _style(name) if self.color and name else None

    @staticmethod
    def join(outer, inner):
        """Two styles one over the other (rich adds a cell's style under its text's)."""
        if outer is None or inner is None:
            return inner if outer is None else outer
        return _joined(outer, inner)

    def measure(self, block, width: int) -> int:
        """The width a block takes at most `width` columns (rich's maximum measurement)."""
        kind = type(block)
        if kind is Text:
            return min(max(cells(line) for line in _textLines(block.text)), width)
        if kind is Group:
            return max((self.measure(part, width) for part in block.parts), default=0)
        if kind is Indent:
            return min(self.measure(block.block, width) + INDENT, width)
        layout = self.layout(block)
        if layout.width > width:
            raise _Unfit
        return layout.width

    def lines(self, block, width: int) -> list[tuple[int, str]]:
        """A block's lines at `width` columns (lines not padded)."""
        kind = type(block)
        if kind is Text:
            style = self.style(block.style)
            shown = []
            for line in _textLines(block.text):
                length = cells(line)
                if length <= width:
                    shown.append((length, _render(line, style)))
                else:
                    shown.extend((len(p), _render(p, style)) for p in _wrapped(line, width))
            return shown
        if kind is Group:
            return [line for part in block.parts for line in self.lines(part, width)]
        if kind is Indent:
            return self.indented(block, width)
        return self.table(self.layout(block), width)

    def indented(self, block: Indent, width: int) -> list[tuple[int, str]]:
        """A left indent that does not expand: the inner block at its own width, each line
        padded to it."""
        if width - INDENT < 1:
            raise _Unfit
        inner = min(self.measure(block.block, width) + INDENT, width) - INDENT
        if inner <= 0:
            raise _Unfit
        indent = " " * INDENT
        return [
            (inner + INDENT, f"{indent}{text}{' ' * (inner - length)}")
            for length, text in self.lines(block.block, inner)
        ]

    def table(self, layout: _TableLayout, width: int) -> list[tuple[int, str]]:
        """Cells justified in their columns, rows as tall as their tallest cell, a rule under
        the header."""
        block = layout.block
        if layout.width > width:
            raise _Unfit
        headed = block.header is not None
        headerStyle = self.style("bold") if headed else None
        shaped = []  # per column, each cell: its text, or its lines and its blank line
        blanksOf = []  # per column, the blank line of a row's cell, and of the header's
        tall = False  # a cell of several lines somewhere
        for place, (column, full, (left, right)) in enumerate(
            zip(layout.columns, layout.widths, layout.sides)
        ):
            inner = full - left - right
            onRight = block.right[place]
            if isinstance(column, _PlainColumn):
                if not self.color:  # no styles to write: the column at once
                    shaped.append(column.justified(inner, left, right, onRight))
                    blanksOf.append((" " * full, " " * full))
                    continue
                cellsOf = column.cells()
            else:
                cellsOf = column
            cellStyle = self.style(block.styles[place])
            blanks = {}
            cells_ = []
            for number, (text, width_, textStyle) in enumerate(cellsOf):
                under = headerStyle if number == 0 and headed else cellStyle
                style = self.join(under, self.style(textStyle)) if textStyle else under
                if under not in blanks:
                    blanks[under] = (
                        _render(" " * left, under) if left else "",
                        _render(" " * right, under) if right else "",
                        _render(" " * full, under),
                    )
                before, after, blank = blanks[under]
                if type(text) is str:  # most cells: one line
                    shown = _justified(text, width_, inner, onRight)
                    cells_.append(f"{before}{_render(shown, style)}{after}")
                    continue
                texts = [
                    f"{before}{_render(_justified(t, w, inner, onRight), style)}{after}"
                    for t, w in zip(text, width_)
                ]
                cells_.append((texts, blank))
                tall = True
            shaped.append(cells_)
            blanksOf.append((_render(" " * full, cellStyle), _render(" " * full, headerStyle)))
        divider = layout.divider
        if not tall:  # every row one line
            lines = [(layout.width, divider.join(row)) for row in zip(*shaped)]
            if headed:
                lines.insert(1, (layout.width, layout.rule))
            return lines
        lines = []
        for number, row in enumerate(zip(*shaped)):
            if not any(type(cell) is tuple for cell in row):
                lines.append((layout.width, divider.join(row)))
            else:  # a cell of several lines: the others are blank below their line
                header = number == 0 and headed
                row = [
                    cell if type(cell) is tuple else ([cell], blanksOf[place][header])
                    for place, cell in enumerate(row)
                ]
                for index in range(max(len(texts) for texts, _ in row)):
                    line = divider.join(
                        texts[index] if index < len(texts) else blank for texts, blank in row
                    )
                    lines.append((layout.width, line))
            if number == 0 and headed:
                lines.append((layout.width, layout.rule))
        return lines


class _PlainColumn:
    """A column whose cells are each one line of printable ASCII (most of a large table's), kept
    as its texts and their styles and justified a column at a time: a thousand positions' 26
    columns justified cell by cell were a third of their drawing."""

    __slots__ = ("styles", "texts", "title", "titleWidth")

    def __init__(self, texts: list[str], styles: list, title: str | None):
        self.texts, self.styles, self.title = texts, styles, title
        self.titleWidth = 0 if title is None else cells(title)

    def width(self) -> int:
        return max(max(map(len, self.texts), default=0), self.titleWidth)

    def cells(self) -> list[tuple]:
        """(text, its width, style) of each cell, the header's first, as other columns keep them."""
        column = [] if self.title is None else [(self.title, self.titleWidth, None)]
        column += [(text, len(text), style) for text, style in zip(self.texts, self.styles)]
        return column

    def justified(self, inner: int, left: int, right: int, onRight: bool) -> list[str]:
        """Each cell padded to the column, without styles, as `_justified` pads it: on the right
        a cell loses its trailing blanks first (spaces: it is printable ASCII)."""
        before, after = " " * left, " " * right
        if onRight:
            shown = [f"{before}{text.rstrip().rjust(inner)}{after}" for text in self.texts]
        else:
            shown = [f"{before}{text.ljust(inner)}{after}" for text in self.texts]
        if self.title is not None:
            title = _justified(self.title, self.titleWidth, inner, onRight)
            shown.insert(0, f"{before}{title}{after}")
        return shown


class _TableLayout:
    """A table whose columns take their content's width: its cells' lines, their widths and
    styles, each column's width and padding as rich gives them."""

    def __init__(self, block: Table):
        self.block = block
        count = len(block.right)
        # Every column but the last is padded by two on its right, none at the edges: the
        # table's padding (0, 2, 0, 0), or the grid's (0, 2) collapsed between columns.
        self.sides = [(0, 2)] * (count - 1) + [(0, 0)]
        self.divider = "" if block.grid else _box().head_vertical
        # Per column, a `_PlainColumn`, else (text, its width, style) of each cell, header first:
        # a cell of several lines (or of text that is not plain ASCII) as (lines, widths, style).
        self.columns: list[_PlainColumn | list[tuple]] = []
        self.widths = []
        for place, (left, right) in enumerate(self.sides):
            title = None
            if block.header is not None:
                title = block.header[place]
                if "\n" in title or _UNPLAIN.search(title):
                    raise _Unfit  # a header of several lines sits at the bottom of its row
            texts = [row[place][0] for row in block.rows]
            joined = "".join(texts)
            if joined.isascii() and joined.isprintable():  # every cell one line ("\n" is none)
                plainColumn = _PlainColumn(texts, [row[place][1] for row in block.rows], title)
                content = plainColumn.width()
                self.columns.append(plainColumn)
            else:
                column: list[tuple] = [] if title is None else [(title, cells(title), None)]
                for row in block.rows:
                    text, style = row[place]
                    if text.isascii() and text.isprintable():  # most cells
                        column.append((text, len(text), style))
                    else:
                        lines = _textLines(text)
                        column.append((lines, [cells(line) for line in lines], style))
                content = max((w if type(w) is int else max(w) for _, w, _ in column), default=0)
                self.columns.append(column)
            minimum = block.keyWidth if block.grid and place == 0 else 0
            full = max(content, minimum) + left + right
            if full <= 0:
                raise _Unfit
            self.widths.append(full)
        self.width = sum(self.widths) + len(self.divider) * (count - 1)
        if block.header is not None:
            box = _box()
            self.rule = box.head_row_cross.join(box.head_row_horizontal * w for w in self.widths)
