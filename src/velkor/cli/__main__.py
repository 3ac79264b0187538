"""The terminal: a prompt loop over the host and its broker session.

    python -m velkor.cli [--seed N] [--clock ISO-TIME] [--tick SECONDS] [--data-dir DIR]
    python -m velkor.cli --ibkr HOST:PORT [--client-id N]

Each line is a command word and its argument text. Lines come from the prompt on a
terminal and from standard input otherwise (`printf 'quote SPY\\n' | scripts/terminal`).
Results go to standard output, log lines to standard error. Answers are shown as a person
reads them (tables, aligned key/value lines); `--raw` shows their exact Python form instead, for
scripts. An empty line shows the quote table, "?" (or "help") lists the command words and
"? WORD" shows a command's help; "quit" or "exit" (or the end of the input, Ctrl-D) leaves. At
the prompt Ctrl-C drops the line being typed; during a command it cancels that command, and the
line is said cut short even when the command catches it. A line fails by an error answer, a
raised error, Ctrl-C, or an answer of nothing whose command logged an error (`CommandLog`).
Piped, the exit status is 1 when any line failed, 130 when Ctrl-C ended the run.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import os
import re
import signal
import sys
import tempfile
import threading

from halvix import mirrolet
from loguru import logger
from velkor.helpers import boundSetting, secondsSetting

from . import (
    CommandSetMissing,
    VUZADevovidEdi,
    dataDirectory,
    display,
    readings,
    startup,
    terminal_log,
)
from .host import line_marks
from .host.cancels import heldRefusal
from .reconnection import Reconnection
from .terminal_log import RUNNING, CommandLog
from .. import START_INTERRUPTED
from ..sessions import clockArgument, portArgument, tickArgument

QUIT_WORDS = {"quit", "exit"}
HELP_WORDS = {"?", "help"}
# The words whose lines need no broker: they read the command set and the terminal's own files,
# never the broker client, the quote table, the account or the broker's clock. A line of one runs
# as soon as the command set has loaded, without waiting for the start's connect and restore;
# every other line (an alias's name and `expand` among them: they become other words) waits for
# the start. Not here: `math` (its forms read the account and the quotes), `set` (its values are
# dated by the broker's clock), `say` (spoken by a background task, logged on the broker's clock),
# `clear` (the quote table and the account's P&L).
NO_BROKER_WORDS = frozenset({"alias", *HELP_WORDS})
# Before a line runs, what the gateway has already sent (the fills, P&L and Greeks that follow an
# order) is read first: a few loop turns (SETTLE_TURNS, 5), then, only while a request this client
# sent may still be unanswered (after a line that placed, changed or cancelled an order, asked for
# quotes or connected again), one clock request to a gateway over the wire, which the gateway
# answers after everything sent before it, waited for at most SETTLE_WAIT seconds (0.25). A line
# after lines that sent nothing (`alias`, `math`) makes no round trip at all.
SETTLE_TURNS = 5
SETTLE_WAIT = 0.25
# The quote table of an empty line waits, at most this many seconds, for the first data of quotes
# that have none yet (once per quote): piped, the line right after `add` comes at once, while at
# the prompt a person takes longer than the quotes to come.
FIRST_QUOTES_WAIT = 2.0
# At the prompt, the rows a line added are listed up to this many, then counted: a line that adds
# hundreds (`positions` of a large account) would push its own answer off the screen.
ADDED_ROWS_SHOWN = 10
# At the prompt, a table wider than the screen is shown in blocks of its columns, every block
# from the rows that fit; when not one row of each fits, the answer takes up to this many
# screens: whole, else each block from its first row (past them, what fits of its first blocks).
WIDE_TABLE_SCREENS = 3
# Characters of one line typed at the prompt or read from a pipe, its word included: past them
# the rest of the line is dropped as it arrives, never held, and the line is refused once, so that
# no paste or pipe without a newline can take the terminal's memory. (A command's argument text
# has a bound of its own, velkor.cmds.dispatch.MAX_ARGUMENT_LENGTH.)
MAX_LINE_LENGTH = 101_000
# Characters read at a time of a piped line past that bound, while it is dropped.
DROP_PIECE = 64 * 1024


def lineTooLong(most: int, typed: bool) -> str:
    said = f"Command line too long: more than {most} characters (MAX_LINE_LENGTH); "
    if typed:
        return (
            said + "the rest of it is dropped and the line will not run (Enter or Ctrl-C ends it)"
        )
    return said + "the rest of it was dropped and the line not run"


def readBoundedLine(stream, most: int) -> tuple[str, bool]:
    """The next line of `stream` ("" at its end) and whether it was past `most` characters:
    then only its first `most` are answered, the rest read a piece at a time and dropped."""
    line = stream.readline(most + 1)
    if len(line) <= most or line.endswith("\n"):
        return line, False
    piece = boundSetting(__name__, "DROP_PIECE", least=1)
    while (rest := stream.readline(piece)) and not rest.endswith("\n"):
        pass
    return line[:most], True


def _noData(entry) -> bool:
    ticker = entry.ticker
    return all(value != value for value in (ticker.bid, ticker.ask, ticker.last, ticker.close))


async def quotesCome(host, waited: set) -> None:
    """What the gateway has sent is read (`settle`), then the quotes that have no data yet wait
    for their first, together at most FIRST_QUOTES_WAIT seconds; a quote waited for once (one
    that never gets any) is not waited for again. `waited` keeps them."""
    await settle(host)
    wait = secondsSetting(__name__, "FIRST_QUOTES_WAIT")
    loop = asyncio.get_running_loop()
    ends = loop.time() + wait
    while True:
        awaited = [e for e in host.quoteState.values() if id(e) not in waited and _noData(e)]
        if not awaited or loop.time() >= ends:
            break
        await asyncio.sleep(0.02)
    waited.clear()  # the quotes now in the table: one taken out is forgotten with its id
    waited.update(id(entry) for entry in host.quoteState.values())


async def settle(host) -> None:
    turns = boundSetting(__name__, "SETTLE_TURNS")
    wait = secondsSetting(__name__, "SETTLE_WAIT")
    for _ in range(turns):
        await asyncio.sleep(0)
    clock = host.gatewayClock
    if wait > 0 and host.connected and getattr(clock, "pending", False):
        await clock.sync(wait)


def parseArgs(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="velkor", description="The Velkor trading terminal.")
    parser.add_argument(
        "--ibkr",
        metavar="HOST:PORT",
        help="connect to a broker gateway instead of the simulated broker",
    )
    parser.add_argument("--client-id", type=int, default=1, help="broker client id (default 1)")
    parser.add_argument(
        "--seed", type=int, default=7, help="seed of the simulated market (default 7)"
    )
    parser.add_argument(
        "--clock",
        type=clockArgument,
        help="start time of the simulated market (ISO form; US/Eastern unless zoned)",
    )
    parser.add_argument(
        "--tick",
        type=tickArgument,
        default=None,
        help="seconds between simulated market steps (default 1 at a terminal, 0 = still, when piped)",
    )
    parser.add_argument(
        "--data-dir",
        help="data directory (default $VELKOR_DATA_DIR or ~/.velkor): the key-value cache, the "
        "instrument and bar caches and the bar tables go there; the alias file "
        "(~/.velkor/aliases.json) and the formula files (~/.velkor/formulas) stay in the home "
        "directory, and strike lists (strikes-SYMBOL.txt) go to the working directory",
    )
    parser.add_argument(
        "--debug",
        action="store_true",
        help="show the kind of error and the traceback of failing commands",
    )
    parser.add_argument(
        "--raw",
        action="store_true",
        help="show answers in their exact Python form (for scripts) instead of as tables",
    )
    parser.add_argument(
        "--echo",
        action="store_true",
        help="print each line read, after the prompt, before its answer (a transcript of piped input)",
    )
    parser.add_argument(
        "--gateway-port",
        type=portArgument,
        metavar="PORT",
        help="serve the live state to web clients at ws://HOST:PORT/ws (0: any free port)",
    )
    parser.add_argument(
        "--gateway-host",
        default="127.0.0.1",
        metavar="HOST",
        help="address of the web clients' endpoint (default 127.0.0.1)",
    )
    args = parser.parse_args(argv)
    if args.ibkr:
        host, _, port = args.ibkr.rpartition(":")
        if not host or not port.isdigit() or not 1 <= int(port) <= 65535:
            parser.error(
                "--ibkr takes HOST:PORT (a port from 1 to 65535), for example 127.0.0.1:4001"
            )
        args.gateway = (host, int(port))
    return args


LOG_LINE = "<green>{time:HH:mm:ss}</green> | <level>{level: <8}</level> | {message}\n"


def logFormat(debug: bool):
    """The terminal's log line; tracebacks only with --debug: a typo must not answer with the
    interpreter's internals."""
    return (lambda record: LOG_LINE + "{exception}") if debug else (lambda record: LOG_LINE)


