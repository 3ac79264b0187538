"""A terminal for benchmarks: the real one in a process of its own on a pseudo-terminal, or one in
this process on a screen-sized stream, each as a user meets it."""

from __future__ import annotations

import contextlib
import io
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

from harness import bounded
from harness.gateway import spawn_gateway

# Seconds a benchmark waits for the terminal to show something before it fails.
WAIT = min(120.0, bounded.WAIT)


class PtyTerminal:
    """`python -m velkor.cli ARGS` on a pseudo-terminal, without colour; `until(pattern)` reads up
    to a pattern and answers the seconds since the spawn (what follows is kept for the next wait),
    `type(line)` sends a line as typed. Leaving the block kills a terminal still running.
    `program` runs another program of the interpreter instead (`("-c", code)`); `env` adds to
    its environment."""

    def __init__(
        self,
        *args: str,
        program: tuple[str, ...] = ("-m", "velkor.cli"),
        env: dict[str, str] | None = None,
    ):
        self.args = args
        self.program = program
        self.env = env or {}

    def __enter__(self) -> PtyTerminal:
        self.fd, child = os.openpty()
        self.start = time.perf_counter()
        self.process = subprocess.Popen(
            [sys.executable, *self.program, *self.args],
            stdin=child,
            stdout=child,
            stderr=child,
            env=dict(os.environ, PROMPT_TOOLKIT_NO_CPR="1", TERM="xterm", NO_COLOR="1", **self.env),
            start_new_session=True,
        )
        os.close(child)
        self.seen = b""
        return self

    def until(self, wanted: bytes) -> float:
        deadline = time.monotonic() + WAIT
        while (found := re.search(wanted, self.seen)) is None:
            if time.monotonic() > deadline:
                bounded.stop(self.process)
                raise bounded.Overran(
                    f"the terminal's {wanted.decode()!r} (it showed {self.seen[-300:]!r})", WAIT
                )
            if select.select([self.fd], [], [], 0.01)[0]:
                try:
                    self.seen += os.read(self.fd, 65536)
                    continue
                except OSError:  # its side of the pseudo-terminal has closed
                    pass
            if self.process.poll() is not None:
                raise SystemExit(
                    f"bench: the terminal ended before it showed {wanted.decode()!r}"
                    f" (it showed {self.seen[-300:]!r})"
                )
        self.seen = self.seen[found.end() :]
        return time.perf_counter() - self.start

    def elapsed(self) -> float:
        return time.perf_counter() - self.start

    def cpu(self) -> float:
        """Seconds of CPU the terminal's process has used so far, all its threads (not its
        children's)."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def type(self, line: str) -> None:
        os.write(self.fd, line.encode() + b"\r")

    def quit(self) -> None:
        self.type("quit")
        bounded.wait(self.process, "the terminal's end after quit", WAIT)

    def __exit__(self, *exc) -> None:
        bounded.stop(self.process)
        os.close(self.fd)


class GatewayProcess:
    """A simulated gateway in a process of its own: its `address`; `step()`, which starts its
    market's steps when it was started held; `steps`, the seconds each market step took the
    gateway, noted as they end."""

    def __init__(self, process: subprocess.Popen, address: tuple[str, int]):
        self.process = process
        self.address = address
        self.steps: list[float] = []
        threading.Thread(target=self._note, daemon=True).start()

    def step(self) -> None:
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def _note(self) -> None:
        for line in self.process.stdout:
            if line.startswith("stepped "):
                self.steps.append(float(line.split()[1]))


# The stand-alone gateway, its market-data lines set to `lines`, its steps held back until a line
# comes on its standard input when `held`; it says how long each step took on its output.
GATEWAY = """
import sys, threading, time
import velkor.sim.gateway.session as session
import velkor.sim.gateway.server as server
from velkor.sim.gateway.__main__ import run
if {lines} is not None:
    session.MAX_MARKET_DATA_LINES = {lines}
stepping, plain = threading.Event(), server.SimGateway.tick
if not {held}:
    stepping.set()
async def tick(self, seconds):
    if stepping.is_set():
        began = time.perf_counter()
        await plain(self, seconds)
        print("stepped", time.perf_counter() - began, flush=True)
