"""Every process a bench starts ends within a bound, and a bench that waits past it says which.

    done = run([sys.executable, "-c", code], "the command set's import", capture_output=True)
    port = int(readline(gateway, "the gateway's port"))        # a line of its standard output
    out, _ = communicate(probe, "the probe's figures", input="")
    with kept(subprocess.Popen(...), "the pulling client") as puller: ...   # killed on leaving
    answer = await within(ib.reqCurrentTimeAsync(), "the gateway's time")

A wait longer than `WAIT` seconds (`BENCH_WAIT`, default 600) kills the process it waited on and
ends the bench with one line naming what it waited for, never a hang or a traceback; a process
that `run` runs and that fails ends it the same way, after what the process wrote.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
import os
import queue
import signal
import subprocess
import sys
import threading
import time


def _bound() -> float:
    text = os.environ.get("BENCH_WAIT", "600")
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0):
        print(f"bench: BENCH_WAIT is {text!r}, not a number of seconds above 0", file=sys.stderr)
        raise SystemExit(2)
    return seconds


WAIT = _bound()


class Overran(SystemExit):
    """A bench's wait ran past its bound: said as such, the process waited on stopped."""

    def __init__(self, what: str, seconds: float):
        super().__init__(f"bench: {what} took longer than {seconds:.3g} s; stopped")


class Failed(SystemExit):
    """A process the bench ran ended in failure: said in one line, after what it wrote."""

    def __init__(self, what: str, status: int):
        how = (
            f"was killed by signal {-status}" if status < 0 else f"ended with exit status {status}"
        )
        super().__init__(f"bench: {what} {how}")


def stop(process: subprocess.Popen) -> None:
    """Kills a process still running and reaps it (a killed process ends at once)."""
    if process.poll() is None:
        process.kill()
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(WAIT)


def run(command: list[str], what: str, *, limit: float | None = None, **kwargs):
    """`subprocess.run` within the bound (`check` on by default: a failure ends the bench)."""
    kwargs.setdefault("check", True)
    limit = WAIT if limit is None else limit
    try:
        return subprocess.run(command, timeout=limit, **kwargs)
    except subprocess.TimeoutExpired:
        raise Overran(what, limit) from None
    except subprocess.CalledProcessError as failed:
        if failed.stderr:  # captured, so not yet seen: it says why
            text = failed.stderr
            sys.stderr.write(text if isinstance(text, str) else text.decode(errors="replace"))
        raise Failed(what, failed.returncode) from None


def readline(process: subprocess.Popen, what: str, stream=None, limit: float | None = None) -> str:
    """The next line of `stream` (the process's standard output by default), within the bound."""
    stream = process.stdout if stream is None else stream
    limit = WAIT if limit is None else limit
    box: queue.Queue = queue.Queue()
    threading.Thread(target=lambda: box.put(stream.readline()), daemon=True).start()
    try:
        return box.get(timeout=limit)
    except queue.Empty:
        stop(process)
        raise Overran(what, limit) from None


def communicate(process: subprocess.Popen, what: str, input=None, limit: float | None = None):
    """`communicate` within the bound: the rest of the process's output, once it has ended."""
    limit = WAIT if limit is None else limit
    try:
        return process.communicate(input, timeout=limit)
    except subprocess.TimeoutExpired:
        stop(process)
        raise Overran(what, limit) from None


def wait(process: subprocess.Popen, what: str, limit: float | None = None) -> int:
    """The process's exit status once it has ended, within the bound."""
    limit = WAIT if limit is None else limit
    try:
        return process.wait(limit)
    except subprocess.TimeoutExpired:
        stop(process)
        raise Overran(what, limit) from None


def reap(pid: int, what: str, limit: float | None = None) -> int:
    """A forked child's exit status once it has ended; killed past the bound."""
    deadline = time.monotonic() + (WAIT if limit is None else limit)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise Overran(what, WAIT if limit is None else limit)
        time.sleep(0.005)


@contextlib.contextmanager
def kept(process: subprocess.Popen, what: str):
    """The process for the length of a block; one still running when it ends is stopped."""
    try:
        yield process
    finally:
        stop(process)


async def within(awaitable, what: str, limit: float | None = None):
    """Awaits `awaitable` within the bound."""
    limit = WAIT if limit is None else limit
    try:
        return await asyncio.wait_for(awaitable, limit)
    except TimeoutError:
        raise Overran(what, limit) from None


async def finished(process: asyncio.subprocess.Process, what: str, limit: float | None = None):
    """An asyncio process's exit status once it has ended; killed past the bound."""
    limit = WAIT if limit is None else limit
    try:
        return await asyncio.wait_for(process.wait(), limit)
    except TimeoutError:
        if process.returncode is None:
            process.kill()
            await process.wait()
        raise Overran(what, limit) from None


async def ended(*processes: asyncio.subprocess.Process) -> None:
    """Kills the asyncio processes still running and reaps them."""
    for process in processes:
        if process.returncode is None:
            process.kill()
            await process.wait()
