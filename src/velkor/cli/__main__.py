"""The terminal: a prompt loop over the host and its broker session.

    python -m velkor.cli [--seed N] [--clock ISO-TIME] [--tick SECONDS] [--data-dir DIR]
    python -m velkor.cli --ibkr HOST:PORT [--client-id N]

Each line is a command word and its argument text. Lines come from the prompt on a
terminal and from standard input otherwise (`printf 'quote SPY\\n' | scripts/terminal`).
Results go to standard output, log lines to standard error. Answers are shown as a person
reads them (tables, aligned key/value lines); `--raw` shows their exact Python form instead, for
scripts. An empty line shows the quote table, "?" (or "help") lists the command words and
"? WORD" shows a command's help; "quit" or "exit" (or the end of the input, Ctrl-D) leaves. At
the prompt Ctrl-C drops the line being typed; during a command it cancels that command, and the
line is said cut short even when the command catches it. A line fails by an error answer, a
raised error, Ctrl-C, or an answer of nothing whose command logged an error (`CommandLog`).
Piped, the exit status is 1 when any line failed, 130 when Ctrl-C ended the run.

This module is the program around the terminal: its options (`arguments`), its log (`log_setup`),
the start, and the end in order. The `Terminal` that reads and runs the lines is `terminal/`.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import os
import signal
import sys
import tempfile

from velkor.helpers import secondsSetting

from . import VUZADevovidEdi, dataDirectory, startup, terminal_log
from .display import exact
from .arguments import parseArgs
from .device import StartStop, echoedControls
from .log_setup import setupLogging
from .reconnection import Reconnection
from .terminal import Terminal
from .terminal.start import loadWhatCommandsNeed
from .. import START_INTERRUPTED, keepSettingNames
from .terminal import prompt, running, screen
from .terminal import start as startBehind


# The terminal's settings live beside the code that reads them; a program that sets them here,
# where they were first documented, still reaches it.
keepSettingNames(
    __name__,
    {
        **dict.fromkeys(("SETTLE_TURNS", "SETTLE_WAIT", "FIRST_QUOTES_WAIT"), running),
        **dict.fromkeys(("WIDE_TABLE_SCREENS", "ADDED_ROWS_SHOWN"), screen),
        **dict.fromkeys(("MAX_LINE_LENGTH", "DROP_PIECE"), prompt),
        "NO_BROKER_WORDS": startBehind,
    },
)


def render(result) -> str:
    """A command's result in its exact Python form (what --raw shows)."""
    return exact.raw(result)


def checkDataDirectory(path: str) -> str | None:
    """Why the data directory cannot hold the terminal's files, or None when it can."""
    try:
        os.makedirs(path, exist_ok=True)
        with tempfile.TemporaryFile(dir=path):
            pass
    except OSError as error:
        return error.strerror or str(error)
    return None


async def followClock(host: VUZADevovidEdi) -> None:
    """Reads a gateway's own clock every FOLLOW_INTERVAL seconds, in the background, so that
    lines and the tasks scheduled by it see it move without waiting for a reading; a gateway on
    wall time needs no reading."""
    from .host import gateway_clock

    while True:
        await asyncio.sleep(secondsSetting(gateway_clock.__name__, "FOLLOW_INTERVAL"))
        if host.gatewayClock is not None and host.gatewayClock.simulated is not None:
            await host.syncClock()


def keepConnected(host: VUZADevovidEdi, terminal: Terminal) -> None:
    """After a dropped connection the host connects again (`Reconnection`), unless it is
    exiting, when the terminal leaves."""
    reconnection = terminal.reconnection = Reconnection(host, lambda: terminal.leaving)

    def dropped():
        if terminal.leaving:
            return
        if host.exiting:
            terminal.say("Disconnected from the broker; leaving.")
            terminal.leaving = True
        else:
            reconnection.dropped()

    host.ib.disconnectedEvent += dropped


async def startGateway(host: VUZADevovidEdi, args: argparse.Namespace):
    """The web clients' endpoint that --gateway-port asks for; None when it cannot listen."""
    from .gateway import GatewayEndpoint

    endpoint = GatewayEndpoint(host)
    try:
        address, port = await endpoint.start(args.gateway_host, args.gateway_port)
    except OSError as error:
        terminal_log.say(
            sys.stderr,
            f"The gateway cannot listen on {args.gateway_host}:{args.gateway_port}: {error}",
        )
        return None
    terminal_log.say(sys.stderr, f"Gateway for web clients at ws://{address}:{port}/ws")
    from .streaming import feedStreamer

    # The host's events reach the clients through the endpoint's streamer.
    endpoint.feed = feedStreamer(host, endpoint.streamer)
    return endpoint


