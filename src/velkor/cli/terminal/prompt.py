"""Where the terminal's lines come from: the prompt at a terminal (a paste run a line at a time,
the toolbar, Ctrl-C the terminal's for the whole session), standard input otherwise; each line
held to MAX_LINE_LENGTH as it arrives."""

from __future__ import annotations

import asyncio
import signal
import sys

from velkor.helpers import boundSetting

from .. import startup, terminal_log
from ..display import spelling
from ..device import echoedControls
from .running import LineRunner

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


class Prompt(LineRunner):
    """Reads the lines and takes Ctrl-C at a terminal."""

    async def lines(self):
        """Lines from the prompt at a terminal, else from standard input until its end."""
        if self.interactive:
            from prompt_toolkit import PromptSession
            from prompt_toolkit.patch_stdout import patch_stdout

            from ..keyboard import LineBound, pastesAsTheyCome, readsAsPastes

            session = self.session = PromptSession(
                bottom_toolbar=self.toolbarText, refresh_interval=1.0
            )
            # a key pressed waits for no review of the collector (REVIEW_AWAY)
            session.app.key_processor.before_key_press += lambda _: startup.active()
            readsAsPastes(session.input)
            pastesAsTheyCome(session.input)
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
                        self.say(spelling.visible(f"velkor> {line}"))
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

        from ..host.session import toolbarRule

        try:
            rule = toolbarRule(self.host.toolbarStyle)
        except ValueError:  # set before the host checked styles: the prompt's own look
            return None
        return Style.from_dict({"bottom-toolbar": rule}) if rule else None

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
