"""The terminal as a user runs it, for the Ctrl-C tests: the word "slow" waits until it is
cancelled, saying when it starts and when it is cancelled; "stubborn" waits too, but catches the
cancellation and answers an empty map, as `chain` answers a fetch cut short; "hush" waits and
says nothing of its cancellation.

Started in a session of its own with a pseudo-terminal as standard input, it makes that its
controlling terminal, so that Ctrl-C typed there interrupts it as at a keyboard."""

import asyncio
import fcntl
import os
import sys
import termios

from velkor.cli import VUZADevovidEdi, startup
from velkor.cli.__main__ import runTerminal

original = VUZADevovidEdi.runop


def waiting(word: str, catches: bool, says: bool = True):
    """A command that waits until Ctrl-C; one that catches it answers an empty map; one that
    `says` nothing of it leaves the terminal's own line the first after the Ctrl-C."""

    async def run():
        print(f"{word} started", flush=True)
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            if says:
                print(f"{word} caught it" if catches else f"{word} cancelled", flush=True)
            if not catches:
                raise
        return {}

    return run


WORDS = {
    "slow": waiting("slow", False),
    "stubborn": waiting("stubborn", True),
    "hush": waiting("hush", False, says=False),
}


def runop(self, word, text=""):
    return WORDS[word]() if word in WORDS else original(self, word, text)


VUZADevovidEdi.runop = runop

# A start that takes its time: TERMINAL_PROG_START_PAUSE seconds before the quotes come back, so
# that a line typed meanwhile is still waiting for the start.
PAUSE = float(os.environ.get("TERMINAL_PROG_START_PAUSE", "0"))
restoreQuotes = startup.restoreQuotes


async def slowRestore(host):
    await asyncio.sleep(PAUSE)
    await restoreQuotes(host)


if PAUSE:
    startup.restoreQuotes = slowRestore

# TERMINAL_PROG_CONNECT_TIMEOUT set: the terminal's CONNECT_TIMEOUT (a module setting), for a
# test that holds the gateway's handshake back and ends the connect itself.
if os.environ.get("TERMINAL_PROG_CONNECT_TIMEOUT"):
    import velkor.cli

    velkor.cli.CONNECT_TIMEOUT = float(os.environ["TERMINAL_PROG_CONNECT_TIMEOUT"])
# TERMINAL_PROG_MAX_LINE_LENGTH set: the terminal's line bound (a module setting), small, so that
# a test types past it in little time.
if os.environ.get("TERMINAL_PROG_MAX_LINE_LENGTH"):
    from velkor.cli.terminal import prompt

    prompt.MAX_LINE_LENGTH = int(os.environ["TERMINAL_PROG_MAX_LINE_LENGTH"])
# TERMINAL_PROG_SAY_GATEWAY set: "gateway process started" once the simulated gateway's process
# runs and the start waits for it to listen, so that a test can interrupt that wait.
if os.environ.get("TERMINAL_PROG_SAY_GATEWAY"):
    from velkor.cli import simulated

    made = simulated.SimulatedGateway.__init__

    def announced(self, process):
        made(self, process)
        print("gateway process started", flush=True)

    simulated.SimulatedGateway.__init__ = announced
# TERMINAL_PROG_WATCH_START set: once the command set has loaded, "start watched:" says what the
# start had done beside it, as "name=value" words: whether the simulated gateway's process ran
# when the prompt was made, how many passes the garbage collector made while the command set
# loaded, and whether the cache was open when it had loaded (waited for at most half of WAIT).
if os.environ.get("TERMINAL_PROG_WATCH_START"):
    import gc
    import time

    from prompt_toolkit import PromptSession

    from velkor.cli import __main__ as terminal

    passes = []
    gc.callbacks.append(lambda phase, info: phase == "stop" and passes.append(info))
    seen = {}
    makePrompt = PromptSession.__init__

    def watchedPrompt(self, *args, **kwargs):
        with open(f"/proc/{os.getpid()}/task/{os.getpid()}/children") as children:
            seen.setdefault("gateway_at_prompt", bool(children.read().split()))
        makePrompt(self, *args, **kwargs)

    PromptSession.__init__ = watchedPrompt
    load = terminal.loadWhatCommandsNeed

    def watchedLoad(host, **options):
        before = len(passes)
        host.dispatch  # noqa: B018
        collected = len(passes) - before
        deadline = time.monotonic() + float(os.environ.get("VELKOR_TEST_WAIT", "120")) / 2
        while host._cache is None and time.monotonic() < deadline:
            time.sleep(0.01)
        said = dict(seen, collector_passes=collected, cache_open=host._cache is not None)
        print("start watched:", *(f"{name}={value}" for name, value in said.items()), flush=True)
        load(host, **options)

    terminal.loadWhatCommandsNeed = watchedLoad
if sys.stdin.isatty():
    fcntl.ioctl(sys.stdin.fileno(), termios.TIOCSCTTY, 0)
sys.exit(runTerminal(sys.argv[1:]))
