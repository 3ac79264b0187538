"""Bounds on what a test waits for: a child process, its pipes, a pseudo-terminal, a socket.

A test that would wait longer than `WAIT` seconds for one of them fails, saying what it waited
for, instead of hanging the suite. Every test also has the suite-wide bound of pytest-timeout
(`timeout` in pyproject.toml), which catches a wait that has no bound of its own.

`VELKOR_TEST_WAIT` (seconds, default 120) changes `WAIT`, for a very slow machine."""

import asyncio
import contextlib
import gc
import os
import queue
import select
import socket
import subprocess
import threading
import time

WAIT = float(os.environ.get("VELKOR_TEST_WAIT", "120"))


def run(command, **kwargs) -> subprocess.CompletedProcess:
    """`subprocess.run`, killing the child and failing once it has run for `WAIT` seconds."""
    kwargs.setdefault("timeout", WAIT)
    return subprocess.run(command, **kwargs)


def finish(process: subprocess.Popen, input=None) -> tuple:
    """`communicate` with a bound: the child's remaining (stdout, stderr); killed past `WAIT`."""
    try:
        return process.communicate(input, timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError(f"{process.args[:3]} did not end within {WAIT} s") from None


def wait(process: subprocess.Popen) -> int:
    """`wait` with a bound: the child's exit status; killed past `WAIT`."""
    try:
        return process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError(f"{process.args[:3]} did not end within {WAIT} s") from None


@contextlib.contextmanager
def refusing_port():
    """A TCP port on 127.0.0.1 that refuses every connection while the block runs: bound but
    never listening, so that no other test's server can take it meanwhile (a `free_port` may be
    taken by the time it is used)."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield held.getsockname()[1]


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def within(awaitable, what: str):
    """Awaits `awaitable`, failing with `what` when it takes longer than `WAIT` seconds."""
    try:
        return await asyncio.wait_for(awaitable, WAIT)
    except TimeoutError:
        raise AssertionError(f"waited {WAIT} s for {what}") from None


async def until(condition, pause: float = 0.01) -> None:
    """Polls `condition` on the loop until it holds, failing once `WAIT` seconds have passed."""
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"{condition} did not hold within {WAIT} s"
        await asyncio.sleep(pause)


class Lines:
    """The lines of a child's text pipe, read by a thread so that each wait has a bound."""

    def __init__(self, stream):
        self.seen: list[str] = []
        self._lines: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream) -> None:
        for line in stream:
            self._lines.put(line)
        self._lines.put(None)

    def next(self) -> str | None:
        """The next line without its newline; None once the pipe has ended."""
        try:
            line = self._lines.get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError(f"no line within {WAIT} s after {self.seen[-5:]}") from None
        if line is None:
            self._lines.put(None)  # every later call sees the end too
            return None
        self.seen.append(line.rstrip("\n"))
        return self.seen[-1]

    def until(self, wanted) -> str:
        """Reads up to the first line that equals `wanted` (a text) or satisfies it (a
        predicate), and returns that line; fails when the pipe ends first."""
        test = wanted if callable(wanted) else wanted.__eq__
        deadline = time.monotonic() + WAIT
        while True:
            assert time.monotonic() < deadline, f"no {wanted!r} within {WAIT} s: {self.seen[-5:]}"
            line = self.next()
            assert line is not None, f"ended before {wanted!r}: {self.seen}"
            if test(line):
                return line

    def rest(self) -> list[str]:
        """Every line up to the end of the pipe, which must come within `WAIT` seconds."""
        deadline = time.monotonic() + WAIT
        while self.next() is not None:
            assert time.monotonic() < deadline, f"no end within {WAIT} s: {self.seen[-5:]}"
        return self.seen


def read_fd(fd: int, size: int = 4096) -> bytes:
    """One read of a file descriptor (a pseudo-terminal) that waits at most `WAIT` seconds;
    b"" at its end."""
    deadline = time.monotonic() + WAIT
    while not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
        if time.monotonic() >= deadline:
            raise AssertionError(f"nothing to read within {WAIT} s")
    try:
        return os.read(fd, size)
    except OSError:  # the other side closed: a pseudo-terminal's end
        return b""


async def loop_hold(work) -> tuple:
    """(the most work the loop did between two turns of a task that asks to wake every
    millisecond while `work` runs, `work`'s result): the work in the loop thread's own CPU time,
    which a busy machine does not stretch (the collector held off, as its passes are not the
    work's)."""
    longest, running = 0.0, True

    async def beat():
        nonlocal longest
        while running:
            worked = time.thread_time()
            await asyncio.sleep(0.001)
            longest = max(longest, time.thread_time() - worked)

    gc.collect()
    gc.disable()
    beating = asyncio.ensure_future(beat())
    try:
        await asyncio.sleep(0)
        result = await work
    finally:
        running = False
        await beating
        gc.enable()
    return longest, result
