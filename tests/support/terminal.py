"""The terminal at a pseudo-terminal, as a user at a keyboard runs it (tests/host/terminal_prog.py,
whose extra words wait for Ctrl-C), and a line of its screen without escape codes."""

import fcntl
import os
import pwd
import re
import select
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

from support import bounds


class AtTerminal:
    """terminal_prog.py on a pseudo-terminal, as a user at a keyboard runs the terminal (answers
    in their exact form: the keys typed are what is under test here)."""

    PROGRAM = Path(__file__).parent.parent / "host" / "terminal_prog.py"

    def __init__(self, cwd, *args: str, columns: int = 80, lines: int = 24, env=None, command=None):
        """`command`: the program run instead of terminal_prog.py and `args`."""
        env = dict(os.environ, PROMPT_TOOLKIT_NO_CPR="1", TERM="xterm", NO_COLOR="1", **(env or {}))
        if env.get("HOME") == pwd.getpwuid(os.getuid()).pw_dir:
            # a test of its own, beside the others: not the user's aliases, cache and data
            home = Path(cwd) / "home"
            home.mkdir(exist_ok=True)
            env["HOME"] = str(home)
            env.setdefault("VELKOR_DATA_DIR", str(Path(cwd) / "data"))
        self.fd, child = os.openpty()
        fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
        program = command or [
            sys.executable,
            str(self.PROGRAM),
            "--tick",
            "0",
            *(args or ("--raw",)),
        ]
        self.proc = subprocess.Popen(
            [*_WITH_CTRL_C, *program],
            stdin=child,
            stdout=child,
            stderr=child,
            cwd=cwd,
            env=env,
            start_new_session=True,
        )
        os.close(child)
        self.seen = ""

    def read_until(self, wanted):
        """What the screen shows up to `wanted`, which must come within `bounds.WAIT` seconds
        (a screen that keeps being redrawn without it fails too)."""
        deadline = time.monotonic() + bounds.WAIT
        while wanted not in self.seen:
            assert time.monotonic() < deadline, (
                f"no {wanted!r} within {bounds.WAIT} s: {self.seen[-2000:]!r}"
            )
            chunk = bounds.read_fd(self.fd)
            assert chunk, f"ended before {wanted!r}: {self.seen!r}"
            self.seen += chunk.decode(errors="replace")
        shown, _, self.seen = self.seen.partition(wanted)
        return shown

    def type(self, keys: bytes) -> None:
        """Types `keys`, reading the screen while the terminal's input is full: a writer blocked
        on a full input beside a program blocked on drawing to a full screen wait for each other
        for ever (seen at a 200 KiB paste on a loaded machine)."""
        deadline = time.monotonic() + bounds.WAIT
        os.set_blocking(self.fd, False)
        try:
            while keys:
                try:
                    keys = keys[os.write(self.fd, keys) :]
                    continue
                except BlockingIOError:
                    pass
                assert time.monotonic() < deadline, f"the prompt took no keys for {bounds.WAIT} s"
                if select.select([self.fd], [], [], 0.05)[0]:
                    self.drain()
        finally:
            os.set_blocking(self.fd, True)

    def drain(self) -> None:
        """Reads what the screen shows now, without waiting."""
        while select.select([self.fd], [], [], 0)[0]:
            try:
                chunk = os.read(self.fd, 1 << 16)
            except (BlockingIOError, OSError):  # nothing after all, or the program ended
                return
            if not chunk:
                return
            self.seen += chunk.decode(errors="replace")

    def answer(self, line: str, ending: str) -> list[str]:
        """Types `line` at the prompt; the screen's lines after it up to the next prompt, as
        read once `ending`, a text of the answer's end, has shown (the prompt shows again while
        the line is typed)."""
        self.type(line.encode() + b"\r")
        shown = self.read_until(ending)
        shown += ending + self.read_until("velkor>")
        return [plain(text) for text in shown.split("\r\n")[1:]]  # after the typed line

    def until_signals(self) -> None:
        """Waits until Ctrl-C is a signal again (the prompt has handed the keyboard back: its line
        discipline sends signals), at most `bounds.WAIT` seconds."""
        deadline = time.monotonic() + bounds.WAIT
        while not termios.tcgetattr(self.fd)[3] & termios.ISIG:
            assert time.monotonic() < deadline, f"the prompt kept the keys past {bounds.WAIT} s"
            time.sleep(0.01)

    def finish(self):
        deadline = time.monotonic() + bounds.WAIT
        while chunk := bounds.read_fd(self.fd):
            self.seen += chunk.decode(errors="replace")
            if time.monotonic() >= deadline:  # a screen still drawn: the program did not end
                self.proc.kill()
                os.close(self.fd)
                bounds.wait(self.proc)
                raise AssertionError(f"the terminal did not end within {bounds.WAIT} s")
        os.close(self.fd)
        return bounds.wait(self.proc)


# The program started as a user's shell starts it, Ctrl-C's signals at their defaults: a shell
# that starts the suite in the background (`cmd &`, nohup) hands it SIGINT and SIGQUIT ignored,
# and a child takes that over (the terminal then rightly went on past a Ctrl-C sent while it
# imported, and a piped run waited for its line without end).
_WITH_CTRL_C = [
    sys.executable,
    "-c",
    "import os, signal, sys\n"
    "for number in (signal.SIGINT, signal.SIGQUIT): signal.signal(number, signal.SIG_DFL)\n"
    "os.execv(sys.argv[1], sys.argv[1:])",
]


def plain(line: str) -> str:
    """A line written to a terminal without its escape codes."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", line).rstrip("\r")