class LibraryLog(logging.Handler):
    """The outside libraries' own log records (the market-data and filings clients) in the
    terminal's log, in its form and named by their library, instead of bare lines on standard
    error."""

    def emit(self, record: logging.LogRecord) -> None:
        try:
            level = logger.level(record.levelname).name
        except ValueError:
            level = record.levelno
        library = record.name.partition(".")[0]
        logger.opt(depth=6).log(level, "[{}] {}", library, record.getMessage())


class RequestWarnings(logging.Filter):
    """The broker client logs what a gateway warns of a request (321: refused as invalid, such
    as a bar size no history has; 10167: delayed data in place of live) as information, which
    the terminal's log leaves out: a refusal then read as "no data". Those records go through
    as warnings; the client's other information (each order status, position and fill it reads,
    and the data farms' connection notices, 2100 to 2199) stays out, and so do its error line
    for the refusal of a cancel the host follows, which the host says in its own words
    (`heldRefusal`), and its dump of a trade it ends on an error (the error's line says why)."""

    _WARNING = re.compile(r"^Warning (\d+), reqId -?\d+:")
    _ERROR = re.compile(r"^Error \d+, reqId (\d+):")
    _ENDED = "Canceled order: "

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno >= logging.WARNING:
            message = str(record.msg)
            # the whole trade dumped as the client ends an order on an error: the error's own
            # line, just before, says why (and the command that sent it says so in its words)
            if message.startswith(self._ENDED):
                return False
            # the refusal of a cancel the host follows: the host says it in its own words
            refused = self._ERROR.match(message)
            return refused is None or not heldRefusal(int(refused[1]))
        found = self._WARNING.match(str(record.msg))
        if found is None or 2100 <= int(found[1]) < 2200:
            return False
        record.levelno, record.levelname = logging.WARNING, "WARNING"
        return True


REQUEST_WARNINGS = RequestWarnings()


def setupLogging(debug: bool = False) -> None:
    """Log lines on standard error through the session's one sink (stamped by the host's clock,
    wrapped at the terminal's width), with the table level FRAME registered (by the command
    library's `setupLogger`)."""
    logger.remove()
    sink = terminal_log.sessionLog(
        terminal_log.stderr,  # the stream of the moment: the prompt may patch it
        debug=debug,
        color=display.colorWanted(sys.stderr),
    )
    if isatty(sys.stderr):
        sink.width = lambda: display.terminalWidth(sys.__stderr__)
        sink.height = lambda: display.terminalHeight(sys.__stderr__)
    routeLibraryLogs()
    from halvix.frame import setupLogger

    setupLogger()