server.SimGateway.tick = tick
threading.Thread(target=lambda: sys.stdin.readline() and stepping.set(), daemon=True).start()
sys.exit(run(sys.argv[1:]))
"""


@contextlib.contextmanager
def gateway_process(*args: str, lines: int | None = None, held: bool = False):
    """`python -m velkor.sim.gateway ARGS` on a free port, in a process of its own (as a terminal
    in another shell reaches it with --ibkr, and as the terminal runs its own), its limit of
    market-data lines set to `lines` when given, its market's steps held back until `step()` when
    `held`; yields its `GatewayProcess`. Its log is read and dropped, so that it never waits on a
    full pipe."""
    code = GATEWAY.format(lines=lines, held=held)
    gateway, host, port = spawn_gateway(
        [sys.executable, "-c", code, "--port", "0", "--message-rate", "0", *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    try:
        yield GatewayProcess(gateway, (host, port))
    finally:
        gateway.terminate()
        bounded.wait(gateway, "the gateway's end", WAIT)


class Screen(io.StringIO):
    """A stream the terminal takes for a screen (120 x 40, set by `in_process_terminal`)."""

    def isatty(self):
        return True

    def fileno(self):
        raise OSError("no descriptor")


async def in_process_terminal(address: tuple[str, int] | None = None):
    """(host, terminal, gateway) of an interactive terminal in this process, started as the
    start-up starts it, on the gateway at `address` or on a new simulated gateway in this process
    (the gateway is then returned too, else None); the session log, the client library's lines
    included, goes nowhere."""
    from velkor.cli import VUZADevovidEdi, terminal_log
    from velkor.cli.display import exact, streams
    from velkor.cli.__main__ import Terminal
    from velkor.cli.log_setup import routeLibraryLogs
    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimClock

    null = open(os.devnull, "w")  # noqa: SIM115  (kept open for the whole run)
    terminal_log.sessionLog(lambda: null)
    routeLibraryLogs()  # the client library's lines too, as the terminal's start routes them
    gateway = None
    if address is None:
        from velkor.sim.gateway import SimGateway, rate

        rate.MAX_MESSAGES_PER_SECOND = 0  # the bench's clients may flood it: what is measured
        clock = SimClock(datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN), frozen=True)
        gateway = SimGateway(7, clock, clientId=1)
        address = await gateway.start("127.0.0.1", 0)
    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=tempfile.mkdtemp())
    host.dispatch  # noqa: B018  (the command set and the cache loaded, as the start-up does)
    host.cache  # noqa: B018
    exact.warmUp()
    streams.terminalWidth = lambda stream: 120
    streams.terminalHeight = lambda stream: 40
    return host, Terminal(host, out=Screen(), interactive=True), gateway


class Drained:
    """A real stream for a terminal in this process to write to, with a thread reading the other
    end as a reader would: a pseudo-terminal of `columns` x `lines` (`Drained.pty`), or a pipe
    (`Drained.pipe`), read at `rate` bytes a second (None: as fast as it comes). `stream` is the
    writing end, a text file; `received` counts the bytes read. `close()` ends the reader."""

    def __init__(self, reading: int, writing: int, rate: float | None):
        import threading

        self.reading, self.rate, self.received = reading, rate, 0
        self.stream = open(writing, "w", encoding="utf-8", errors="backslashreplace")  # noqa: SIM115
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @classmethod
    def pty(cls, columns: int = 80, lines: int = 40) -> Drained:
        import fcntl
        import struct
        import termios
        import tty

        master, slave = os.openpty()
        tty.setraw(slave)  # no line discipline between the writer and the reader
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))
        os.set_blocking(slave, False)  # as the terminal's loop leaves its terminal's descriptors
        return cls(master, slave, None)

    @classmethod
    def pipe(cls, rate: float | None = None) -> Drained:
        reading, writing = os.pipe()
        return cls(reading, writing, rate)

    def _read(self) -> None:
        chunk = 65536 if self.rate is None else max(int(self.rate / 100), 1)
        while True:
            try:
                data = os.read(self.reading, chunk)
            except OSError:  # a pseudo-terminal whose other end has closed
                return
            if not data:
                return
            self.received += len(data)
            if self.rate is not None:
                time.sleep(len(data) / self.rate)

    def close(self) -> None:
        """Closes the writing end and waits for the reader to have read everything."""
        self.stream.close()
        self.reader.join(bounded.WAIT)
        if self.reader.is_alive():
            raise bounded.Overran("the reader of the terminal's output", bounded.WAIT)
        os.close(self.reading)
