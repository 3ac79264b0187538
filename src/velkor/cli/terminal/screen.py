"""Fitting answers to the screen: an answer drawn for the room the prompt leaves it (a table's rows
past it not drawn, or drawn in blocks of its columns), folded with a note of what was left out,
and the list of the rows a line added. Piped, and with --raw, answers are whole."""

from __future__ import annotations

import asyncio
import re
import sys

from velkor.helpers import boundSetting

from .. import terminal_log
from ..display import spelling, streams, words
from ..display.drawn import Drawn, draw
from .core import TerminalCore

# At the prompt, the rows a line added are listed up to this many, then counted: a line that adds
# hundreds (`positions` of a large account) would push its own answer off the screen.
ADDED_ROWS_SHOWN = 10
# At the prompt, a table wider than the screen is shown in blocks of its columns, every block
# from the rows that fit; when not one row of each fits, the answer takes up to this many
# screens: whole, else each block from its first row (past them, what fits of its first blocks).
WIDE_TABLE_SCREENS = 3

# The colour codes of a drawn answer (at a terminal that shows colours).
COLOURS = re.compile(r"\x1b\[[0-9;]*m")


def errorLines(shown: str, error) -> tuple[str, str]:
    """A drawn answer that opens with its error, split after the error's lines (it may be wrapped
    over several): (those lines, the rest)."""
    lines = shown.split("\n")
    wanted = len(" ".join(f"error: {error}".split()))
    taken = count = 0
    while count < len(lines) and taken < wanted:
        taken += len(COLOURS.sub("", lines[count]).strip()) + 1
        count += 1
    return "\n".join(lines[:count]), "\n".join(lines[count:])


def answerNote(rest: int, rows: int = 0, earlier: bool = False) -> str:
    """What an answer folded at the prompt says after what fits the screen: the lines drawn
    past it, and the rows of its tables not drawn (its first rows, when `earlier`)."""
    parts = [f"{rest:,} more {'line' if rest == 1 else 'lines'}"] if rest else []
    if rows:
        parts.append(f"{rows:,} {'earlier' if earlier else 'more'} rows")
    return f"… {' and '.join(parts)} of this answer (piped, or with --raw, it is shown whole)"


def foldedAnswer(text: str, width: int | None, room: int, note, screenWidth: int | None) -> str:
    """`text` folded to `room` lines as `terminal_log.folded` folds it (wrapped at `width`;
    None: its lines are the screen's), its `note` wrapped at the screen's width: a note of more
    than one line takes the last lines of the answer, not more of the screen."""

    def wrappedNote(rest: int) -> str:
        said = note(rest)
        return terminal_log.wrapped(said, screenWidth, hanging=0) if screenWidth else said

    shown = terminal_log.folded(text, width, room, hanging=0, note=wrappedNote)
    over = shown.count("\n") - room  # past the room and the note's one line
    if over > 0 and room - over >= 1:
        shown = terminal_log.folded(text, width, room - over, hanging=0, note=wrappedNote)
    return shown


