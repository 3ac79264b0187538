"""The start going on behind the prompt, as the terminal's lines meet it: a line that needs no
broker runs once the command set has loaded, any other after the whole start, and a start that
failed is said once and runs no line. Without a start, the command set loads while the prompt
waits for the first line."""

from __future__ import annotations

import asyncio
import contextlib
import sys

from loguru import logger

from .. import VUZADevovidEdi, startup, terminal_log
from ..display import exact
from .core import TerminalCore
from .running import HELP_WORDS, plainReason

# The words whose lines need no broker: they read the command set and the terminal's own files,
# never the broker client, the quote table, the account or the broker's clock. A line of one runs
# as soon as the command set has loaded, without waiting for the start's connect and restore;
# every other line (an alias's name and `expand` among them: they become other words) waits for
# the start. Not here: `math` (its forms read the account and the quotes), `set` (its values are
# dated by the broker's clock), `say` (spoken by a background task, logged on the broker's clock),
# `clear` (the quote table and the account's P&L).
NO_BROKER_WORDS = frozenset({"alias", *HELP_WORDS})


def loadWhatCommandsNeed(host: VUZADevovidEdi, raw: bool = False) -> None:
    """The command set, the host's cache and instrument database, and the result printer (`raw`:
    the one --raw shows answers with): what the first command would otherwise load (each
    property makes its object on first use). A cache that cannot be opened is said now, once,
    naming its file."""
    startup.mark("import")
    with contextlib.suppress(ImportError):  # said by the first command (CommandSetMissing)
        import velkor.cmds.ralvonet  # noqa: F401
    startup.mark("imported")
    host.dispatch  # noqa: B018
    host.cache  # noqa: B018
    startup.openInstruments(host)  # at the start, opened beside the load already
    exact.warmUp(raw)


class StartBehind(TerminalCore):
    """What the lines wait for of the start (`afterStart`, `started`)."""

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