def routeLibraryLogs() -> None:
    """The outside libraries' log records go to the session's log (`LibraryLog`), the broker
    client's warnings of requests among them, never as bare lines on standard error (a host in
    another program, such as a bench, gets the same)."""
    logging.basicConfig(handlers=[LibraryLog()], level=logging.WARNING, force=True)
    wrapper = logging.getLogger("ib_async.wrapper")
    wrapper.setLevel(logging.INFO)  # its warnings of requests come at this level
    if REQUEST_WARNINGS not in wrapper.filters:
        wrapper.addFilter(REQUEST_WARNINGS)


def render(result) -> str:
    """A command's result in its exact Python form (what --raw shows)."""
    return display.raw(result)


def loadWhatCommandsNeed(host: VUZADevovidEdi, raw: bool = False) -> None:
    """The command set, the host's cache and the result printer (`raw`: the one --raw shows
    answers with): what the first command would otherwise load (each property makes its object
    on first use). A cache that cannot be opened is said now, once, naming its file."""
    startup.mark("import")
    with contextlib.suppress(ImportError):  # said by the first command (CommandSetMissing)
        import velkor.cmds.ralvonet  # noqa: F401
    startup.mark("imported")
    host.dispatch  # noqa: B018
    host.cache  # noqa: B018
    display.warmUp(raw)


# The colour codes of a drawn answer (at a terminal that shows colours).
_COLOURS = re.compile(r"\x1b\[[0-9;]*m")


def errorLines(shown: str, error) -> tuple[str, str]:
    """A drawn answer that opens with its error, split after the error's lines (it may be wrapped
    over several): (those lines, the rest)."""
    lines = shown.split("\n")
    wanted = len(" ".join(f"error: {error}".split()))
    taken = count = 0
    while count < len(lines) and taken < wanted:
        taken += len(_COLOURS.sub("", lines[count]).strip()) + 1
        count += 1
    return "\n".join(lines[:count]), "\n".join(lines[count:])


def failed(result) -> bool:
    """Whether a command's answer reports a failure (an "error" entry)."""
    return isinstance(result, dict) and "error" in result


# What an error the interpreter itself worded means to the person who typed the line. An error
# of the first kind in a command is a fault of that command, never of the input.
INTERNAL_ERRORS = (AttributeError, AssertionError, IndexError, NameError, SystemError, TypeError)
PLAIN_REASONS = {
    OverflowError: "a number is too large",
    RecursionError: "the input nests too deeply",
    MemoryError: "the input is too large to hold in memory",
}


# The refusal of a setting's value by the runtime's reader, a TypeError for a value of another
# kind: worded by the system, and the setting is at fault, not the command.
_SETTING_REFUSAL = re.compile(r"setting [\w.]+ must be ")


def plainReason(error: BaseException) -> str:
    """Why a command failed, in words for the person at the terminal: the command's own message,
    never the interpreter's wording of an internal fault."""
    if isinstance(error, INTERNAL_ERRORS) and not _SETTING_REFUSAL.match(str(error)):
        return "an internal error of the command (--debug shows where)"
    for kind, reason in PLAIN_REASONS.items():
        if isinstance(error, kind):
            return reason
    if (
        isinstance(error, KeyError)
        and len(error.args) == 1
        and type(error).__str__ is KeyError.__str__
    ):
        return f"no entry {error.args[0]!r}"  # a key (a KeyError with a message says it itself)
    message = " ".join(str(error).split())
    return message or "no reason given (--debug shows the details)"


def emptyAnswer(result) -> bool:
    """An answer that says nothing of its own: none, an empty map or list, or a bare yes."""
    return result is None or result is True or (isinstance(result, (dict, list)) and not result)


def answeredNothing(result) -> bool:
    """No answer at all: none, an empty map or list, or a bare no (a command that gave up)."""
    return result is None or result is False or (isinstance(result, (dict, list)) and not result)


def cutShort() -> bool:
    """Whether the line's task was asked to stop (Ctrl-C) while its command ran."""
    task = asyncio.current_task()
    return task is not None and task.cancelling() > 0


