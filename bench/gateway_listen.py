"""The simulated gateway's start: seconds from starting its process to its listening.

Its market is built at every start and asks the exchange calendar for the sessions of its year,
which the calendar package (pandas and its holiday rules) takes about two seconds to load and
work out. The sessions are kept on disk, keyed by what they follow from, so that a start after
the first reads them. Three cases, in alternate rounds, each a fresh process started as
`python -m velkor.sim.gateway`:

- worked out: the sessions worked out at every start, as before they were kept (the peer);
- first start: a cache directory of its own, new each round: worked out, then kept;
- kept: the sessions read from what the first start kept.

The sessions each case serves are checked equal (worked out, and as read back), and the load
average is printed beside the figures: the machine is shared.

    .venv/bin/python bench/gateway_listen.py [rounds]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time

from harness import arguments, bounded
from harness.gateway import spawn_gateway

CLOCK = "2026-01-06T10:30"
# The gateway as its program starts it; in the peer, the year's sessions are worked out at
# every start (what the calendar did before it kept them).
GATEWAY = """
import sys
import velkor.sessions as sessions
if {workedOut}:
    sessions._buildYear = sessions._workOut
import velkor.sim.gateway.__main__ as main
sys.exit(main.run(sys.argv[1:]))
"""
# The sessions of the market's year as a case has them, for the check that they are the same.
SESSIONS = """
import velkor.sessions as sessions
if {workedOut}:
    sessions._buildYear = sessions._workOut
print(sorted((day.isoformat(), o.isoformat(), c.isoformat()) for day, (o, c) in sessions._sessionsOf(2026).items()))
"""


def listen(workedOut: bool, cache: str) -> float:
    """Seconds from starting the gateway's process to its listening."""
    env = dict(os.environ, VELKOR_CACHE_DIR=cache)
    command = [sys.executable, "-c", GATEWAY.format(workedOut=workedOut)]
    command += ["--port", "0", "--seed", "7", "--clock", CLOCK, "--message-rate", "0"]
    started = time.perf_counter()
    process, _, _ = spawn_gateway(command, stdin=subprocess.DEVNULL, env=env)
    took = time.perf_counter() - started
    bounded.stop(process)
    return took


def served(workedOut: bool, cache: str) -> str:
    env = dict(os.environ, VELKOR_CACHE_DIR=cache)
    code = SESSIONS.format(workedOut=workedOut)
    done = bounded.run(
        [sys.executable, "-c", code], "the sessions", capture_output=True, text=True, env=env
    )
    return done.stdout


def main() -> None:
    rounds = arguments.only(__doc__, "rounds", 5, "rounds of the three cases")
    cases = {"worked out": [], "first start": [], "kept": []}
    with tempfile.TemporaryDirectory() as folder:
        kept = os.path.join(folder, "kept")
        listen(False, kept)  # what the kept case reads
        for round in range(rounds):
            fresh = os.path.join(folder, f"fresh-{round}")
            cases["worked out"].append(listen(True, fresh + "-unused"))
            cases["first start"].append(listen(False, fresh))
            cases["kept"].append(listen(False, kept))
        worked, read = served(True, os.path.join(folder, "none")), served(False, kept)
    if worked != read:
        raise SystemExit("bench: the kept sessions differ from those worked out")
    load = ", ".join(f"{figure:.2f}" for figure in os.getloadavg())
    print(f"gateway process start to listening, {rounds} rounds (load average {load})")
    peer = statistics.median(cases["worked out"])
    for name, times in cases.items():
        median = statistics.median(times)
        shown = " ".join(f"{t:.2f}" for t in times)
        print(
            f"  {name:<12} median {median:.2f} s, best {min(times):.2f} s, "
            f"x{median / peer:.2f} of worked out  ({shown})"
        )
    print("  the sessions served: the same in every case")


if __name__ == "__main__":
    main()
