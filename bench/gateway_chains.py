"""How long a client of the simulated gateway waits while other clients pull whole option chains.

The gateway runs alone (`python -m velkor.sim.gateway`, a still market at a fixed clock inside
trading hours). Per case, N clients in a process of their own each pull the SPY options of three
months (three contract-details requests at once, about 11,600 details, decoded by the real
client library), while a second client, in a third process, asks for the gateway's time one
request after the other. Printed per N: how long the pulls took and the second client's worst
and median wait, beside the peer: the same N chains pulled one after the other (one client at a
time), whose wait is the floor of one large answer. The cases run in alternate rounds. Then the
same clients pull the same chains again from the same gateway, which answers from the details it
kept of the first pull (`contracts.DETAILS_KEPT`): "again" is that pull's time and the gateway
process's CPU time in it, beside the first's (the peer: the same answers made anew; with N
clients in turn, the first client's alone are made anew, the others' are kept already), the two
answers checked equal field by field.

    scripts/bench gateway_chains [--clients 1,2,5] [--rounds 3]
"""

from __future__ import annotations

import asyncio
import os
import statistics
import sys
import time

from harness import arguments, bounded
from harness.gateway import WAIT, Probe, start_gateway, stop

CLOCK = "2026-01-06T10:30"
MONTHS = ("202601", "202602", "202603")
WAIT_TARGET = 0.100


def cpu(pid: int) -> float:
    """Seconds of CPU time the process `pid` has used (user and system)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def pull(port: int, clients: int, together: bool, gateway: int) -> None:
    """`clients` clients pull a three-month chain each, at once or one after the other, then
    again; prints the details read, the seconds of each of the two pulls and the gateway
    process's (`gateway`) CPU seconds in each."""
    from ib_async import IB, Option

    async def one(clientId: int) -> list:
        ib = IB()
        ib.client.MaxRequests = 0
        await ib.connectAsync("127.0.0.1", port, clientId=clientId, timeout=WAIT)
        asked = [
            ib.reqContractDetailsAsync(Option("SPY", month, exchange="SMART")) for month in MONTHS
        ]
        answers = await asyncio.wait_for(asyncio.gather(*asked), WAIT)
        ib.disconnect()
        return [details for answer in answers for details in answer]

    async def everyone() -> list:
        if together:
            return await asyncio.gather(*(one(10 + n) for n in range(clients)))
        return [await one(10 + n) for n in range(clients)]

    start, used = time.perf_counter(), cpu(gateway)
    first = await everyone()
    made, usedFirst = time.perf_counter(), cpu(gateway)
    again = await everyone()
    end, usedAgain = time.perf_counter(), cpu(gateway)
    if first != again:
        raise SystemExit("bench: the second pull's details differ from the first's")
    print(
        sum(map(len, first)),
        made - start,
        end - made,
        usedFirst - used,
        usedAgain - usedFirst,
        flush=True,
    )


def case(clients: int, together: bool) -> dict:
    server, host, port = start_gateway(CLOCK)
    try:
        with Probe(host, port, clientId=1) as probe:
            mode = "together" if together else "in-turn"
            out = bounded.run(
                [
                    sys.executable,
                    __file__,
                    "--pull",
                    str(port),
                    str(clients),
                    mode,
                    str(server.pid),
                ],
                f"{clients} chains pulled {mode}",
                capture_output=True,
                text=True,
            )
        read, seconds, again, cpuFirst, cpuAgain = out.stdout.split()
        worst, median = probe.waits
        return {
            "read": int(read),
            "wall": float(seconds),
            "again": float(again),
            "cpuFirst": float(cpuFirst),
            "cpuAgain": float(cpuAgain),
            "worst": worst,
            "median": median,
        }
    finally:
        stop(server)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--pull"]:
        asyncio.run(
            pull(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "together", int(sys.argv[5]))
        )
        return 0
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--clients", type=arguments.counts, default=[1, 2, 5], help="clients pulling, a case each"
    )
    parser.add_argument("--rounds", type=arguments.count, default=3, help="rounds of every case")
    args = parser.parse_args()
    sizes = args.clients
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
    print(
        "\nthe same chains pulled again from the same gateway (its kept details) against the"
        " first pull (made anew); medians, ms: the pull's time, and the gateway's CPU time in it\n"
        f"{'N':>3} {'mode':>9} {'first':>9} {'again':>9} {'x first':>8}"
        f" {'cpu first':>10} {'again':>9} {'x first':>8}"
    )
    for n in sizes:
        for together in (False, True):
            done = runs[(n, together)]
            first = statistics.median(r["wall"] for r in done)
            again = statistics.median(r["again"] for r in done)
            cpuFirst = statistics.median(r["cpuFirst"] for r in done)
            cpuAgain = statistics.median(r["cpuAgain"] for r in done)
            mode = "at once" if together else "in turn"
            print(
                f"{n:>3} {mode:>9} {ms(first)} {ms(again)} {again / first:7.2f}x"
                f" {ms(cpuFirst):>10} {ms(cpuAgain)} {cpuAgain / max(cpuFirst, 1e-9):7.2f}x"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
