"""The terminal's log: one sink for the whole session, and the one writer of what it shows.

Each record becomes a line stamped by the host's clock in US/Eastern (the broker's "now", not this
machine's), wrapped at the terminal's width without cutting or rewording it. At a terminal a
record taller than the screen is folded to its first lines and a count of the rest (a first
`chain` logs thousands of strikes, which would wipe the scroll-back); piped, and with --debug,
every line is kept. While a command line runs, what that command logs (in its own context, and
in the tasks it starts) is also read by the line's `CommandLog`: its last words for the line said
after an empty answer, the error it logged (a command that answers nothing and whose log says it
failed has failed), and its tables, which are held until the answer is known so that a table the
answer also holds is shown only once. A warning or error that is the command's last act is held
until the next turn of the loop, so that an answer that repeats it (a failed calculation) shows
the message once on the screen.

Everything the terminal writes to its own streams (answers, log lines, its own lines) goes
through `OUTPUT`, in order, written by one thread: a pipe read slowly, or a terminal that takes
its time, holds that thread and never the event loop, which quotes, web clients and scheduled
tasks share. A line's text is made when it is written (wrapping and folding a large record cost
the thread, not the loop). The terminal waits (without holding the loop) for what a line wrote
before it reads the next one, so output stays in step with its lines and holds at most one
line's worth in memory. Log lines also come between lines (fills, scheduled tasks): while a
reader takes nothing and `MAX_UNWRITTEN` characters already wait, a log line is counted instead
of kept, and the count is said before the next one kept; an answer is always kept.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import io
import os
import queue
import re
import select
import sys
import textwrap
import threading
import traceback
import weakref
from datetime import datetime

from velkor.helpers import boundSetting

from .readings import unreachable

# The command whose log is being listened to, in the context the command runs in.
RUNNING: contextvars.ContextVar[CommandLog | None] = contextvars.ContextVar(
    "velkor_running_command", default=None
)

# The line a table's rows follow: "caption :: Row count: N".
_ROW_COUNT = re.compile(r"Row count: (\d+)\s*$")

_LEVEL_COLOURS = {
    "TRACE": "\x1b[2m",
    "DEBUG": "\x1b[34m",
    "INFO": "\x1b[1m",
    "SUCCESS": "\x1b[1;32m",
    "WARNING": "\x1b[1;33m",
    "ERROR": "\x1b[1;31m",
    "CRITICAL": "\x1b[1;7;31m",
}
_GREEN, _RESET = "\x1b[32m", "\x1b[0m"
# The prefix "HH:MM:SS | LEVEL    | " is this wide; wrapped lines start under the message.
PREFIX_WIDTH = 22
# loguru's severities of a warning and of an error.
WARNING_LEVEL, ERROR_LEVEL = 30, 40
# Characters of output waiting for a reader that does not take them, past which a log line is
# counted rather than kept (an answer is always kept).
MAX_UNWRITTEN = 16 << 20
# At a terminal, the screen lines a record of one line (an object's dump, such as the trade a
# change sent) may take; past them it shows its first lines and a count of the rest, as a record
# taller than the screen does.
FOLD_AFTER_LINES = 8


class CommandLog:
    """What one command line logged: its last words, the errors it logged, its tables (held with
    whatever it logs after the first of them, until the line's answer decides whether they are
    shown) and the orders it placed. Only what runs in the command's own context counts: the
    broker connection's events, such as a fill that arrives during the line, log in theirs."""

    def __init__(self):
        self.tables = 0
        self.lastMessage: str | None = None  # the last message, as logged
        self.lastIsError = False  # whether that message was logged at error level
        self.caught: str | None = None  # the last error logged with the exception it caught
        self.held: list[tuple[int | None, str]] = []  # (rows of the table or None, shown text)
        # A warning or error just logged, (message, shown text), held until the loop turns.
        self.recent: tuple[str, str | None] | None = None
        self.placed: dict[int, object] = {}  # order id -> trade, in the order first placed
        self.errors: list[str] = []  # the messages it logged at error level, in order
        self.outages: list[str] = []  # the outside services it said it could not reach
        self.outageMessages: list[str] = []  # ... in its own words, as logged
        self.heldOutages: list[tuple[str, str | None]] = []  # (message on one line, shown text)
        self.lastWords: str | None = None  # the last message that is not a table's row count
        self.finished = False
        self._rows: int | None = None  # rows of the table whose lines come next
        self._lock = threading.Lock()
        try:
            self._loop = asyncio.get_running_loop()
        except RuntimeError:  # made off the loop: nothing is held for a turn
            self._loop = None

    def note(self, record, shown: str | None, show=None) -> list[str]:
        """Reads one record of the command; answers the lines to show now, in order (the record's
        own, unless it is held). `show` shows a held warning once the loop turns."""
        level = record["level"]
        with self._lock:
            now = self._takeRecent()  # a warning followed by more words is shown before them
            if level.name == "FRAME":
                self.tables += 1
                self.held.append((self._rows, shown))
                return now
            message = str(record["message"])
            counted = _ROW_COUNT.search(message[-200:])  # a long text is no count line
            self._rows = int(counted.group(1)) if counted else None
            self.lastMessage = message
            if counted is None:
                self.lastWords = message
            outage = None
            if level.no >= WARNING_LEVEL:
                outage = unreachable(message)
                if outage is not None and outage not in self.outages:
                    self.outages.append(outage)
                    self.outageMessages.append(message)
            self.lastIsError = level.no >= ERROR_LEVEL
            if self.lastIsError:
                self.errors.append(" ".join(message.split()))
            if self.lastIsError and record["exception"] is not None:
                self.caught = message
            if outage is not None:
                # said under the answer in the terminal's words, so held to the line's end,
                # where the terminal drops it when those words are on the same screen
                self.heldOutages.append((" ".join(message.split()), shown))
                return now
            if self.held:
                self.held.append((None, shown))
                return now
            if level.no >= WARNING_LEVEL and self._loop is not None and show is not None:
                try:
                    self._loop.call_soon_threadsafe(self._turned, show)
                except RuntimeError:  # the loop has closed: nothing will answer it
                    return now + [shown]
                self.recent = (self.last, shown)
                return now
        return now + [shown]

    @property
    def last(self) -> str | None:
        """The last message, on one line."""
        return None if self.lastMessage is None else " ".join(self.lastMessage.split())

    def _takeRecent(self) -> list[str]:
        recent, self.recent = self.recent, None
        return [recent[1]] if recent is not None else []

    def _turned(self, show) -> None:
        """The loop turned after a warning: the command went on, so it is shown now."""
        with self._lock:
            lines = self._takeRecent()
        for text in lines:
            if text is not None:
                show(text)

    def failure(self) -> str | None:
        """The error this command's log tells of: its last words when they were an error, else the
        last error it logged with an exception it caught; None when its log tells of none. A line
        whose command answered nothing has failed with it (an error the command logged and then
        went past, such as a group it did not find and replaced, is not its failure)."""
        with self._lock:
            told = self.lastMessage if self.lastIsError else self.caught
        return None if told is None else " ".join(told.split())

    def release(self, answered: set[int], repeated=()) -> list[str]:
        """Ends the line: the held lines to show, less the tables of a size the answer holds, and
        a last warning, or a service said out of reach, whose text the terminal's lines repeat
        (`repeated`: the answer's error, the services' warnings; each shown once)."""
        with self._lock:
            self.finished = True
            shown = [text for rows, text in self.held if rows is None or rows not in answered]
            self.held.clear()
            recent, self.recent = self.recent, None
            outages, self.heldOutages = self.heldOutages, []
        said = [" ".join(text.split()) for text in repeated if text]
        if recent is not None and not any(
            _gist(text) and _gist(text) in _gist(recent[0]) for text in said
        ):
            shown.insert(0, recent[1])
        shown[:0] = [text for message, text in outages if message not in said]
        return [text for text in shown if text is not None]

    def summary(self, line: str, shown: bool = False) -> str:
        """One line for a command that answered nothing: what it logged last, whole (a table's
        row count is no word of its own), else that it ran. `shown`: its log is on the same
        screen, just above, so "done" alone (at the prompt)."""
        words = None if self.lastWords is None else " ".join(self.lastWords.split())
        if words and shown:
            return "done"
        if words:
            from .display.spelling import spokenLiterals

            words = spokenLiterals(words)
        return f"done: {words if words else line}"

    def placedOrder(self, trade) -> None:
        with self._lock:
            if not self.finished:
                self.placed.setdefault(trade.order.orderId, trade)


