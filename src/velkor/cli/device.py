"""The terminal device the terminal runs at: whether a stream is one, whether it echoes a control
key as it is typed, and who Ctrl-C goes to before the prompt takes it (`StartStop`)."""

from __future__ import annotations

import asyncio
import signal
import sys
import threading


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