def isatty(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def echoedControls(stream) -> bool:
    """Whether the terminal `stream` writes to echoes a control key as it is typed ("^C"):
    two columns that the next line written would start after, and so run past the edge."""
    try:
        import termios

        flags = termios.tcgetattr(stream.fileno())[3]
    except (ImportError, AttributeError, ValueError, OSError):  # no terminal: nothing echoed
        return False
    return bool(flags & termios.ECHO and flags & termios.ECHOCTL)


def checkDataDirectory(path: str) -> str | None:
    """Why the data directory cannot hold the terminal's files, or None when it can."""
    try:
        os.makedirs(path, exist_ok=True)
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as error:
        return error.strerror or str(error)
    return None


def _orderPlaced(trade) -> None:
    """An order placed (or placed again, changed) in a command line's context is the line's."""
    running = RUNNING.get()
    if running is not None:
        running.placedOrder(trade)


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


class Terminal:
    """Reads lines, runs them through the host, prints the results."""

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

    def tell(self, text: str) -> None:
        """A line of the terminal's own (what a command that answered nothing said last, a
        failure): objects named without their address, wrapped at the width and, at the prompt,
        folded to the screen."""
        stream = self.out or sys.stdout
        width = display.terminalWidth(stream)
        text = display.forScreen(text)
        height = display.terminalHeight(stream) if self.interactive and width else None
        if height:
            room = terminal_log.screenRoom(height)
            text = foldedAnswer(text, width, room, answerNote, width)
        elif width:
            text = terminal_log.wrapped(text, width, hanging=0)
        self.say(text)

    def fail(self, text: str) -> None:
        self.failures += 1
        self.tell(text)

    async def runLine(self, line: str) -> None:
        line = line.strip()
        if not line or line.startswith("#"):
            if not line:
                await quotesCome(self.host, self.quotesWaited)
                width = display.terminalWidth(self.out or sys.stdout)
                self.say(display.visible(self.host.quoteTable(width) or "(no quotes)"))
            return
        word, _, text = line.partition(" ")
        if word in QUIT_WORDS:
            self.leaving = True
            return
        if word in HELP_WORDS:
            self.showHelp(text.strip())
            return
        rows = self.lineRows = self.host.rowMark()
        made, failures, self.lineCut, ended = self.host.lineMark(), self.failures, False, False
        making = line_marks.MAKING.set(made)
        try:
            await self.runCommand(line, word, text)
            ended = True
        finally:
            line_marks.MAKING.reset(making)
            self.lineRows = None
            # A line that failed leaves nothing it made (the row its symbol was looked up with,
            # a predicate, a group), unless its command keeps what it made on the way (the
            # answer lists the rows then); one cut short keeps what it had entered.
            if ended and self.failures > failures and not self.lineCut:
                with contextlib.suppress(CommandSetMissing):  # no command set: nothing made
                    if not readings.keepsWhatItMade(self._commandClass(word)):
                        self.host.takeBack(made)
            # Rows the line added are numbered however it ended and whatever is shown: a ":N"
            # typed next names the same row with --raw as without; and they are said however it
            # ended (Ctrl-C too: the rows entered before it stay in the table).
            added = self.host.placeNewRows(rows)
            if added and not self.raw:  # new rows take the next numbers: those before keep theirs
                self.say(self.readable({"rows added by this line": self.rowsListed(added)}))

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

    async def runCommand(self, line: str, word: str, text: str) -> None:
        """Runs a command line and shows what it answered and logged."""
        said = CommandLog()
        running = RUNNING.set(said)
        try:
            await self.awaitReconnection()
            await settle(self.host)
            result = await self.host.runop(word, text.strip())
            if cutShort():  # the command caught Ctrl-C and answered: the line still ends here
                raise asyncio.CancelledError
        except (CommandSetMissing, ConnectionError) as error:
            # The command set is not built / a command that needs the gateway, without one.
            self.showHeld(said, None)
            self.fail(f"error: {error}")
            if isinstance(error, ConnectionError) and self.reconnection is not None:
                notice = self.reconnection.notice()
                if notice:
                    self.tell(notice)
            return
        except KeyboardInterrupt:
            # Ctrl-C read as a key by a question the command asked (`qask`): the line ends there,
            # as a cancelled one does; never past the line's task, where it would stop the loop.
            self.showHeld(said, None)
            self.cutShort(line)
            return
        except BaseException as error:
            self.showHeld(said, None)
            if not isinstance(error, Exception):  # Ctrl-C, the terminal stopping: not an answer
                raise
            self.fail(self.failure(word, error, text))
            return
        finally:
            RUNNING.reset(running)
        if result is None and not self._known(word):
            self.showHeld(said, None)
            self.fail(f"error: unknown command '{word}'")
            return
        reading = readings.read(self._commandClass(word), text.strip(), result, said)
        logged = said.failure() if answeredNothing(result) else None
        if failed(result) or logged is not None or reading.failure is not None:
            self.failures += 1
        if logged is not None:  # nothing answered, and the command's log says it failed
            self.showHeld(said, None)
            self.tell(f"error: {logged}")
            if self.raw:
                return
        elif self.raw:
            self.showHeld(said, None)
            if result is not None:
                self.say(display.raw(result))
            return
        elif emptyAnswer(result) or (not reading.drawn and not failed(result)):
            self.showHeld(said, None)
            if reading.failure is not None:
                self.tell(f"error: {reading.failure}")
            elif reading.summary is not None:
                self.tell(f"done: {reading.summary}")
            elif not reading.drawn:  # the log above shows the answer (on stderr when piped)
                self.tell("done" if self.logOnScreen else f"done: {line}")
            else:
                self.tell(said.summary(line, shown=self.logOnScreen))
        else:
            try:
                labels = display.rowLabels(word, result)
                shown = await self.drawn(result, word, labels)
            except Exception as error:
                # an answer that cannot be drawn (a display bound's setting refused): the line
                # fails, never the terminal
                self.showHeld(said, None)
                if not failed(result) and reading.failure is None:  # else counted above
                    self.failures += 1
                self.tell(self.failure(word, error))
                return
            self.showHeld(said, result)
            notes, reading.notes = reading.notes, []
            if reading.failure is not None:
                self.tell(f"error: {reading.failure}")
            elif notes and failed(result) and _COLOURS.sub("", shown).startswith("error"):
                # the service out of reach said right under the error it caused
                first, shown = errorLines(shown, result["error"])
                self.say(first)
            else:
                reading.notes = notes
                notes = []
            for note in notes:
                self.tell(note)
            if shown:
                self.say(shown)
        for note in reading.notes:
            self.tell(note)
        shownAlready = set() if emptyAnswer(result) else display.answeredOrderIds(result)
        trades = [t for i, t in said.placed.items() if i not in shownAlready]
        if trades:
            placed = display.placedOrders(self.host, trades)
            self.say(self.readable({"orders placed by this line": placed}))

    def showHeld(self, said: CommandLog, result) -> None:
        """The log lines the command held back, less a table its answer draws (one view of a
        table, never two) and, at a terminal, a last warning whose text the answer's error, or
        the terminal's own line of a service out of reach, repeats (the message once on the
        screen; piped, the log and the answers are two streams)."""
        failedAnswer = result is not None and failed(result)
        answered = display.tableSizes(result) if result is not None and not failedAnswer else set()
        error = result.get("error") if failedAnswer else None
        repeated = []
        if self.interactive:
            repeated = [
                *said.outageMessages,
                *([error] if isinstance(error, str) and error else []),
            ]
        lines = said.release(answered, repeated)
        sink = terminal_log.SINK
        if lines and sink is not None and sink.stream is not None:
            for text in lines:
                sink.show(text)

    async def drawn(self, result, word: str, labels) -> str:
        """The answer as it is shown: drawn on the loop when that is quick (laid out directly,
        a small answer), else in a worker thread (rich's layout, or thousands of values), so
        the loop keeps its turns; at the prompt, what fits the screen (a table's rows past it
        are not drawn; `word`'s table in `display.NEWEST_LAST` shows its last rows)."""
        room = within = self.screenRoom()
        if room is not None:  # the rows the line added are listed under the answer
            room = within = max(room - self.addedRowsLines(), 5)
        width = display.terminalWidth(self.out or sys.stdout)
        lastRows = word in display.NEWEST_LAST
        keys = display.KEY_COLUMNS.get(word, ()), display.SUMMARY_CELLS.get(word)
        if room is not None and width:  # the rows' room, less the note's lines
            note = terminal_log.wrapped(answerNote(0, 10**6, lastRows), width, hanging=0)
            within = max(1, room - note.count("\n"))
        if not display.isLarge(result):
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
    ) -> display.Drawn:
        """The answer drawn for `room` lines of the screen (None: whole). An answer taller
        than that whose tables can be drawn from fewer rows is drawn from as many as let the
        whole of it fit: a table shown in blocks of its columns keeps every block (the totals
        and the figures at its right among them), and the rows that follow a table are not
        cut; a table that shows its last rows keeps those the fold would cut. `keys`: the
        command's columns that name a row and the cell that names its summary rows
        (`display.KEY_COLUMNS`, `display.SUMMARY_CELLS`)."""

        def drawing(limit: int | None) -> display.Drawn:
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
        if max(display.tableSizes(result), default=0) <= 1:  # no rows to leave out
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
        height = display.terminalHeight(self.out or sys.stdout) if self.interactive else None
        return terminal_log.screenRoom(height) if height else None

    def fitted(self, shown: display.Drawn, room: int | None) -> str:
        """At the prompt, an answer taller than the screen shows what fits and counts the rest
        (piped, and with --raw, it is whole)."""
        if room is None:
            return shown.text
        rows, earlier = shown.rowsLeftOut, shown.lastRows
        width = display.terminalWidth(self.out or sys.stdout)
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

    def failure(self, word: str, error: Exception, text: str = "") -> str:
        """The line for a command that raised: its message, and under --debug its kind and
        traceback (in the log). A fault of the command's own, where the line names a row the
        quote table lacks, is said as that typo, its likely cause (the fault's words are none)."""
        missing = self.host.missingRows(text) if isinstance(error, INTERNAL_ERRORS) else []
        if self.debug:
            logger.opt(exception=error).error("[{}] failed", word)
            reason = f"{type(error).__name__}: {error}"
        elif missing:
            rows = len(self.host.quotesPositional)
            held = f"rows :0 to :{rows - 1}" if rows > 1 else ("row :0" if rows else "no rows")
            reason = f"no row {', '.join(missing)} in the quote table (it has {held})"
        else:
            reason = plainReason(error)
        notes = "".join(
            f"\n{note}" for note in getattr(error, "__notes__", ()) if isinstance(note, str)
        )
        return f"error: {word} failed: {reason}{notes}"

    def readable(self, result, rowLabels=None) -> str:
        return self.draw(result, rowLabels).text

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
    ) -> display.Drawn:
        stream = self.out or sys.stdout
        return display.draw(
            result,
            width=display.terminalWidth(stream),
            color=display.colorWanted(stream),
            rowLabels=rowLabels,
            directOnly=directOnly,
            rowLimit=rowLimit,
            lastRows=lastRows,
            keyColumns=keyColumns,
            summaryCell=summaryCell,
            contractName=self.host.contractName,
        )

    async def awaitReconnection(self) -> None:
        """A line typed while an attempt to connect again is under way waits for that attempt
        (bounded; never for the gateway to come back): a command that needs the broker then
        runs, or is refused at once."""
        if self.reconnection is not None:
            await self.reconnection.awaitAttempt()

    async def runCancellable(self, line: str) -> None:
        """Runs a line as its own task, which Ctrl-C cancels (`interrupt`), its wait for the
        start-up included: the terminal says so and goes on with the next line, and the start
        goes on."""
        command = self.lineTask = asyncio.get_running_loop().create_task(self._afterStart(line))
        self.lineTaken = False
        if self.interrupted:  # Ctrl-C came as the line was handed over: it is this line's
            self.interrupted = False
            command.cancel()
        try:
            await command
        except asyncio.CancelledError:
            if asyncio.current_task().cancelling():  # the terminal itself is being stopped
                raise
            self.cutShort(line)
            if self.pasted:  # Ctrl-C stops the paste, whose lines may be orders
                left, self.pasted = self.pasted, []
                some = "1 line" if len(left) == 1 else f"{len(left)} lines"
                self.tell(f"Not run, the {some} pasted after it: {'; '.join(left)}")
        finally:
            self.lineTask = None

    async def _afterStart(self, line: str) -> None:
        await self.afterStart(line, self.runLine, shielded=True)

    async def runPiped(self, line: str) -> None:
        if self.echo:
            self.say(display.visible(f"velkor> {line.rstrip()}"))
        try:
            await self.runLine(line)
        except asyncio.CancelledError:  # Ctrl-C: the piped run ends with this line
            self.cutShort(line)
            raise

    def interrupt(self) -> None:
        """Ctrl-C at a terminal, outside the prompt (which reads it as a key): it cancels the line
        in progress, or the one the prompt has just handed over, and nothing else; the terminal
        keeps running."""
        stream = self.out or sys.stdout
        if echoedControls(stream):  # the line discipline wrote "^C" where the cursor was
            terminal_log.OUTPUT.write(stream, "\n")  # what follows starts a line of its own
        if self.lineTask is not None and not self.lineTask.done():
            self.lineTask.cancel()
        elif self.lineTaken or self.pasted:  # for the line on its way, which stops a paste too
            self.interrupted = True

    def handleInterrupts(self) -> bool:
        """At a terminal, Ctrl-C is the terminal's for the whole session (`interrupt`), from
        when its prompt first shows while the start has it (`startStop`); false when the loop
        cannot take the signal (off the main thread): it stays as it was."""
        if self.startStop is not None and self.startStop.taking:
            return True  # taken at the prompt (`_promptShows`)
        return self._takeInterrupts()

    def _takeInterrupts(self) -> bool:
        try:
            asyncio.get_running_loop().add_signal_handler(signal.SIGINT, self.interrupt)
        except (RuntimeError, ValueError):
            return False
        return True

    def _promptShows(self) -> None:
        stopping = self.startStop
        if stopping is not None and stopping.taking:
            if stopping.asked:  # Ctrl-C came first: no prompt for a start that stops
                raise asyncio.CancelledError
            stopping.handOver()
            self._takeInterrupts()

    def cutShort(self, line: str) -> None:
        """Says that Ctrl-C ended the line before its command answered; it counts as failed."""
        self.lineCut = True
        self.fail(f"Cancelled by Ctrl-C: {line.strip()}")

    def showHelp(self, word: str) -> None:
        """ "?" lists every command word by category; "? WORD" shows that command's help."""
        try:
            library = self.host.dispatch.d
        except CommandSetMissing as error:
            self.fail(f"error: {error}")
            return
        text = library.help(word) if word else library.help()
        if text is None:
            self.fail(f"error: unknown command '{word}'")
            return
        width = display.terminalWidth(self.out or sys.stdout)
        self.say(terminal_log.wrappedUnder(text, width) if width else text)

    @property
    def logOnScreen(self) -> bool:
        """Whether the log shows on the screen the answers show on (at the prompt, its lines just
        above the answer)."""
        return self.interactive and isatty(sys.stderr) and isatty(self.out or sys.stdout)

    def _commandClass(self, word: str) -> str | None:
        """The name of the class of the command `word` runs (None for an alias or no command)."""
        library = getattr(self.host.dispatch, "d", None)
        ops = getattr(library, "totalOps", None)
        found = ops.get(word) if isinstance(ops, dict) else None
        return getattr(found, "__name__", None)

    def _known(self, word: str) -> bool:
        """Whether a word names a command or an alias (a None result of those is a plain answer)."""
        library = getattr(self.host.dispatch, "d", None)
        if library is not None and (word in library.fullOps or word in library.totalOps):
            return True
        from velkor.cmds.utilities.alias import is_alias

        return bool(is_alias(word))

    async def lines(self):
        """Lines from the prompt at a terminal, else from standard input until its end."""
        if self.interactive:
            from prompt_toolkit import PromptSession
            from prompt_toolkit.patch_stdout import patch_stdout

            from .keyboard import LineBound, readsAsPastes

            session = self.session = PromptSession(
                bottom_toolbar=self.toolbarText, refresh_interval=1.0
            )
            readsAsPastes(session.input)
            bound = LineBound(
                session.app,
                session.default_buffer,
                lambda: boundSetting(__name__, "MAX_LINE_LENGTH", least=1),
                lambda most: self.fail(lineTooLong(most, typed=True)),
            )
            accept = session.default_buffer.accept_handler

            def taken(buffer) -> bool:
                self.lineTaken = True
                return accept(buffer)

            session.default_buffer.accept_handler = taken
            while not self.leaving:
                self.lineTaken = self.interrupted = False  # a Ctrl-C before it is for no line
                bound.reset()
                try:
                    with patch_stdout(raw=True):  # log lines print above the prompt
                        # the prompt reads Ctrl-C as a key; the signal stays the terminal's
                        line = await session.prompt_async(
                            "velkor> ",
                            style=self.toolbarStyle(),
                            handle_sigint=False,
                            pre_run=self._promptShows,
                        )
                except KeyboardInterrupt:  # Ctrl-C drops the line being typed, as shells do
                    continue
                except EOFError:  # Ctrl-D leaves
                    return
                if bound.overflowed:  # refused as it went past the bound, said then
                    continue
                # A paste of several lines comes as one text holding its line breaks: each line
                # runs as the line it is, in order, shown with the prompt before its answer.
                self.pasted = line.removesuffix("\n").split("\n")
                paste = len(self.pasted) > 1
                while self.pasted and not self.leaving:
                    line = self.pasted.pop(0)
                    if paste:
                        self.say(display.visible(f"velkor> {line}"))
                    yield line
        else:
            while not self.leaving:
                most = boundSetting(__name__, "MAX_LINE_LENGTH", least=1)
                line, cut = await asyncio.to_thread(readBoundedLine, sys.stdin, most)
                if cut:
                    self.fail(lineTooLong(most, typed=False))
                    continue
                if not line:
                    return
                yield line

    def toolbarText(self) -> str:
        """The host's toolbar line at the prompt's width."""
        from prompt_toolkit.application import get_app

        return self.host.toolbarText(get_app().output.get_size().columns)

    def toolbarStyle(self):
        """The toolbar's look as the host last set it (a named look such as "dark", or a style
        text such as "bg:#222222 #ffffff"); None for the prompt's own."""
        from prompt_toolkit.styles import Style

        from .host.session import toolbarRule

        try:
            rule = toolbarRule(self.host.toolbarStyle)
        except ValueError:  # set before the host checked styles: the prompt's own look
            return None
        return Style.from_dict({"bottom-toolbar": rule}) if rule else None

    def loadCommandsMeanwhile(self) -> None:
        """Loads the command set in a worker thread while the prompt waits for the first line,
        so that the first command answers as fast as the next. A load that fails is left to
        the first command, which reports it."""
        self.loading = asyncio.get_running_loop().create_task(
            asyncio.to_thread(loadWhatCommandsNeed, self.host, self.raw)
        )

    async def commandsLoaded(self) -> None:
        loading, self.loading = self.loading, None
        if loading is not None:
            with contextlib.suppress(Exception):
                await loading

    def needsNoBroker(self, line: str) -> bool:
        """Whether a line's word is one of NO_BROKER_WORDS (an empty line shows the quotes)."""
        word = line.strip().partition(" ")[0]
        return word in NO_BROKER_WORDS

    def early(self) -> bool:
        """Whether the start is still going on behind the prompt."""
        return self.starting is not None and not self.starting.done()

    async def afterStart(self, line: str, run, shielded: bool = False) -> bool:
        """Runs `line` (`run(line)`) once what it needs of the start is there: the command set
        for a line that needs no broker (`needsNoBroker`), the whole start for any other; false
        (said once) when the start failed, or is known to fail by then: then no line runs. A line
        that runs before the start has ended holds the start's quotes back until it has
        (`StartUp.lines`), from when it is typed: the line typed first runs first."""
        start = self.startUp
        if start is not None and self.early() and self.needsNoBroker(line):
            async with start.lines:
                loaded = asyncio.ensure_future(start.loaded.wait())
                try:  # (a wait that is cancelled, by Ctrl-C, leaves the start going)
                    await asyncio.wait({loaded, self.starting}, return_when=asyncio.FIRST_COMPLETED)
                finally:
                    loaded.cancel()
                if self.early() and start.loaded.is_set() and not start.failing():
                    await run(line)
                    return True
        if not await self.started(shielded):
            return False
        await self.commandsLoaded()
        await run(line)
        return True

    async def started(self, shielded: bool = False) -> bool:
        """Waits for the start-up behind the prompt; false (said once) when it failed. A wait
        that is `shielded` may be cancelled (Ctrl-C on the line that waits) without the start."""
        if self.starting is None:
            return not self.startFailed
        try:
            await (asyncio.shield(self.starting) if shielded else self.starting)
        except startup.StartFailed as error:
            said = str(error)
        except Exception as error:  # a fault of the start itself: said in words, never a traceback
            logger.opt(exception=error).debug("The start failed")
            said = f"The terminal could not start: {plainReason(error)}"
        else:
            return True
        self.starting = None
        self.startFailed = self.leaving = True
        if said:
            terminal_log.say(sys.stderr, said)
        return False

    def _startEnded(self, task: asyncio.Task) -> None:
        """At the prompt, a start that failed ends the prompt that waits for a line."""
        if task.cancelled() or task.exception() is None:
            return
        app = getattr(self.session, "app", None)
        if app is not None and app.is_running:
            app.exit(exception=EOFError())

    async def run(self) -> None:
        handling = self.interactive and self.handleInterrupts()
        try:
            await self._run()
        finally:
            if handling:
                asyncio.get_running_loop().remove_signal_handler(signal.SIGINT)

    async def _run(self) -> None:
        if self.starting is None:
            self.loadCommandsMeanwhile()
        elif self.interactive:
            self.starting.add_done_callback(self._startEnded)
        answered = False
        async for line in self.lines():
            if self.interactive:
                await self.runCancellable(line)
                if self.starting is not None and self.starting.done():
                    await self.started()  # one that failed while a line ran is said now
                if self.startFailed:
                    break
            elif not await self.afterStart(line, self.runPiped):
                break
            # What the line wrote is written before the next is read (or the prompt shows):
            # awaited, so a slow reader holds this line and never the loop.
            await terminal_log.OUTPUT.drained()
            if not answered:
                answered = True
                startup.mark("answered")
            if terminal_log.OUTPUT.failed(self.out or sys.stdout):
                self.leaving = True  # its reader has gone: nothing more can be shown
                self.failures += 1
            if self.leaving:
                break
        if self.starting is not None and (self.starting.done() or not self.interactive):
            # A start that failed while nothing was typed is said too; piped, the input may end
            # before the start does (its lines needed no broker): its end is waited for, so that
            # a start that fails is said and ends the run with its status.
            await self.started()