class Screen(TerminalCore):
    """How the terminal shows what it has to show at the width and height of its screen."""

    def tell(self, text: str) -> None:
        """A line of the terminal's own (what a command that answered nothing said last, a
        failure): objects named without their address, wrapped at the width and, at the prompt,
        folded to the screen."""
        stream = self.out or sys.stdout
        width = streams.terminalWidth(stream)
        text = spelling.forScreen(text)
        height = streams.terminalHeight(stream) if self.interactive and width else None
        if height:
            room = terminal_log.screenRoom(height)
            text = foldedAnswer(text, width, room, answerNote, width)
        elif width:
            text = terminal_log.wrapped(text, width, hanging=0)
        self.say(text)

    def readable(self, result, rowLabels=None) -> str:
        return self.draw(result, rowLabels).text

    async def readableOffLoop(self, result) -> str:
        """`readable`, drawn in a worker thread when the answer is large (thousands of values),
        as `drawn` draws one, so the loop keeps its turns."""
        if not words.isLarge(result):
            return self.readable(result)
        return await asyncio.to_thread(self.readable, result)

    def draw(
        self,
        result,
        rowLabels=None,
        rowLimit: int | None = None,
        *,
        directOnly: bool = False,
        lastRows: bool = False,
        keyColumns: tuple[str, ...] = (),
        summaryCell: tuple[str, str] | None = None,
    ) -> Drawn:
        stream = self.out or sys.stdout
        return draw(
            result,
            width=streams.terminalWidth(stream),
            color=streams.colorWanted(stream),
            rowLabels=rowLabels,
            directOnly=directOnly,
            rowLimit=rowLimit,
            lastRows=lastRows,
            keyColumns=keyColumns,
            summaryCell=summaryCell,
            contractName=self.host.contractName,
        )

    async def drawn(self, result, word: str, labels) -> str:
        """The answer as it is shown: drawn on the loop when that is quick (laid out directly,
        a small answer), else in a worker thread (rich's layout, or thousands of values), so
        the loop keeps its turns; at the prompt, what fits the screen (a table's rows past it
        are not drawn; `word`'s table in `words.NEWEST_LAST` shows its last rows)."""
        room = within = self.screenRoom()
        if room is not None:  # the rows the line added are listed under the answer
            room = within = max(room - self.addedRowsLines(), 5)
        width = streams.terminalWidth(self.out or sys.stdout)
        lastRows = word in words.NEWEST_LAST
        keys = words.KEY_COLUMNS.get(word, ()), words.SUMMARY_CELLS.get(word)
        if room is not None and width:  # the rows' room, less the note's lines
            note = terminal_log.wrapped(answerNote(0, 10**6, lastRows), width, hanging=0)
            within = max(1, room - note.count("\n"))
        if not words.isLarge(result):
            shown = self.drawnWithin(result, labels, within, lastRows, keys, directOnly=True)
            if shown.text is not None:
                return self.fitted(shown, room)
        return await asyncio.to_thread(
            lambda: self.fitted(self.drawnWithin(result, labels, within, lastRows, keys), room)
        )

    def drawnWithin(
        self,
        result,
        labels,
        room: int | None,
        lastRows: bool,
        keys: tuple[tuple[str, ...], tuple[str, str] | None] = ((), None),
        directOnly: bool = False,
    ) -> Drawn:
        """The answer drawn for `room` lines of the screen (None: whole). An answer taller
        than that whose tables can be drawn from fewer rows is drawn from as many as let the
        whole of it fit: a table shown in blocks of its columns keeps every block (the totals
        and the figures at its right among them), and the rows that follow a table are not
        cut; a table that shows its last rows keeps those the fold would cut. `keys`: the
        command's columns that name a row and the cell that names its summary rows
        (`words.KEY_COLUMNS`, `words.SUMMARY_CELLS`)."""

        def drawing(limit: int | None) -> Drawn:
            return self.draw(
                result,
                labels,
                limit,
                directOnly=directOnly,
                lastRows=lastRows,
                keyColumns=keys[0],
                summaryCell=keys[1],
            )

        shown = drawing(room)
        if room is None or shown.text is None or shown.text.count("\n") < room:
            return shown
        if max(words.tableSizes(result), default=0) <= 1:  # no rows to leave out
            return shown
        best, low, high = None, 1, room - 1
        while low <= high:  # the most rows whose drawing fits: lines grow with rows
            limit = (low + high) // 2
            tried = drawing(limit)
            if tried.text is None:
                return tried
            if tried.text.count("\n") < room:
                best, low = tried, limit + 1
            else:
                high = limit - 1
        if best is not None:
            return best
        # Not one row fits: within a few screens (the first lines go to the scroll-back), the
        # answer as drawn for the screen (a table turned on its side, whose rows are fields), or
        # each block of its columns from its first row and its summary rows, rather than lose
        # the blocks at its right, where the totals and the P&L are.
        screens = boundSetting(__name__, "WIDE_TABLE_SCREENS", least=1)
        for tried in (shown, drawing(1)):
            if tried.text is None or tried.text.count("\n") < screens * room:
                tried.overScreen = True
                return tried
        return shown

    def screenRoom(self) -> int | None:
        """At the prompt, the lines of the screen an answer may fill; None when it is whole."""
        height = streams.terminalHeight(self.out or sys.stdout) if self.interactive else None
        return terminal_log.screenRoom(height) if height else None

    def fitted(self, shown: Drawn, room: int | None) -> str:
        """At the prompt, an answer taller than the screen shows what fits and counts the rest
        (piped, and with --raw, it is whole)."""
        if room is None:
            return shown.text
        rows, earlier = shown.rowsLeftOut, shown.lastRows
        width = streams.terminalWidth(self.out or sys.stdout)
        if shown.overScreen and not rows:
            return shown.text
        if rows and (shown.overScreen or shown.text.count("\n") < room):  # but for rows left out
            note = answerNote(0, rows, earlier)
            return (
                f"{shown.text}\n{terminal_log.wrapped(note, width, hanging=0) if width else note}"
            )
        return foldedAnswer(
            shown.text, None, room, lambda rest: answerNote(rest, rows, earlier), width
        )

    def addedRowsLines(self) -> int:
        """The lines the list of the rows the running line has added so far takes under its
        answer (the answer's room at the prompt leaves them)."""
        mark = self.lineRows
        if mark is None or self.raw:
            return 0
        table = self.host.quoteState
        new = mark.entered(table)
        if not new:
            return 0
        first = len(table) - len(new)
        listed = [
            f":{first + n} {self.host.quoteLabel(key, table[key])}" for n, key in enumerate(new)
        ]
        return self.readable({"rows added by this line": self.rowsListed(listed)}).count("\n") + 1

    def rowsListed(self, added: list[str]) -> list[str]:
        """The rows a line added as they are listed (":N label"): at the prompt, the first
        ADDED_ROWS_SHOWN less one and a count of the rest (which run on, to the last)."""
        shown = boundSetting(__name__, "ADDED_ROWS_SHOWN", least=2)
        if not self.interactive or len(added) <= shown:
            return added
        first, last = added[shown - 1].split()[0], added[-1].split()[0]
        rest = len(added) - shown + 1
        return [
            *added[: shown - 1],
            f"… and {rest:,} more, {first} to {last} (an empty line shows the quote table)",
        ]
