"""The simulated gateway in a process of its own, and a second client that measures how long it
waits on it, for the benches that measure how one client's work holds the others.

    gateway, host, port = start_gateway("2026-01-06T10:30")
    with Probe(host, port) as probe:
        ...                          # the work measured
    worst, median = probe.waits      # seconds

The probe is a client in a third process that asks for the gateway's time, one request after the
other, from its start to the end of the block: its worst wait is the gateway loop's longest stall
as a client meets it.
"""

from __future__ import annotations

import asyncio
import contextlib
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from harness import bounded

WAIT = bounded.WAIT  # seconds any one step may take before the bench fails


def start_gateway(clock: str, *args: str) -> tuple[subprocess.Popen, str, int]:
    """`python -m velkor.sim.gateway` on a free port at `clock`: (process, host, port)."""
    return spawn_gateway(
        [sys.executable, "-m", "velkor.sim.gateway", "--port", "0", "--clock", clock]
        + ["--message-rate", "0", *args]
    )


def spawn_gateway(command: list[str], **popen) -> tuple[subprocess.Popen, str, int]:
    """A simulated gateway started by `command` (on port 0), once it has said its address:
    (process, host, port). Its log is read and dropped from then on, so that it never waits on a
    full pipe."""
    process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True, **popen)
    deadline = time.monotonic() + WAIT
    try:
        while line := bounded.readline(
            process, "the gateway's start", process.stderr, max(deadline - time.monotonic(), 0.0)
        ):
            if found := re.search(r"Simulated gateway on (\S+):(\d+)", line):
                threading.Thread(target=process.stderr.read, daemon=True).start()
                return process, found[1], int(found[2])
    except bounded.Overran:
        raise bounded.Overran("the gateway's start", WAIT) from None  # the whole bound, said
    bounded.stop(process)
    raise SystemExit("bench: the gateway ended before it listened")


@contextlib.contextmanager
def served(script: str, *args: str, what: str):
    """A bench's own gateway, `script --serve ARGS` (which prints its port, then serves until
    stopped): its port while the block runs; stopped after it."""
    gateway = subprocess.Popen(
        [sys.executable, script, "--serve", *args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        yield int(bounded.readline(gateway, what))
    finally:
        stop(gateway)


def stop(*processes: subprocess.Popen) -> None:
    for process in processes:
        bounded.stop(process)


class Probe:
    """The second client, for the length of a `with` block; `waits` is (worst, median)."""

    def __init__(self, host: str, port: int, clientId: int = 99):
        self.command = [sys.executable, "-m", "harness.gateway", host, str(port), str(clientId)]
        self.waits = (0.0, 0.0)

    def __enter__(self) -> Probe:
        self.process = subprocess.Popen(
            self.command,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=Path(__file__).parents[1],
        )
        if bounded.readline(self.process, "the second client's connect").strip() != "ready":
            stop(self.process)
            raise SystemExit("the second client could not connect")
        return self

    def __exit__(self, *exc) -> None:
        try:
            if exc[0] is None:
                out, _ = bounded.communicate(self.process, "the second client's figures", "")
                worst, median = map(float, out.split())
                self.waits = (worst, median)
        finally:
            stop(self.process)


async def _ask(host: str, port: int, clientId: int) -> None:
    """The probe's own process: asks from "ready" on its output until its input ends, then
    prints its worst and median wait (seconds)."""
    from ib_async import IB, StartupFetchNONE

    ib = IB()
    ib.client.MaxRequests = 0  # one request after the other, without the client's throttle
    # It follows nothing (no account, positions or orders): its waits are the gateway's, not
    # its own reading of an account's updates, thousands a step with thousands of positions.
    await ib.connectAsync(host, port, clientId=clientId, timeout=WAIT, fetchFields=StartupFetchNONE)
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    print("ready", flush=True)
    waits = []
    while not ended.is_set():
        start = time.perf_counter()
        await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)
        waits.append(time.perf_counter() - start)
    ib.disconnect()
    print(max(waits), statistics.median(waits), flush=True)


if __name__ == "__main__":
    asyncio.run(_ask(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