async def followClock(host: VUZADevovidEdi) -> None:
    """Reads a gateway's own clock every FOLLOW_INTERVAL seconds, in the background, so that
    lines and the tasks scheduled by it see it move without waiting for a reading; a gateway on
    wall time needs no reading."""
    from .host import gateway_clock

    while True:
        await asyncio.sleep(secondsSetting(gateway_clock.__name__, "FOLLOW_INTERVAL"))
        if host.gatewayClock is not None and host.gatewayClock.simulated is not None:
            await host.syncClock()


def keepConnected(host: VUZADevovidEdi, terminal: Terminal) -> None:
    """After a dropped connection the host connects again (`Reconnection`), unless it is
    exiting, when the terminal leaves."""
    reconnection = terminal.reconnection = Reconnection(host, lambda: terminal.leaving)

    def dropped():
        if terminal.leaving:
            return
        if host.exiting:
            terminal.say("Disconnected from the broker; leaving.")
            terminal.leaving = True
        else:
            reconnection.dropped()

    host.ib.disconnectedEvent += dropped


async def startGateway(host: VUZADevovidEdi, args: argparse.Namespace):
    """The web clients' endpoint that --gateway-port asks for; None when it cannot listen."""
    from .gateway import GatewayEndpoint

    endpoint = GatewayEndpoint(host)
    try:
        address, port = await endpoint.start(args.gateway_host, args.gateway_port)
    except OSError as error:
        terminal_log.say(
            sys.stderr,
            f"The gateway cannot listen on {args.gateway_host}:{args.gateway_port}: {error}",
        )
        return None
    terminal_log.say(sys.stderr, f"Gateway for web clients at ws://{address}:{port}/ws")
    from .streaming import feedStreamer

    # The host's events reach the clients through the endpoint's streamer.
    endpoint.feed = feedStreamer(host, endpoint.streamer)
    return endpoint


