"""The terminal's state, declared in one place for every area (`TerminalCore`), and its one way
to write a line of its own (`say`)."""

from __future__ import annotations

import asyncio
import sys

from .. import VUZADevovidEdi, startup, terminal_log
from ..device import StartStop
from ..reconnection import Reconnection
from ..terminal_log import RUNNING


def _orderPlaced(trade) -> None:
    """An order placed (or placed again, changed) in a command line's context is the line's."""
    running = RUNNING.get()
    if running is not None:
        running.placedOrder(trade)


class TerminalCore:
    """What every area of the terminal reads and sets: its host, how it runs (at a terminal or
    piped, --raw, --echo, --debug), the lines that failed, and what the prompt, Ctrl-C and the
    start behind the prompt leave for the others."""

    def __init__(
        self,
        host: VUZADevovidEdi,
        *,
        debug: bool = False,
        out=None,
        interactive: bool = False,
        echo: bool = False,
        raw: bool = False,
    ):
        self.host = host
        self.debug = debug
        self.raw = raw  # answers in their exact Python form, for scripts
        self.echo = echo  # piped: each line is printed before its answer, as a transcript
        self.out = out
        self.interactive = interactive  # at a terminal: the prompt, and Ctrl-C cancels a command
        self.leaving = False
        self.failures = 0  # lines that failed
        self.reconnection: Reconnection | None = None  # keeps the broker connection
        self.loading: asyncio.Task | None = None  # the command set, loaded while the prompt waits
        self.starting: asyncio.Task | None = None  # the start-up, going on behind the prompt
        self.startUp: startup.StartUp | None = None  # what the start has made so far
        self.startFailed = False
        self.session = None  # the prompt, at a terminal
        self.quotesWaited: set[int] = set()  # quotes the quote table waited for once
        self.lineTask: asyncio.Task | None = None  # at a terminal, the line Ctrl-C cancels
        # The prompt has handed over a line whose task is not made yet (it lets go of the keys
        # first: Ctrl-C is a signal again meanwhile), and a Ctrl-C that came in that while.
        self.lineTaken = False
        self.interrupted = False
        self.pasted: list[str] = []  # at a terminal, the lines of a paste still to run
        self.startStop: StartStop | None = None  # Ctrl-C's before the prompt first shows
        self.lineRows = None  # the quote table's rows as the running line began
        self.lineCut = False  # the running line was cut short by Ctrl-C
        self.lineMade = None  # what the host held as the running line began (`LineMark`)
        self.failedInPart = False  # the running line failed in parts only: what it made stays
        terminal_log.sessionLog()  # the commands' log is read through the session's one sink
        terminal_log.SINK.clock = host.clockNow  # log lines are stamped by the host's clock
        for event in ("newOrderEvent", "orderModifyEvent"):
            emitter = getattr(host.ib, event, None)
            if emitter is not None:
                emitter += _orderPlaced

    def say(self, text: str) -> None:
        # One write with its newline: a log line from a worker thread can land between print's
        # two writes and run into this one.
        terminal_log.OUTPUT.write(self.out or sys.stdout, f"{text}\n")