async def main(args: argparse.Namespace) -> int:
    stopping = StartStop()
    try:
        return await start(args, stopping)
    except asyncio.CancelledError:
        if not stopping.asked:
            raise
        # After the "^C" the line discipline echoed, on a line of its own.
        after = "\n" if echoedControls(sys.stderr) else ""
        terminal_log.OUTPUT.write(sys.stderr, f"{after}{START_INTERRUPTED}\n")
        return 130
    finally:
        stopping.handOver()


async def start(args: argparse.Namespace, stopping: StartStop | None = None) -> int:
    setupLogging(args.debug)
    dataDir = args.data_dir or str(dataDirectory())
    unusable = checkDataDirectory(dataDir)
    if unusable:
        terminal_log.say(
            sys.stderr,
            f"The data directory {dataDir} cannot be written ({unusable}); "
            "set VELKOR_DATA_DIR or --data-dir to a writable directory.",
        )
        return 1
    os.environ["VELKOR_DATA_DIR"] = dataDir  # the instrument database and bar tables read it
    interactive = sys.stdin.isatty()
    if args.tick is None:  # the simulated market's steps: a moving market at a terminal only
        args.tick = 1.0 if interactive else 0.0
    started = startup.StartUp()
    try:
        # What takes longest first: the simulated gateway builds its market in its own process
        # beside all that follows, the prompt's making and the command set's load included.
        started.holdCollector()
        await startup.startSimulated(args, started)
        return await serve(args, dataDir, interactive, started, stopping)
    finally:
        await started.stop()
        await terminal_log.OUTPUT.drained()  # the last lines, before the program ends


async def serve(
    args: argparse.Namespace, dataDir: str, interactive: bool, started, stopping=None
) -> int:
    """The terminal, its simulated gateway's process started (`started`, which `main` stops);
    Ctrl-C before its prompt shows stops the start (`stopping`)."""
    host = VUZADevovidEdi.overTheWire(args.client_id, dataDir=dataDir)
    terminal = Terminal(
        host, debug=args.debug, interactive=interactive, echo=args.echo, raw=args.raw
    )
    endpoint = None

    async def begin():
        nonlocal endpoint
        await startup.startUp(
            host, args, lambda made: loadWhatCommandsNeed(made, raw=args.raw), started
        )
        keepConnected(host, terminal)
        started.tasks.append(asyncio.create_task(followClock(host)))
        if args.gateway_port is not None:
            endpoint = await startGateway(host, args)
            if endpoint is None:
                raise startup.StartFailed("")  # said by startGateway

    # The prompt shows at once; the start goes on behind it and the first line waits for what it
    # needs of it (`Terminal.afterStart`).
    terminal.startUp = started
    terminal.startStop = stopping
    terminal.starting = asyncio.create_task(begin())
    try:
        await terminal.run()
        if terminal.startFailed:
            return 1
    finally:
        terminal.leaving = True
        if terminal.starting is not None and not terminal.starting.done():
            terminal.starting.cancel()
            with contextlib.suppress(BaseException):
                await terminal.starting
        if endpoint:
            if endpoint.feed:
                endpoint.feed.stop()
            await endpoint.stop()
        host.close()
        if host.connected:
            host.exiting = True
            host.ib.disconnect()
    return 1 if terminal.failures and not interactive else 0


def runTerminal(argv: list[str]) -> int:
    """Runs the terminal: at a terminal on the library's loop runner (uvloop, orderly Ctrl-C);
    piped, on a plain loop, so that standard output holds only results (the runner prints its own
    end line there)."""
    startup.mark("host")  # the host imported: what the bench's floor imports first too
    args = parseArgs(argv)
    # Text that is not UTF-8 reaches the commands as Python reads such input (surrogate
    # escapes), and no result or message can fail to print.
    if not sys.stdin.isatty():
        sys.stdin.reconfigure(errors="surrogateescape")
    sys.stdout.reconfigure(errors="backslashreplace")
    from halvix.orbelline import orbelline

    try:
        if not sys.stdin.isatty():
            # The loop's runner takes Ctrl-C over when it finds it as the interpreter set it.
            signal.signal(signal.SIGINT, signal.default_int_handler)
            try:
                return asyncio.run(main(args))
            except KeyboardInterrupt:
                terminal_log.OUTPUT.write(sys.stderr, "Stopped by Ctrl-C.\n")
                return 130
        status: list[int] = []

        async def body():
            try:
                status.append(await main(args))
            finally:
                asyncio.get_running_loop().stop()

        orbelline(body())
        return status[0] if status else 1
    finally:
        terminal_log.OUTPUT.flush()  # nothing the terminal wrote is lost at its end


if __name__ == "__main__":
    sys.exit(runTerminal(sys.argv[1:]))