# What two texts of one message may differ by: an id in brackets ("Order [9] not found!" logged,
# "Order 9 not found" answered), the closing mark.
_DRESSING = re.compile(r"[\[\]{}]|[.!?\s]+$")


def _gist(text: str) -> str:
    """A message without its dressing, to tell the same words said twice."""
    return _DRESSING.sub("", text)


class SessionLog:
    """The session's one loguru sink. With `stream` (a callable giving the stream of the moment,
    which the prompt may patch) it writes the lines; without, it only listens for the commands."""

    def __init__(self, stream=None, *, debug: bool = False, color: bool = False):
        self.stream = stream
        self.debug = debug
        self.color = color
        self.clock = None  # the host's clock (`clockNow`), once there is a host
        self.width = None  # a callable giving the terminal's width, or None when not a terminal
        self.height = None  # a callable giving the terminal's height, or None: nothing folded

    def __call__(self, message) -> None:
        record = message.record
        shown = self.line(record) if self.stream is not None else None
        running = RUNNING.get()
        now = (
            running.note(record, shown, self.show if self.stream is not None else None)
            if running is not None and not running.finished
            else [shown]
        )
        for text in now:
            if text is not None:
                self.show(text)

    def show(self, line) -> None:
        OUTPUT.write(self.stream(), line, isLog=True)

    def stamp(self, record) -> str:
        from ..sessions import EASTERN

        # what is told after it happened (a fill made before this session) carries its own time
        at = record["extra"].get("at")
        if isinstance(at, datetime) and at.tzinfo is not None:
            return at.astimezone(EASTERN).strftime("%H:%M:%S")
        clock = self.clock
        if clock is not None:
            try:
                return clock().strftime("%H:%M:%S")
            except Exception:  # a host half made or already closed: the record's own time
                pass
        when: datetime = record["time"]
        return when.astimezone(EASTERN).strftime("%H:%M:%S")

    def line(self, record) -> LogLine:
        """The record's line, stamped now and made when it is written."""
        level = record["level"].name
        stamp = self.stamp(record)
        if self.color:
            colour = _LEVEL_COLOURS.get(level, "")
            prefix = f"{_GREEN}{stamp}{_RESET} | {colour}{level: <8}{_RESET} | "
        else:
            prefix = f"{stamp} | {level: <8} | "
        exception = record["exception"] if self.debug else None
        width = self.width() if self.width is not None else None
        height = self.height() if self.height is not None and width and not self.debug else None
        table = level == "FRAME"
        return LogLine(prefix, str(record["message"]), exception, width, height, table)


