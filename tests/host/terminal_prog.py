"""The terminal as a user runs it, for test_terminal's pseudo-terminal tests: the word
"slow" waits until it is cancelled, saying when it starts and when it is cancelled."""

import asyncio
import sys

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
sys.exit(runTerminal(sys.argv[1:]))
