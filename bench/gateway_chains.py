"""How long a client of the simulated gateway waits while other clients pull whole option chains.

The gateway runs alone (`python -m velkor.sim.gateway`, a still market at a fixed clock inside
trading hours). Per case, N clients in a process of their own each pull the SPY options of three
months (three contract-details requests at once, about 11,600 details, decoded by the real
client library), while a second client, in a third process, asks for the gateway's time one
request after the other. Printed per N: how long the pulls took and the second client's worst
and median wait, beside the peer: the same N chains pulled one after the other (one client at a
time), whose wait is the floor of one large answer. The cases run in alternate rounds.

    scripts/bench gateway_chains [--clients 1,2,5] [--rounds 3]
"""

from __future__ import annotations

import argparse
import asyncio
import re
import statistics
import subprocess
import sys
import threading
import time

CLOCK = "2026-01-06T10:30"
MONTHS = ("202601", "202602", "202603")
WAIT = 600.0  # seconds any one step of the bench may take before it fails
WAIT_TARGET = 0.100


async def pull(port: int, clients: int, together: bool) -> None:
    """`clients` clients pull a three-month chain each, at once or one after the other; prints
    the details read and the seconds."""
    from ib_async import IB, Option

    async def one(clientId: int) -> int:
        ib = IB()
        ib.client.MaxRequests = 0
        await ib.connectAsync("127.0.0.1", port, clientId=clientId, timeout=WAIT)
        asked = [
            ib.reqContractDetailsAsync(Option("SPY", month, exchange="SMART")) for month in MONTHS
        ]
        answers = await asyncio.wait_for(asyncio.gather(*asked), WAIT)
        ib.disconnect()
        return sum(map(len, answers))

    start = time.perf_counter()
    if together:
        read = sum(await asyncio.gather(*(one(10 + n) for n in range(clients))))
    else:
        read = 0
        for n in range(clients):
            read += await one(10 + n)
    print(read, time.perf_counter() - start, flush=True)


async def probe(port: int) -> None:
    """The gateway's time, one request after the other, from "ready" until the input ends; then
    prints the waits (seconds)."""
    from ib_async import IB

    ib = IB()
    ib.client.MaxRequests = 0
    await ib.connectAsync("127.0.0.1", port, clientId=1, timeout=WAIT)
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    print("ready", flush=True)
    waits = []
    while not ended.is_set():
        start = time.perf_counter()
        await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)
        waits.append(time.perf_counter() - start)
    ib.disconnect()
    print(max(waits), statistics.median(waits), flush=True)


def gateway() -> tuple[subprocess.Popen, int]:
    process = subprocess.Popen(
        [sys.executable, "-m", "velkor.sim.gateway", "--port", "0", "--clock", CLOCK],
        stderr=subprocess.PIPE,
        text=True,
    )
    for line in process.stderr:
        if found := re.search(r"Simulated gateway on (\S+):(\d+)", line):
            threading.Thread(target=process.stderr.read, daemon=True).start()  # never full
            return process, int(found[2])
    raise SystemExit("the gateway did not start")


def case(clients: int, together: bool) -> dict:
    server, port = gateway()
    prober = subprocess.Popen(
        [sys.executable, __file__, "--probe", str(port)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        if prober.stdout.readline().strip() != "ready":
            raise SystemExit("the second client could not connect")
        mode = "together" if together else "in-turn"
        out = subprocess.run(
            [sys.executable, __file__, "--pull", str(port), str(clients), mode],
            capture_output=True,
            text=True,
            timeout=WAIT,
            check=True,
        )
        read, seconds = out.stdout.split()
        worst, median = prober.communicate("", timeout=WAIT)[0].split()
        return {
            "read": int(read),
            "wall": float(seconds),
            "worst": float(worst),
            "median": float(median),
        }
    finally:
        for process in (prober, server):
            if process.poll() is None:
                process.kill()
            process.wait()


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--probe"]:
        asyncio.run(probe(int(sys.argv[2])))
        return 0
    if sys.argv[1:2] == ["--pull"]:
        asyncio.run(pull(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "together"))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", default="1,2,5")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(n) for n in args.clients.split(",")]
    runs: dict[tuple[int, bool], list[dict]] = {}
    for _ in range(args.rounds):  # every case once a round, the peer beside each
        for n in sizes:
            for together in (False, True):
                runs.setdefault((n, together), []).append(case(n, together))
    print(
        f"three-month SPY chains pulled by N clients; another client's wait for the gateway's "
        f"time ({args.rounds} rounds: worst of the worst, median of the medians; ms)\n"
        f"{'N':>3} {'peer: in turn':>14} {'pull':>8} {'at once':>9} {'pull':>8}"
        f" {'median':>8} {'vs peer':>8}"
    )
    for n in sizes:
        alone, crowd = runs[(n, False)], runs[(n, True)]
        assert {r["read"] for r in alone} == {r["read"] for r in crowd}, "the answers differ"
        worstAlone = max(r["worst"] for r in alone)
        worst = max(r["worst"] for r in crowd)
        print(
            f"{n:>3} {ms(worstAlone):>14} {ms(statistics.median(r['wall'] for r in alone))}"
            f" {ms(worst):>9} {ms(statistics.median(r['wall'] for r in crowd))}"
            f" {ms(statistics.median(r['median'] for r in crowd))} {worst / worstAlone:7.1f}x"
            f"  ({'met' if worst <= WAIT_TARGET else 'NOT MET'})",
            flush=True,
        )
    print(f"  ({crowd[0]['read'] // sizes[-1]} details a client)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
