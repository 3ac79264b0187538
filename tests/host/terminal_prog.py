"""The terminal as a user runs it, for test_terminal's Ctrl-C tests: the word "slow" waits until
it is cancelled, saying when it starts and when it is cancelled; "stubborn" waits too, but
catches the cancellation and answers an empty map, as `chain` answers a fetch cut short.

Started in a session of its own with a pseudo-terminal as standard input, it makes that its
controlling terminal, so that Ctrl-C typed there interrupts it as at a keyboard."""

import asyncio
import fcntl
import sys
import termios

from velkor.cli import VUZADevovidEdi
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
if sys.stdin.isatty():
    fcntl.ioctl(sys.stdin.fileno(), termios.TIOCSCTTY, 0)
sys.exit(runTerminal(sys.argv[1:]))
