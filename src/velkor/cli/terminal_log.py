"""The terminal's log: one sink for the whole session.

Each record becomes a line stamped by the host's clock in US/Eastern (the broker's "now", not this
machine's), wrapped at the terminal's width without cutting or rewording it. While a command line
runs, what that command logs (in its own context, and in the tasks it starts) is also read by the
line's `CommandLog`: its last words for the line said after an empty answer, the error it logged
(a command that answers nothing and whose log says it failed has failed), and its tables, which
are held until the answer is known so that a table the answer also holds is shown only once. A
warning or error that is the command's last act is held until the next turn of the loop, so that
an answer that repeats it (a failed calculation) shows the message once on the screen.
"""

from __future__ import annotations

import asyncio
import contextvars
import os
import re
import sys
import textwrap
import threading
import traceback
from datetime import datetime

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


class CommandLog:
    """What one command line logged: its last words, the errors it logged, its tables (held with
    whatever it logs after the first of them, until the line's answer decides whether they are
    shown) and the orders it placed. Only what runs in the command's own context counts: the
    broker connection's events, such as a fill that arrives during the line, log in theirs."""

    def __init__(self):
        self.tables = 0
        self.last: str | None = None  # the last message, on one line
        self.lastIsError = False  # whether that message was logged at error level
        self.caught: str | None = None  # the last error logged with the exception it caught
        self.held: list[tuple[int | None, str]] = []  # (rows of the table or None, shown text)
        # A warning or error just logged, (message, shown text), held until the loop turns.
        self.recent: tuple[str, str | None] | None = None
        self.placed: dict[int, object] = {}  # order id -> trade, in the order first placed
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
            counted = _ROW_COUNT.search(message)
            self._rows = int(counted.group(1)) if counted else None
            self.last = " ".join(message.split())
            self.lastIsError = level.no >= ERROR_LEVEL
            if self.lastIsError and record["exception"] is not None:
                self.caught = self.last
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
            return self.last if self.lastIsError else self.caught

    def release(self, answered: set[int], repeated: str | None = None) -> list[str]:
        """Ends the line: the held lines to show, less the tables of a size the answer holds and a
        last warning whose text the answer repeats (`repeated`: the answer's error, shown once)."""
        with self._lock:
            self.finished = True
            shown = [text for rows, text in self.held if rows is None or rows not in answered]
            self.held.clear()
            recent, self.recent = self.recent, None
        if recent is not None and not (repeated and repeated in recent[0]):
            shown.insert(0, recent[1])
        return [text for text in shown if text is not None]

    def summary(self, line: str) -> str:
        """One line for a command that answered nothing: what it logged last, whole, else that
        it ran."""
        return f"done: {self.last if self.last else line}"

    def placedOrder(self, trade) -> None:
        with self._lock:
            if not self.finished:
                self.placed.setdefault(trade.order.orderId, trade)


class SessionLog:
    """The session's one loguru sink. With `stream` (a callable giving the stream of the moment,
    which the prompt may patch) it writes the lines; without, it only listens for the commands."""

    def __init__(self, stream=None, *, debug: bool = False, color: bool = False):
        self.stream = stream
        self.debug = debug
        self.color = color
        self.clock = None  # the host's clock (`clockNow`), once there is a host
        self.width = None  # a callable giving the terminal's width, or None when not a terminal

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

    def show(self, text: str) -> None:
        writeWhole(self.stream(), text)

    def stamp(self, record) -> str:
        clock = self.clock
        if clock is not None:
            try:
                return clock().strftime("%H:%M:%S")
            except Exception:  # a host half made or already closed: the record's own time
                pass
        from ..sessions import EASTERN

        when: datetime = record["time"]
        return when.astimezone(EASTERN).strftime("%H:%M:%S")

    def line(self, record) -> str:
        level = record["level"].name
        stamp = self.stamp(record)
        text = str(record["message"])
        if self.debug and record["exception"] is not None:
            kind, value, tb = record["exception"]
            text += "\n" + "".join(traceback.format_exception(kind, value, tb)).rstrip("\n")
        width = self.width() if self.width is not None else None
        if width:
            text = wrapped(text, width)
        if self.color:
            colour = _LEVEL_COLOURS.get(level, "")
            return f"{_GREEN}{stamp}{_RESET} | {colour}{level: <8}{_RESET} | {text}\n"
        return f"{stamp} | {level: <8} | {text}\n"


def writeWhole(stream, text: str) -> None:
    """Writes all of `text`. The loop runner at a terminal leaves the terminal's descriptors
    non-blocking, and a long text (a chain's strikes) written to one of those stops where the
    terminal's buffer fills: the write is made blocking for its duration."""
    try:
        fd = stream.fileno()
        blocking = os.get_blocking(fd)
    except (AttributeError, OSError, ValueError):  # no descriptor of its own (a proxy, a buffer)
        blocking = True
    if not blocking:
        os.set_blocking(fd, True)
    try:
        stream.write(text)
        stream.flush()
    finally:
        if not blocking:
            os.set_blocking(fd, False)


def wrapped(text: str, width: int) -> str:
    """`text` with each line longer than the terminal broken at spaces (or inside a word longer
    than a line): every word kept, in order. The first line's continuations start under the
    message; the lines after it (a table's, a dump's) keep the terminal's whole width."""
    first = max(width - PREFIX_WIDTH, 20)
    out = []
    for number, line in enumerate(text.split("\n")):
        room = first if number == 0 else max(width, 20)
        if len(line) <= room:
            out.append(line)
            continue
        pieces = textwrap.wrap(
            line,
            width=room,
            break_long_words=True,
            break_on_hyphens=False,
            replace_whitespace=False,
            expand_tabs=False,
        )
        indent = " " * PREFIX_WIDTH if number == 0 else ""
        out.append(pieces[0])
        out.extend(indent + piece for piece in pieces[1:])
    return "\n".join(out)


SINK: SessionLog | None = None


def sessionLog(stream=None, *, debug: bool = False, color: bool = False) -> SessionLog:
    """The session's sink, added to the logger once per process: a later call with a stream (the
    terminal's start) replaces a listening one, since a sink costs its set-up once, not per line."""
    global SINK
    from loguru import logger

    if SINK is not None and (stream is None or SINK.stream is not None and SINK.stream is stream):
        return SINK
    if SINK is not None:
        logger.remove(SINK.id)
    SINK = SessionLog(stream, debug=debug, color=color)
    SINK.id = logger.add(SINK, level="INFO", format="{message}", catch=True)
    return SINK


def stderr():
    return sys.stderr
