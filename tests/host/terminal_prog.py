"""The terminal as a user runs it, for the Ctrl-C tests: the word "slow" waits until it is
cancelled, saying when it starts and when it is cancelled; "stubborn" waits too, but catches the
cancellation and answers an empty map, as `chain` answers a fetch cut short.

Started in a session of its own with a pseudo-terminal as standard input, it makes that its
controlling terminal, so that Ctrl-C typed there interrupts it as at a keyboard."""

import asyncio
import fcntl
import os
import signal
import sys
import termios

from velkor.cli import VUZADevovidEdi, startup
from velkor.cli.__main__ import runTerminal

original = VUZADevovidEdi.runop


def waiting(word: str, catches: bool):
    """A command that waits until Ctrl-C; one that catches it answers an empty map."""

    async def run():
        print(f"{word} started", flush=True)
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            print(f"{word} caught it" if catches else f"{word} cancelled", flush=True)
            if not catches:
                raise
        return {}

    return run


WORDS = {"slow": waiting("slow", False), "stubborn": waiting("stubborn", True)}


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

# TERMINAL_PROG_SAY_GATEWAY set: "gateway process started" once the simulated gateway's process
# runs and the start waits for it to listen, so that a test can interrupt that wait.
if os.environ.get("TERMINAL_PROG_SAY_GATEWAY"):
    from velkor.cli import simulated

    made = simulated.SimulatedGateway.__init__

    def announced(self, process):
        made(self, process)
        print("gateway process started", flush=True)

    simulated.SimulatedGateway.__init__ = announced
# A shell that starts the suite in the background (`cmd &`, nohup) hands its children SIGINT
# ignored, and the interpreter then leaves it so: Ctrl-C did nothing to a piped run, which then
# waited for its line without end. A user's terminal starts in the foreground, where it is not.
signal.signal(signal.SIGINT, signal.default_int_handler)
if sys.stdin.isatty():
    fcntl.ioctl(sys.stdin.fileno(), termios.TIOCSCTTY, 0)
sys.exit(runTerminal(sys.argv[1:]))
