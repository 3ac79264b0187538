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

import asyncio
import statistics
import sys
import time

from harness import arguments, bounded
from harness.gateway import WAIT, Probe, start_gateway, stop

CLOCK = "2026-01-06T10:30"
MONTHS = ("202601", "202602", "202603")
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


def case(clients: int, together: bool) -> dict:
    server, host, port = start_gateway(CLOCK)
    try:
        with Probe(host, port, clientId=1) as probe:
            mode = "together" if together else "in-turn"
            out = bounded.run(
                [sys.executable, __file__, "--pull", str(port), str(clients), mode],
                f"{clients} chains pulled {mode}",
                capture_output=True,
                text=True,
            )
        read, seconds = out.stdout.split()
        worst, median = probe.waits
        return {"read": int(read), "wall": float(seconds), "worst": worst, "median": median}
    finally:
        stop(server)


def ms(seconds: float) -> str:
    return f"{seconds * 1000:8.1f}"


def main() -> int:
    if sys.argv[1:2] == ["--pull"]:
        asyncio.run(pull(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "together"))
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