async def main(args: argparse.Namespace) -> int:
    stopping = StartStop()
    try:
        return await start(args, stopping)
    except asyncio.CancelledError:
        if not stopping.asked:
            raise
        # After the "^C" the line discipline echoed, on a line of its own.
        after = "\n" if echoedControls(sys.stderr) else ""
        terminal_log.OUTPUT.write(sys.stderr, f"{after}{START_INTERRUPTED}\n")
        return 130
    finally:
        stopping.handOver()


class StartStop:
    """At a terminal, Ctrl-C before the prompt has taken the keyboard cancels the start (the task
    that makes it), which then ends in order (its gateway's process stopped) and says so in one
    line (`main`), until the prompt shows and the terminal takes Ctrl-C over (`handOver`). The
    signal is taken as it comes, not at the loop's next turn: one that came before the prompt
    showed is for the start, however long the prompt took to show. Piped, the loop's runner
    cancels the start the same way."""

    def __init__(self):
        self.asked = False
        self.taking = sys.stdin.isatty() and threading.current_thread() is threading.main_thread()
        if self.taking:
            self.starting = asyncio.current_task()
            self.loop = asyncio.get_running_loop()
            signal.signal(signal.SIGINT, self._signalled)

    def _signalled(self, signum, frame) -> None:
        self.asked = True
        self.loop.call_soon_threadsafe(self.starting.cancel)

    def handOver(self) -> None:
        """Ctrl-C is no longer the start's (the terminal's own handler replaces it, if any)."""
        if self.taking:
            self.taking = False
            if signal.getsignal(signal.SIGINT) == self._signalled:
                signal.signal(signal.SIGINT, signal.default_int_handler)


