"""The first `chain SPY` of a fresh terminal: its wall time and the event loop's longest stall.

The chain is the largest answer a terminal asks for (about 5,800 option contract details over
two or three requests), so it shows what answering and reading a large answer costs the loop
that also carries typed lines, quotes and the data gateway's web clients. Each case runs in a
fresh process (the first chain fills every cache), on asyncio's loop (piped) and on uvloop's (at
a terminal), `rounds` times; printed per case: the median and worst wall time of the line, and
the median and worst of its longest loop stall (a heartbeat asks to wake every millisecond; a
stall is how much later than asked it woke).

- in process: the simulated gateway on the terminal's own loop (as the terminal ran it before
  it started its gateway in a process of its own), so its work to answer is a stall of the
  terminal too;
- another process: the gateway alone (`scripts/simgateway`); the terminal's stall is its own
  reading of the answer, and a second client of the gateway, in a third process, asks for the
  gateway's time over and over meanwhile: its worst wait is the gateway loop's stall.

The line runs through the terminal as at a screen of 120 x 40 (what fits is drawn, the rest
counted); log lines are formatted into the null device.

    scripts/bench chain_stall [rounds]
"""

import asyncio
import gc
import json
import statistics
import sys
import time

from harness import arguments, bounded
from harness.gateway import Probe, start_gateway, stop
from harness.terminal import in_process_terminal

CLOCK = "2026-01-06T10:30"
STALL_TARGET = 0.100
WAIT = 300.0  # seconds any one step of the bench may take before it fails
LOOPS = ("asyncio", "uvloop")


class Heartbeat:
    """The longest time the loop held a wake-up asked for every millisecond."""

    def __init__(self):
        self.longest = 0.0
        self._task = None

    def start(self):
        self._task = asyncio.ensure_future(self._beat())

    async def _beat(self):
        while True:
            asked = time.perf_counter() + 0.001
            await asyncio.sleep(0.001)
            self.longest = max(self.longest, time.perf_counter() - asked)

    def stop(self) -> float:
        self._task.cancel()
        return self.longest


async def one_chain(address: tuple[str, int] | None) -> dict:
    """One fresh terminal's first `chain SPY`; on an in-process gateway when `address` is None."""
    from loguru import logger

    logger.remove()
    host, terminal, gateway = await in_process_terminal(address)
    gc.freeze()  # as the start-up ends
    await asyncio.sleep(0.05)
    heart = Heartbeat()
    heart.start()
    start = time.perf_counter()
    await asyncio.wait_for(terminal.runLine("chain SPY"), WAIT)
    wall = time.perf_counter() - start
    stall = heart.stop()
    answer = (await host.runop("chain", "SPY"))["SPY"]  # from the cache now
    host.exiting = True
    host.ib.disconnect()
    if gateway is not None:
        await gateway.stop()
    return {
        "wall": wall,
        "stall": stall,
        "expirations": len(answer),
        "strikes": sum(len(s) for s in answer.values()),
    }


def case(where: str, loop: str) -> dict:
    """One case in this process (a fresh one, run by `main`)."""
    runner = asyncio.Runner
    if loop == "uvloop":
        import uvloop

        def runner():
            return asyncio.Runner(loop_factory=uvloop.new_event_loop)

    if where == "in process":
        with runner() as run:
            return run.run(one_chain(None))
    gateway, host, port = start_gateway(CLOCK)
    try:
        with Probe(host, port, clientId=2) as probe:
            with runner() as run:
                found = run.run(one_chain((host, port)))
        found["gateway"] = probe.waits[0]
        return found
    finally:
        stop(gateway)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:7.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--case"]:
        print(json.dumps(case(sys.argv[2], sys.argv[3])))
        return 0
    rounds = arguments.only(__doc__, "rounds", 5, "fresh terminals a case")
    print(f"first chain SPY of a fresh terminal, {rounds} rounds each (median / worst, ms)")
    for where in ("in process", "another process"):
        for loop in LOOPS:
            runs = []
            for _ in range(rounds):
                out = bounded.run(
                    [sys.executable, __file__, "--case", where, loop],
                    f"the first chain, {where}, on {loop}",
                    limit=WAIT,
                    capture_output=True,
                    text=True,
                )
                runs.append(json.loads(out.stdout.splitlines()[-1]))
            walls = [r["wall"] for r in runs]
            stalls = [r["stall"] for r in runs]
            worst = max(stalls)
            line = (
                f"  {where:<16} {loop:<8} wall {ms(statistics.median(walls))} / {ms(max(walls))}"
                f"   loop stall {ms(statistics.median(stalls))} / {ms(worst)}"
                f" ({'met' if worst <= STALL_TARGET else 'NOT MET'})"
            )
            if "gateway" in runs[0]:
                waits = [r["gateway"] for r in runs]
                line += f"   gateway's other client: worst wait {ms(max(waits))}"
            print(line, flush=True)
    print(f"  (answer: {runs[0]['expirations']} expirations, {runs[0]['strikes']} strikes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
