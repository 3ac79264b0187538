"""An answer drawn at a width: its blocks laid out directly, or by rich when they must wrap."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping

from velkor.helpers import boundSetting

from .. import drawing
from .layout import Layout
from .shapes import isScalar
from .values import compactText, scalarText

# The package holds the bound it reads (`velkor.cli.display.UNBOUNDED`), a setting of that name.
_SETTINGS = "velkor.cli.display"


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
        head = styled(f"error: {scalarText(result['error'])}", "bold red", color, width)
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
        if isScalar(result):
            text = scalarText(result)
            if width is None:
                return Drawn(text)
            block = drawing.Text(text)  # wrapped at the width
        else:
            block = layout.block(result)
            if width is not None:  # a table wider than the screen: blocks of its columns
                block = drawing.fitted(block, width)
        lines = drawing.directLines(block, lineWidth(width), color)
        if lines is not None:
            return Drawn(finished("\n".join(lines)), layout.rowsLeftOut, lastRows)
        if directOnly:
            return Drawn(None)
        text = drawing.richLines(block, lineWidth(width), color)
        return Drawn(finished(text), layout.rowsLeftOut, lastRows)
    except RecursionError:
        return Drawn(compactText(result))


def lineWidth(width: int | None) -> int:
    """The width lines are laid out at: the terminal's, else UNBOUNDED."""
    return width or boundSetting(_SETTINGS, "UNBOUNDED", least=1)


def finished(text: str) -> str:
    return "\n".join(line.rstrip() for line in text.rstrip("\n").split("\n"))


def styled(text: str, style: str, color: bool, width: int | None = None) -> str:
    """One text in one style, wrapped at `width`."""
    if not color and width is None:
        return text
    block = drawing.Text(text, style if color else None)
    lines = drawing.directLines(block, lineWidth(width), color)
    if lines is not None:
        return "\n".join(lines)
    return drawing.richLines(block, lineWidth(width), color).rstrip("\n")