async def start(args: argparse.Namespace, stopping: StartStop | None = None) -> int:
    setupLogging(args.debug)
    dataDir = args.data_dir or str(dataDirectory())
    unusable = checkDataDirectory(dataDir)
    if unusable:
        terminal_log.say(
            sys.stderr,
            f"The data directory {dataDir} cannot be written ({unusable}); "
            "set VELKOR_DATA_DIR or --data-dir to a writable directory.",
        )
        return 1
    os.environ["VELKOR_DATA_DIR"] = dataDir  # the instrument database and bar tables read it
    interactive = sys.stdin.isatty()
    if args.tick is None:  # the simulated market's steps: a moving market at a terminal only
        args.tick = 1.0 if interactive else 0.0
    started = startup.StartUp()
    try:
        # What takes longest first: the simulated gateway builds its market in its own process
        # beside all that follows, the prompt's making and the command set's load included.
        started.holdCollector()
        await startup.startSimulated(args, started)
        return await serve(args, dataDir, interactive, started, stopping)
    finally:
        await started.stop()
        await terminal_log.OUTPUT.drained()  # the last lines, before the program ends


async def serve(
    args: argparse.Namespace, dataDir: str, interactive: bool, started, stopping=None
) -> int:
    """The terminal, its simulated gateway's process started (`started`, which `main` stops);
    Ctrl-C before its prompt shows stops the start (`stopping`)."""
    host = VUZADevovidEdi.overTheWire(args.client_id, dataDir=dataDir)
    # Scheduled tasks read and wait by the gateway's clock.
    mirrolet.CLOCK, mirrolet.SLEEP = host.scheduleNow, host.scheduleSleep
    terminal = Terminal(
        host, debug=args.debug, interactive=interactive, echo=args.echo, raw=args.raw
    )
    endpoint = None

    async def begin():
        nonlocal endpoint
        await startup.startUp(
            host, args, lambda made: loadWhatCommandsNeed(made, raw=args.raw), started
        )
        keepConnected(host, terminal)
        started.tasks.append(asyncio.create_task(followClock(host)))
        if args.gateway_port is not None:
            endpoint = await startGateway(host, args)
            if endpoint is None:
                raise startup.StartFailed("")  # said by startGateway

    # The prompt shows at once; the start goes on behind it and the first line waits for what it
    # needs of it (`Terminal.ready`).
    terminal.startUp = started
    terminal.startStop = stopping
    terminal.starting = asyncio.create_task(begin())
    try:
        await terminal.run()
        if terminal.startFailed:
            return 1
    finally:
        terminal.leaving = True
        if terminal.starting is not None and not terminal.starting.done():
            terminal.starting.cancel()
            with contextlib.suppress(BaseException):
                await terminal.starting
        if endpoint:
            if endpoint.feed:
                endpoint.feed.stop()
            await endpoint.stop()
        host.close()
        if host.connected:
            host.exiting = True
            host.ib.disconnect()
    return 1 if terminal.failures and not interactive else 0


