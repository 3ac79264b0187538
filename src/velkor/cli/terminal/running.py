"""Running one line: its word and argument text through the host (after what the gateway has
sent is read, `settle`), then its answer, held log lines, notes and the orders it placed shown, and
whether it failed: an error answer, a raised error said in plain words (`plainReason`), Ctrl-C, or
an answer of nothing whose command logged an error. A line that failed takes back what it made."""

from __future__ import annotations

import asyncio
import contextlib
import re
import sys

from loguru import logger
from velkor.helpers import boundSetting, secondsSetting

from .. import CommandSetMissing, readings, startup, terminal_log
from ..display import exact, orders, spelling, streams, words
from ..device import isatty
from ..host import line_marks
from ..terminal_log import RUNNING, CommandLog
from .screen import COLOURS, Screen, errorLines

QUIT_WORDS = {"quit", "exit"}
HELP_WORDS = {"?", "help"}
# Before a line runs, what the gateway has already sent (the fills, P&L and Greeks that follow an
# order) is read first: a few loop turns (SETTLE_TURNS, 5), then, only while a request this client
# sent may still be unanswered, a wait for it of at most SETTLE_WAIT seconds (0.25): for an order's
# own answer after a line that placed, changed or cancelled one (the order alone goes to the
# gateway), else (after a line that asked for quotes or connected again) for one clock request to
# a gateway over the wire, which the gateway answers after everything sent before it. A line after
# lines that sent nothing (`alias`, `math`) makes no round trip at all.
SETTLE_TURNS = 5
SETTLE_WAIT = 0.25
# The quote table of an empty line waits, at most this many seconds, for the first data of quotes
# that have none yet (once per quote): piped, the line right after `add` comes at once, while at
# the prompt a person takes longer than the quotes to come.
FIRST_QUOTES_WAIT = 2.0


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
        await clock.settle(wait)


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
    if isinstance(error, ConnectionError) and (lost := readings.lostConnection(str(error))):
        return lost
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


