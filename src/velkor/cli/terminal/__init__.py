"""The terminal: reads lines, runs them through the host, prints the results.

`Terminal` combines one module per area, each a class over the one state `TerminalCore`
declares (`core`): `prompt` (where lines come from, Ctrl-C), `start` (what a line waits for of the
start behind the prompt), `running` (running a line and showing what it answered) and `screen`
(fitting an answer to the screen). The loop that ties them is here (`run`).
"""

from __future__ import annotations

import asyncio
import signal
import sys

from .. import startup, terminal_log
from ..display import spelling
from .prompt import Prompt
from .start import StartBehind


class Terminal(Prompt, StartBehind):
    """Reads lines, runs them through the host, prints the results."""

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
            self.say(spelling.visible(f"velkor> {line.rstrip()}"))
        try:
            await self.runLine(line)
        except asyncio.CancelledError:  # Ctrl-C: the piped run ends with this line
            self.cutShort(line)
            raise


__all__ = ["Terminal"]