def runTerminal(argv: list[str]) -> int:
    """Runs the terminal: at a terminal on the library's loop runner (uvloop, orderly Ctrl-C);
    piped, on a plain loop, so that standard output holds only results (the runner prints its own
    end line there)."""
    startup.mark("host")  # the host imported: what the bench's floor imports first too
    args = parseArgs(argv)
    # Text that is not UTF-8 reaches the commands as Python reads such input (surrogate
    # escapes), and no result or message can fail to print.
    if not sys.stdin.isatty():
        sys.stdin.reconfigure(errors="surrogateescape")
    sys.stdout.reconfigure(errors="backslashreplace")
    from halvix.orbelline import orbelline

    try:
        if not sys.stdin.isatty():
            # The loop's runner takes Ctrl-C over when it finds it as the interpreter set it.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            try:
                return asyncio.run(main(args))
            except KeyboardInterrupt:
                terminal_log.OUTPUT.write(sys.stderr, "Stopped by Ctrl-C.\n")
                return 130
        status: list[int] = []

        async def body():
            try:
                status.append(await main(args))
            finally:
                asyncio.get_running_loop().stop()

        orbelline(body())
        return status[0] if status else 1
    finally:
        terminal_log.OUTPUT.flush()  # nothing the terminal wrote is lost at its end


if __name__ == "__main__":
    sys.exit(runTerminal(sys.argv[1:]))