class LineRunner(Screen):
    """Runs a line typed or read and shows what it answered and logged."""

    def fail(self, text: str) -> None:
        self.failures += 1
        self.tell(text)

    async def runLine(self, line: str) -> None:
        line = line.strip()
        if not line or line.startswith("#"):
            if not line:
                await quotesCome(self.host, self.quotesWaited)
                width = streams.terminalWidth(self.out or sys.stdout)
                self.say(spelling.visible(self.host.quoteTable(width) or "(no quotes)"))
            return
        word, _, text = line.partition(" ")
        if word in QUIT_WORDS:
            self.leaving = True
            return
        if word in HELP_WORDS:
            self.showHelp(text.strip())
            return
        startup.active()  # no review of the collector walks the session under a line
        rows = self.lineRows = self.host.rowMark()
        made, failures, self.lineCut, ended = self.host.lineMark(), self.failures, False, False
        self.lineMade, self.failedInPart = made, False
        making = line_marks.MAKING.set(made)
        try:
            await self.runCommand(line, word, text)
            ended = True
        finally:
            startup.active()
            line_marks.MAKING.reset(making)
            self.lineRows = None
            # A line that failed leaves nothing it made (the row its symbol was looked up with,
            # a predicate, a group), unless its command keeps what it made on the way (the
            # answer lists the rows then); one cut short keeps what it had entered.
            # A line that failed in a part only keeps what its other parts made.
            if ended and self.failures > failures and not self.lineCut and not self.failedInPart:
                with contextlib.suppress(CommandSetMissing):  # no command set: nothing made
                    if not readings.keepsWhatItMade(self._commandClass(word)):
                        self.host.takeBack(made)
            # Rows the line added are numbered however it ended and whatever is shown: a ":N"
            # typed next names the same row with --raw as without; and they are said however it
            # ended (Ctrl-C too: the rows entered before it stay in the table).
            added = self.host.placeNewRows(rows)
            if added and not self.raw:  # new rows take the next numbers: those before keep theirs
                self.say(self.readable({"rows added by this line": self.rowsListed(added)}))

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
            self.fail(f"error: {readings.lostConnection(str(error)) or error}")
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
        reading = readings.read(
            self._commandClass(word),
            text.strip(),
            result,
            said,
            readings.Line(self._commandClass, self.host, getattr(self.lineMade, "causes", {})),
        )
        logged = said.failure() if answeredNothing(result) else None
        if failed(result) or logged is not None or reading.failed:
            self.failures += 1
            self.failedInPart = not failed(result) and logged is None and reading.failedInPart
        if logged is not None:  # nothing answered, and the command's log says it failed
            self.showHeld(said, None)
            self.tell(f"error: {logged}")
            if self.raw:
                return
        elif self.raw:
            self.showHeld(said, None)
            if result is not None:
                self.say(exact.raw(result))
            return
        elif emptyAnswer(result) or (not reading.drawn and not failed(result)):
            self.showHeld(said, None)
            if reading.failure is not None:
                self.tell(f"error: {reading.failure}")
            elif reading.parts:
                self.tellParts(reading)
            elif reading.summary is not None:
                self.tell(f"done: {reading.summary}")
            elif not reading.drawn:  # the log above shows the answer (on stderr when piped)
                self.tell("done" if self.logOnScreen else f"done: {line}")
            else:
                self.tell(said.summary(line, shown=self.logOnScreen))
        else:
            try:
                labels = words.rowLabels(word, result)
                shown = await self.drawn(result, word, labels)
            except Exception as error:
                # an answer that cannot be drawn (a display bound's setting refused): the line
                # fails, never the terminal
                self.showHeld(said, None)
                if not failed(result) and not reading.failed:  # else counted above
                    self.failures += 1
                self.tell(self.failure(word, error))
                return
            self.showHeld(said, result)
            notes, reading.notes = reading.notes, []
            if reading.failure is not None:
                self.tell(f"error: {reading.failure}")
            elif reading.parts:
                self.tellParts(reading)
            elif notes and failed(result) and COLOURS.sub("", shown).startswith("error"):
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
        for warning in reading.warnings:
            self.tell(f"warning: {warning}")
        shownAlready = set() if emptyAnswer(result) else orders.answeredOrderIds(result)
        trades = [t for i, t in said.placed.items() if i not in shownAlready]
        if trades:
            placed = await orders.placedOrders(self.host, trades)
            self.say(await self.readableOffLoop({"orders placed by this line": placed}))

    def tellParts(self, reading: readings.Reading) -> None:
        """The parts of a line that failed, each on an "error:" line, said once."""
        for part in dict.fromkeys(reading.parts):
            self.tell(f"error: {part}")

    def showHeld(self, said: CommandLog, result) -> None:
        """The log lines the command held back, less a table its answer draws (one view of a
        table, never two) and, at a terminal, a last warning whose text the answer's error, or
        the terminal's own line of a service out of reach, repeats (the message once on the
        screen; piped, the log and the answers are two streams)."""
        failedAnswer = result is not None and failed(result)
        answered = words.tableSizes(result) if result is not None and not failedAnswer else set()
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

    def failure(self, word: str, error: Exception, text: str = "") -> str:
        """The line for a command that raised: its message, and under --debug its kind and
        traceback (in the log). A fault of the command's own, where the line names a row the
        quote table lacks, is said as that typo, its likely cause (the fault's words are none)."""
        missing = self.host.missingRows(text) if isinstance(error, INTERNAL_ERRORS) else []
        if self.debug:
            logger.opt(exception=error).error("[{}] failed", word)
            reason = f"{type(error).__name__}: {error}"
        elif missing:
            reason = self.host.noRow(", ".join(missing))
        else:
            reason = plainReason(error)
        notes = "".join(
            f"\n{note}" for note in getattr(error, "__notes__", ()) if isinstance(note, str)
        )
        return f"error: {word} failed: {reason}{notes}"

    async def awaitReconnection(self) -> None:
        """A line typed while an attempt to connect again is under way waits for that attempt
        (bounded; never for the gateway to come back): a command that needs the broker then
        runs, or is refused at once."""
        if self.reconnection is not None:
            await self.reconnection.awaitAttempt()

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
        width = streams.terminalWidth(self.out or sys.stdout)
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
        """Whether a word names a command or an alias (a None result of those is a plain answer),
        as the dispatcher knows it."""
        return bool(self.host.dispatch.knows(word))