class LogLine:
    """A log line as it is written: the prefix, the message (with the traceback under --debug),
    wrapped at `width` and, at a terminal of `height` lines, folded to the screen. A `table`'s
    lines (a frame printed at the terminal's width, in blocks of its columns) are its own: they
    start on the line under the prefix and are never wrapped again, which would break its cells."""

    __slots__ = ("exception", "height", "message", "prefix", "table", "width")

    def __init__(self, prefix: str, message: str, exception, width, height, table: bool = False):
        self.prefix, self.message, self.exception = prefix, message, exception
        self.width, self.height = width, height
        self.table = table

    @property
    def quick(self) -> bool:
        """Whether the line costs little to make: anything but a record wrapped whole (at a
        terminal with --debug), whatever its size."""
        return self.height is not None or not self.width

    def __len__(self) -> int:
        """About the characters it will take (its message and prefix, before wrapping)."""
        return len(self.prefix) + len(self.message)

    def __str__(self) -> str:
        from .display.spelling import forScreen

        text = self.message
        if self.exception is not None:
            kind, value, tb = self.exception
            text += "\n" + "".join(traceback.format_exception(kind, value, tb)).rstrip("\n")
        text = forScreen(text)  # what a command logs of a typed line or outside data is shown
        if self.table:
            if not text.startswith("\n"):
                text = "\n" + text  # a table beside the prefix would be pushed past the width
            if self.height:
                text = folded(text, None, screenRoom(self.height))
        elif self.height:
            room = screenRoom(self.height)
            fold = max(boundSetting(__name__, "FOLD_AFTER_LINES"), 1)
            dump = _isDump(text, self.width, fold)
            if dump:  # an object's dump, folded sooner than formatted text
                room = min(room, fold)
            text = folded(text, self.width, room, partial=dump)
        elif self.width:
            text = wrapped(text, self.width)
        return f"{self.prefix}{text}\n"


