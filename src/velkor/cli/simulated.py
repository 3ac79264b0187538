"""The simulated gateway of the default terminal, in a process of its own.

The terminal starts it first, so that its market is built while the terminal loads its command
set (each takes about a second, and one no longer waits for the other), and so that its market's
steps, which re-price every quote a client holds, never hold the loop the terminal types on. It
listens on a free loopback port and the terminal reaches it over the wire, as any gateway. Its log
records come back on its standard error and join the terminal's log at their own level. It ends
when its standard input closes: when the terminal stops it, and when the terminal's process has
gone, however it ended, so that no gateway outlives its terminal.

    gateway = await SimulatedGateway.start(seed=7, clock=None, tick=1.0, clientId=1)
    gateway.address          # ("127.0.0.1", port)
    await gateway.stop()

The terminal starts the process first of all (`spawn`, which answers once the process runs) and
waits for it to listen only when it connects (`listening`): its market is built beside the
terminal's own start, the prompt's included.

The process itself is `python -m velkor.cli.simulated ARGS`, with the arguments of the
stand-alone gateway (`python -m velkor.sim.gateway`), which it runs.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import sys
import threading
from collections import deque
from datetime import datetime

from loguru import logger
from velkor.helpers import secondsSetting

# Seconds the terminal waits for its simulated gateway to listen before its start fails.
START_WAIT = 60.0
# Seconds `stop` waits for the gateway's process to end once its input is closed; then it is
# killed.
STOP_WAIT = 5.0

# The stand-alone gateway's log line ("HH:MM:SS | LEVEL    | message") and its line saying where
# it listens.
_LOG_LINE = re.compile(r"\d\d:\d\d:\d\d \| (\w+) *\| (.*)")
_LISTENING = re.compile(r"Simulated gateway on (\S+):(\d+)")
# Lines of its standard error kept to say why a gateway that ended early did not start.
_KEPT_LINES = 20


class GatewayNotStarted(ConnectionError):
    """The simulated gateway's process ended, or did not listen in time, before it listened."""


def gatewayCommand(seed: int, clock: datetime | None, tick: float, clientId: int) -> list[str]:
    """The command line of the gateway's process: on a free loopback port, the terminal's market."""
    command = [sys.executable, "-m", __name__, "--port", "0", "--seed", str(seed)]
    command += ["--tick", repr(float(tick)), "--client-id", str(clientId)]
    # the terminal is its gateway's master client: `executions` shows every client's fills
    command += ["--master-client-id", str(clientId)]
    if clock is not None:
        command += ["--clock", clock.isoformat()]
    return command


