"""The terminal as a user runs it, for test_terminal's pseudo-terminal tests: the word
"slow" waits until it is cancelled, saying when it starts and when it is cancelled.

Started in a session of its own with a pseudo-terminal as standard input, it makes that its
controlling terminal, so that Ctrl-C typed there interrupts it as at a keyboard."""

import asyncio
import fcntl
import sys
import termios

from velkor.cli import VUZADevovidEdi
from velkor.cli.__main__ import runTerminal

original = VUZADevovidEdi.runop


async def slow():
    print("slow started", flush=True)
    try:
        await asyncio.sleep(3600)
    except asyncio.CancelledError:
        print("slow cancelled", flush=True)
        raise


def runop(self, word, text=""):
    return slow() if word == "slow" else original(self, word, text)


VUZADevovidEdi.runop = runop
fcntl.ioctl(sys.stdin.fileno(), termios.TIOCSCTTY, 0)
sys.exit(runTerminal(sys.argv[1:]))