def _isDump(text: str, width: int, fold: int) -> bool:
    """Whether a record is an object's dump: one line, or a line that alone would wrap past
    `fold` lines of the screen (a heading such as "Ticker:" over the object)."""
    return "\n" not in text or any(len(line) > fold * width for line in text.split("\n"))


def screenRoom(height: int) -> int:
    """The lines of a screen `height` lines tall that one answer or record may fill, leaving
    the prompt and the line before it in sight."""
    return max(height - 3, 5)


# Characters up to which what a fold hides is wrapped to count its lines exactly.
EXACT_COUNT_CHARS = 20_000


def folded(
    text: str,
    width: int | None,
    room: int,
    *,
    hanging: int = PREFIX_WIDTH,
    note=None,
    partial: bool = False,
) -> str:
    """`text` wrapped at `width` (as `wrapped`; None: its lines are the screen's) and, when it
    takes more than `room` lines of the screen, its first whole lines within them and a count of
    the rest (`note` of their count; a log record's by default: "… 4,740 more lines; --debug or
    piped output shows them"); a line longer than the screen alone is cut, and so, when
    `partial`, is the line that does not fit whole (a dump's, under its heading). The count is of
    the screen's lines it hides, and a text folds only when the count takes fewer lines than it
    hides: else it is shown whole. Only what is shown is wrapped: the rest is counted (a line
    past the screen's first lines by its length)."""
    shown: list[str] = []
    start, number = 0, 0
    limit = (room + 2) * width if width else None

    def screenLines(line: str, number: int) -> list[str]:
        return _wrapLine(line, width, hanging if number == 0 else 0, limit) if width else [line]

    while True:
        end = text.find("\n", start)
        pieces = screenLines(text[start:] if end < 0 else text[start:end], number)
        if len(shown) + len(pieces) > room + (1 if end < 0 else 0):
            break
        shown.extend(pieces)
        if end < 0:
            return "\n".join(shown)
        start, number = end + 1, number + 1
    cut = 0
    if not shown or partial:  # one line taller than the screen, or a dump's: its first part
        cut = room - len(shown)
        shown.extend(pieces[:cut])
        pieces = pieces[cut:]
    lines = text.count("\n", start) + 1  # the record's own, a line cut in its middle as one
    if note is not None:
        said = note(lines)
    else:
        line = text[start:] if end < 0 else text[start:end]
        across = max(width - (hanging if number == 0 else 0), 20) if width else None
        screen = _screenLinesLeft(text, end, line, pieces, width, across, limit)
        said = recordNote(lines, screen, cut > 0)
    hidden = _fewLinesLeft(text, end, pieces, said.count("\n") + 1, screenLines)
    return "\n".join([*shown, *hidden] if hidden is not None else [*shown, said])