class SimulatedGateway:
    """The simulated gateway's process, once it listens (`start`)."""

    def __init__(self, process: asyncio.subprocess.Process):
        self.process = process
        self.address: tuple[str, int] | None = None
        self.stopping = False
        self._listening = asyncio.get_running_loop().create_future()
        self._wait = self._listenBy = 0.0  # START_WAIT, and by when it is to listen (`spawn`)
        self._said: deque[str] = deque(maxlen=_KEPT_LINES)
        self._relay = asyncio.get_running_loop().create_task(self._relayLog())

    @classmethod
    async def start(
        cls, seed: int, clock: datetime | None, tick: float, clientId: int
    ) -> SimulatedGateway:
        """Starts the process and waits until it listens; `GatewayNotStarted` says why it did not."""
        gateway = await cls.spawn(seed, clock, tick, clientId)
        await gateway.listening()
        return gateway

    @classmethod
    async def spawn(
        cls, seed: int, clock: datetime | None, tick: float, clientId: int
    ) -> SimulatedGateway:
        """Starts the process, and answers once it runs: `listening` waits for it to listen."""
        try:  # refused by name before anything starts
            wait = secondsSetting(__name__, "START_WAIT")
        except (TypeError, ValueError) as refused:
            raise GatewayNotStarted(str(refused)) from None
        process = await asyncio.create_subprocess_exec(
            *gatewayCommand(seed, clock, tick, clientId),
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.DEVNULL,
            stderr=asyncio.subprocess.PIPE,
            # Its own session: Ctrl-C at the terminal cancels a command, never the market.
            start_new_session=True,
        )
        gateway = cls(process)
        gateway._wait = wait
        gateway._listenBy = asyncio.get_running_loop().time() + wait
        return gateway

    async def listening(self) -> tuple[str, int]:
        """Waits until the process listens, at most START_WAIT seconds from its start, and answers
        its address; `GatewayNotStarted` says why it did not, and the process is stopped."""
        left = max(0.0, self._listenBy - asyncio.get_running_loop().time())
        try:
            return await asyncio.wait_for(asyncio.shield(self._listening), left)
        except TimeoutError:
            await self.stop()
            raise GatewayNotStarted(
                f"the simulated gateway did not listen within {self._wait:g} s (START_WAIT)"
            ) from None
        except BaseException:
            await self.stop()
            raise

    async def _relayLog(self) -> None:
        """Reads the process's standard error: first where it listens, then its log records, each
        told to the terminal's log at its level (a line that continues a record, such as a
        traceback's, at that record's level)."""
        level = "WARNING"
        while (text := await self._nextLine()) is not None:
            self._said.append(text)
            if not self._listening.done() and (found := _LISTENING.search(text)):
                self.address = (found[1], int(found[2]))
                self._listening.set_result(self.address)
                continue
            if record := _LOG_LINE.fullmatch(text):
                level, text = record[1], record[2]
            try:
                logger.log(level, "{}", text)
            except ValueError:  # a level this terminal does not know
                logger.warning("{}", text)
        status = await self.process.wait()
        if not self._listening.done() and self.stopping:
            self._listening.cancel()  # stopped before it listened: the start was given up
        elif not self._listening.done():
            said = " / ".join(line for line in self._said if line.strip()) or "nothing said"
            self._listening.set_exception(
                GatewayNotStarted(f"the simulated gateway ended (status {status}): {said}")
            )
        elif not self.stopping:
            logger.error("[simgateway] the simulated gateway ended (status {})", status)

    async def _nextLine(self) -> str | None:
        """The next line of the process's standard error; None at its end. A line past the
        reader's limit is dropped (and said as dropped): the gateway never waits on its log."""
        try:
            line = await self.process.stderr.readline()
        except ValueError:
            return "[simgateway] (a log line too long to show)"
        except OSError:
            return None
        return line.decode(errors="backslashreplace").rstrip("\n") if line else None

    async def stop(self) -> None:
        """Ends the process: its input closes, then after STOP_WAIT seconds it is killed (at
        once, when the setting holds a value it cannot use: the process never outlives it)."""
        self.stopping = True
        process = self.process
        if process.stdin is not None and not process.stdin.is_closing():
            process.stdin.close()
        try:
            wait = secondsSetting(__name__, "STOP_WAIT")
        except (TypeError, ValueError) as refused:
            logger.error("{}; the simulated gateway is ended at once", refused)
            wait = 0.0
        try:
            await asyncio.wait_for(process.wait(), wait)
        except TimeoutError:
            with contextlib.suppress(ProcessLookupError):
                process.kill()
            await process.wait()
        with contextlib.suppress(asyncio.CancelledError):
            await self._relay
        if not self._listening.done():
            self._listening.cancel()
        elif not self._listening.cancelled():
            # Stopped before anyone waited for it to listen (the terminal left at once): why it
            # did not is no one's to say now.
            self._listening.exception()


def _endWithInput() -> None:
    """Reads standard input to its end, then ends the process: the terminal has stopped the
    gateway, or has gone (its end of the pipe closes with its process)."""
    with contextlib.suppress(OSError):
        while sys.stdin.buffer.read(4096):
            pass
    os._exit(0)


def main(argv: list[str]) -> int:
    threading.Thread(target=_endWithInput, name="end with input", daemon=True).start()
    from velkor.sim.gateway.__main__ import run

    return run(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
