"""Runs a bench once per mode of glibc's heap, each in a fresh process.

With its default settings glibc gives memory back to the system whenever the top of the heap is
free, and moves its mmap threshold after each large free: which side of a bench then pays the page
faults of taking memory again depends on what the other side did before it, and the ratio flatters
whichever allocates less or runs second. Held (GLIBC_TUNABLES), the heap keeps what it took, and
the sides are compared on their own work. A bench prints both."""

import os
import sys

from harness import bounded

HEAP_MODES = {
    "default heap": None,
    "heap held": "glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432",
}
ONE_MODE = "--one-mode"


def run_in_each_mode(script: str, args: list[str]) -> None:
    """Runs `script ONE_MODE args...` under each heap mode, printing the mode first."""
    for mode, tunables in HEAP_MODES.items():
        env = dict(os.environ)
        env.pop("GLIBC_TUNABLES", None)
        if tunables:
            env["GLIBC_TUNABLES"] = tunables
        print(f"-- {mode}" + (f" (GLIBC_TUNABLES={tunables})" if tunables else ""), flush=True)
        bounded.run([sys.executable, script, ONE_MODE, *args], f"{script} with its {mode}", env=env)