def _screenLinesLeft(text, end: int, line: str, pieces: list[str], width, across, limit) -> int:
    """The screen lines a fold hides: `pieces`, what is left of `line` it stops in (wrapped only
    up to `limit` characters, `across` columns a piece; the rest counted by its length), and the
    lines after `end`, each counted by its length at `width` (None: a line each). What is left to
    count is wrapped as the screen would wrap it while it is under EXACT_COUNT_CHARS characters
    (a dump), else counted by its length (thousands of a table's lines)."""
    if not width:
        return len(pieces) + (0 if end < 0 else text.count("\n", end + 1) + 1)
    beyond = line[limit:] if limit is not None and len(line) > limit else ""
    after = [] if end < 0 else text[end + 1 :].split("\n")
    exact = len(beyond) + len(text) - max(end, 0) <= boundSetting(__name__, "EXACT_COUNT_CHARS")
    if exact:
        count = len(pieces) + (len(_wrapLine(beyond, across, 0)) if beyond else 0)
        return count + sum(len(_wrapLine(rest, width, 0)) for rest in after)
    count = len(pieces) + -(-len(beyond) // across)
    return count + sum(max(1, -(-len(rest) // width)) for rest in after)


def _fewLinesLeft(text: str, end: int, pieces: list[str], most: int, screenLines):
    """The screen lines a fold would hide (`pieces`, the rest of the line it stops in, and the
    lines after `end`) when they are at most `most`, the count's own lines; else None. Counts
    no further than that."""
    hidden = list(pieces)
    start = end
    while start >= 0 and len(hidden) <= most:
        end = text.find("\n", start + 1)
        hidden.extend(screenLines(text[start + 1 :] if end < 0 else text[start + 1 : end], 1))
        start = end
    return hidden if len(hidden) <= most else None


def recordNote(rest: int, screen: int | None = None, cut: bool = False) -> str:
    """What a log record folded at a terminal says after its first lines: the record's lines it
    hides (`rest`, the line it cuts in its middle, when `cut`, as its rest), and the screen's
    lines they would take (`screen`) where that is another count, so that a line cut in a dump
    never reads as one line spent to hide one."""
    shows = "--debug or piped output shows"
    if cut and rest == 1:
        return f"… {screen:,} more screen lines of this line; {shows} it"
    if cut:
        return (
            f"… the rest of this line and {rest - 1:,} more ({screen:,} screen lines); {shows} them"
        )
    count = f"{rest:,} more line{'' if rest == 1 else 's'}"
    if screen is not None and screen != rest:
        count += f" ({screen:,} screen lines)"
    return f"… {count}; {shows} {'it' if rest == 1 else 'them'}"


def _wrapLine(line: str, width: int, hanging: int, limit: int | None = None) -> list[str]:
    """One line on the screen, broken at spaces (or inside a word longer than a line): it starts
    `hanging` columns in (beside a log line's prefix), and so do its continuations. With
    `limit`, only its first `limit` characters are wrapped (enough for what a fold shows)."""
    room = max(width - hanging, 20)
    if len(line) <= room:
        return [line]
    if limit is not None and len(line) > limit:
        line = line[:limit]
    pieces = textwrap.wrap(
        line,
        width=room,
        break_long_words=True,
        break_on_hyphens=False,
        replace_whitespace=False,
        expand_tabs=False,
    )
    indent = " " * hanging
    return pieces[:1] + [indent + piece for piece in pieces[1:]]


def wrapped(text: str, width: int, *, hanging: int = PREFIX_WIDTH) -> str:
    """`text` with each line longer than the terminal broken at spaces (or inside a word longer
    than a line): every word kept, in order. The first line starts `hanging` columns in (beside
    a log line's prefix) and its continuations under it; the lines after it (a table's, a
    dump's) keep the terminal's whole width."""
    out = []
    for number, line in enumerate(text.split("\n")):
        out.extend(_wrapLine(line, width, hanging if number == 0 else 0))
    return "\n".join(out)


# A line's indent, a bullet's mark, and where a run of blanks sets one, its first column
# ("  word    what it does").
_COLUMN = re.compile(r"( *(?:[*-] )?(?:\S+ {2,})?)(\S.*)")


def wrappedUnder(text: str, width: int) -> str:
    """`text` with each line longer than the terminal broken as `wrapped` breaks it, its
    continuations under where its text begins: past its indent, and past its first column when
    a run of blanks sets one, so that a listing ("  cash        Display cash and ...") stays
    one at any width instead of running on from the screen's edge. A line broken so takes in the
    lines its text runs on in (a help's own breaks, made for a wider screen: `_runsOn`), their
    words wrapped with its own under the first of them, where each would leave a short piece
    between them; never in the lines of a help's usage and examples, one to a line."""
    out = []
    lines = text.split("\n")
    section = ""
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        if line and not line[0].isspace():
            section = line.strip().lower()
        found = _COLUMN.fullmatch(line)
        if found is None or len(found[1]) > width - 20:  # no room beside it: the whole width
            out.extend(_wrapLine(line, width, 0))
            continue
        head, rest = found.groups()
        if len(line) > width and section not in _ONE_TO_A_LINE:
            under = None
            while number < len(lines) and _runsOn(line, lines[number]):
                following = lines[number]
                if under is None:  # the first taken in: its text's column is kept
                    under = min(len(following) - len(following.lstrip()), width - 20)
                rest += " " + following.strip()
                number += 1
            if under is not None:
                out.extend(
                    textwrap.wrap(
                        rest,
                        width=width,
                        initial_indent=head,
                        subsequent_indent=" " * under,
                        break_long_words=True,
                        break_on_hyphens=False,
                    )
                )
                continue
        word = _FIRST_WORD.match(rest) if section in _ONE_TO_A_LINE else None
        if len(line) > width and word is not None and len(head) + len(word[0]) <= width - 20:
            out.extend(  # a usage's form that must break runs on under its first argument
                textwrap.wrap(
                    rest,
                    width=width,
                    initial_indent=head,
                    subsequent_indent=" " * (len(head) + len(word[0])),
                    break_long_words=True,
                    break_on_hyphens=False,
                    replace_whitespace=False,
                    expand_tabs=False,
                )
            )
            continue
        first, *after = _wrapLine(rest, width, len(head))
        out.append(head + first)
        out.extend(after)
    return "\n".join(out)


_FIRST_WORD = re.compile(r"\S+ ")


# A help's sections whose lines stand one to a line (commands, a usage's forms).
_ONE_TO_A_LINE = frozenset({"usage:", "examples:", "example:"})
# What starts an item of its own: a bullet, a comment; a key ("econ: ..."), a name and its
# meaning ("Name - ..."), a number ("2. ..."), and anywhere in it, a listing's column (a run of
# blanks).
_ITEM = re.compile(r"[*#-] ")
_OWN_ITEM = re.compile(r"^\S+:(\s|$)|^\S+ - |^\d+[.)] |\S {2,}\S")


def _runsOn(line: str, following: str) -> bool:
    """Whether `following` goes on with the text of `line`, broken for a wider screen: indented
    deeper, or as deep and going on with a sentence (no capital first); never an item of its
    own (a listing's entry, set apart by a run of blanks; a bullet, a number, a comment; "key:
    ...", "Name - ..."), and a heading or a comment runs on in nothing."""
    text, going = line.strip(), following.strip()
    if not going or not text or text.endswith(":") or text.startswith("#"):
        return False
    indent = len(line) - len(line.lstrip())
    deeper = len(following) - len(going)
    if deeper < indent or (deeper == indent and going[0].isupper()):
        return False
    return not (_ITEM.match(going) or _OWN_ITEM.search(going))


# ----- writing ------------------------------------------------------------------------------------


class Output:
    """What the terminal writes to its streams, in order, by one thread. A stream with a
    descriptor of its own (standard output and error, a file) is written by the thread, which
    waits out a full pipe or a slow terminal; any other stream (a buffer, the prompt's own stream
    while the prompt shows, which queues for itself) takes the text at once. A text may be
    anything whose `str` is the text: it is made by the thread.

    A descriptor that does not block (a terminal's, which the loop leaves so) takes what it can
    at once when nothing is queued before it, and the thread writes only the rest: the usual
    answer at a terminal goes out without a hand-over between threads."""

    def __init__(self):
        self.queue: queue.SimpleQueue = queue.SimpleQueue()
        self.lock = threading.Lock()
        self.done = threading.Condition(self.lock)
        self.pending = 0  # texts queued and not yet written
        self.unwritten = 0  # their characters
        self.leftOut = 0  # log lines counted instead of kept, not yet said
        self.waiters: list = []  # (loop, future) told when nothing is pending
        # Streams whose reader has gone; by stream, not by descriptor: the system gives a closed
        # stream's number to the next file opened.
        self.broken: weakref.WeakSet = weakref.WeakSet()
        self.thread: threading.Thread | None = None

    def write(self, stream, text, *, isLog: bool = False) -> None:
        """Writes `text` to `stream` in its turn. A log line (`isLog`) that would take the text
        waiting past MAX_UNWRITTEN is counted instead; the count goes before the next one kept."""
        if type(stream) is not io.TextIOWrapper:
            stream.write(str(text))
            stream.flush()
            return
        with self.lock:
            if isLog:
                if self.pending and self.unwritten + _size(text) > _maxUnwritten():
                    self.leftOut += 1
                    return
                if self.leftOut:
                    text = _AfterNote(leftOutNote(self.leftOut), text)
                    self.leftOut = 0
            if self.pending == 0:
                text = self._now(stream, text)
                if text is None:
                    return
            size = _size(text)
            self.pending += 1
            self.unwritten += size
            if self.thread is None:
                self.thread = threading.Thread(
                    target=self._run, name="terminal-output", daemon=True
                )
                self.thread.start()
        self.queue.put((stream, text, size))

    def failed(self, stream) -> bool:
        """Whether what is written to `stream` goes nowhere (its reader has gone)."""
        return stream in self.broken

    async def drained(self) -> None:
        """Returns once everything written so far has been written, without holding the loop."""
        with self.lock:
            if self.pending == 0:
                return
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            self.waiters.append((loop, future))
        await future

    def flush(self) -> None:
        """Waits (holding the caller) until everything written so far has been written: at the
        end of the program."""
        with self.done:
            self.done.wait_for(lambda: self.pending == 0)

    def _run(self) -> None:
        while True:
            stream, text, size = self.queue.get()
            try:
                text = text if type(text) is bytes else str(text)
            except Exception as error:  # a text that failed to be made: said in its place
                text = f"(this output could not be made: {error!r})\n"
            try:
                self._write(stream, text)
            except Exception:  # a stream closed meanwhile: nowhere to say it
                pass
            with self.lock:
                self.pending -= 1
                self.unwritten -= size
                if self.pending:
                    continue
                waiters, self.waiters = self.waiters, []
                self.done.notify_all()
            for loop, future in waiters:
                try:
                    loop.call_soon_threadsafe(_finish, future)
                except RuntimeError:  # its loop has closed
                    pass

    def _now(self, stream, text):
        """Writes what a descriptor that does not block takes of `text` now; what is left to
        write (None: nothing). A text that costs to make (a record wrapped whole) is left whole
        to the thread, and so is any text for a descriptor that blocks."""
        try:
            fd = stream.fileno()
            if not getattr(text, "quick", True) or os.get_blocking(fd):
                return text
        except (OSError, ValueError):  # closed: the thread finds it so
            return text
        if stream in self.broken:
            return None
        data = _encoded(stream, str(text))
        try:
            stream.flush()  # what was printed to it directly comes first
            written = os.write(fd, data)
        except BlockingIOError:
            return data
        except OSError:  # the reader has gone
            self.broken.add(stream)
            return None
        return data[written:] or None

    def _write(self, stream, text: str | bytes) -> None:
        try:
            fd = stream.fileno()
        except (OSError, ValueError):  # closed
            return
        if stream in self.broken:
            return
        data = memoryview(text if type(text) is bytes else _encoded(stream, text))
        flushed = False
        try:
            while not flushed or data:
                # A descriptor the loop left non-blocking may be full: wait until it takes more.
                try:
                    if not flushed:
                        stream.flush()  # what was printed to it directly comes first
                        flushed = True
                    else:
                        data = data[os.write(fd, data) :]
                except BlockingIOError:
                    select.select([], [fd], [])
        except OSError:  # the reader has gone (a closed pipe): the rest goes nowhere
            self.broken.add(stream)


def _maxUnwritten() -> int:
    return boundSetting(__name__, "MAX_UNWRITTEN")


def _size(text) -> int:
    """About the characters `text` will take (0 for a text made only when written)."""
    try:
        return len(text)
    except TypeError:
        return 0


def leftOutNote(count: int) -> str:
    """The line said for log lines a reader did not take in time, before the next one kept."""
    lines = "1 log line" if count == 1 else f"{count:,} log lines"
    where = "velkor.cli.terminal_log.MAX_UNWRITTEN"
    return f"… {lines} not shown: the output was not read (past {where})\n"


class _AfterNote:
    """A log line with the note of those left out before it, made when it is written."""

    __slots__ = ("note", "text")

    def __init__(self, note: str, text):
        self.note, self.text = note, text

    @property
    def quick(self) -> bool:
        return getattr(self.text, "quick", True)

    def __len__(self) -> int:
        return len(self.note) + _size(self.text)

    def __str__(self) -> str:
        return self.note + str(self.text)


def _encoded(stream, text: str) -> bytes:
    return text.encode(stream.encoding or "utf-8", "backslashreplace")


def _finish(future) -> None:
    if not future.done():
        future.set_result(None)


OUTPUT = Output()


def say(stream, text: str) -> None:
    """A line of the terminal's own on `stream` (standard error: its start, the web clients'
    address), wrapped at the terminal's width when it is one."""
    from .display.spelling import forScreen
    from .display.streams import terminalWidth

    width = terminalWidth(stream)
    text = forScreen(text)
    OUTPUT.write(stream, f"{wrapped(text, width, hanging=0) if width else text}\n")


SINK: SessionLog | None = None


def sessionLog(stream=None, *, debug: bool = False, color: bool = False) -> SessionLog:
    """The session's sink, added to the logger once per process: a later call with a stream (the
    terminal's start) replaces a listening one, since a sink costs its set-up once, not per line."""
    global SINK
    from loguru import logger

    if SINK is not None and (stream is None or SINK.stream is not None and SINK.stream is stream):
        return SINK
    if SINK is not None:
        # Gone already when the logger was reset meanwhile (`logger.remove()` drops every sink).
        with contextlib.suppress(ValueError):
            logger.remove(SINK.id)
    SINK = SessionLog(stream, debug=debug, color=color)
    SINK.id = logger.add(SINK, level="INFO", format="{message}", catch=True)
    return SINK


def stderr():
    return sys.stderr
