"""How long another client of the simulated gateway waits while one client pulls long histories.

The gateway runs alone (`python -m velkor.sim.gateway`, a still market at a fixed clock inside
trading hours); one client, in a process of its own, asks for many long histories at once (20
of a year of 1-minute bars, then 2 of 400 years of weekly bars: each answer is the most bars a
request returns); meanwhile a second client asks for the gateway's time over and over, one request after
the other. Printed per case: how long the histories took, and the second client's answers
during them: their count, median and worst wait. The gateway makes histories off its loop, so
the worst wait stays near a loop turn, where it once lasted as long as all the histories.

    scripts/bench gateway_history_stall [--requests N]
"""

import argparse
import asyncio
import statistics
import subprocess
import sys
import time

from ib_async import IB, Stock
from harness import arguments, bounded
from harness.gateway import start_gateway, stop

CLOCK = "2026-01-06T10:30"
# (duration, bar size, requests at once)
# 120 days of minutes: near the most bars a request may ask for; 30 years: the furthest back
CASES = [("120 D", "1 min", 20), ("30 Y", "1 week", 2)]
WAIT = bounded.WAIT  # seconds any one step of the bench may take before it fails


async def pull(address: str, requests: int, duration: str, barSize: str) -> None:
    """The pulling client: `requests` histories at once; prints its bars and seconds."""
    host, port = address.rsplit(":", 1)
    ib = IB()
    ib.client.MaxRequests = 0  # the gateway's own pacing is what is measured, not the client's
    await ib.connectAsync(host, int(port), clientId=1, timeout=WAIT)
    (spy,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    start = time.perf_counter()
    answers = await asyncio.wait_for(
        asyncio.gather(
            *(
                ib.reqHistoricalDataAsync(spy, "", duration, barSize, "TRADES", True, timeout=0)
                for _ in range(requests)
            )
        ),
        WAIT,
    )
    print(sum(len(bars) for bars in answers), time.perf_counter() - start, flush=True)
    ib.disconnect()


async def measure(address: str, requests: int, duration: str, barSize: str) -> None:
    host, port = address.rsplit(":", 1)
    ib = IB()
    ib.client.MaxRequests = 0  # its requests follow each other without the client's throttle
    await ib.connectAsync(host, int(port), clientId=2, timeout=WAIT)
    puller = await asyncio.create_subprocess_exec(
        sys.executable,
        __file__,
        "--pull",
        address,
        str(requests),
        duration,
        barSize,
        stdout=subprocess.PIPE,
    )
    waits = []
    output = asyncio.ensure_future(puller.communicate())
    deadline = time.monotonic() + WAIT
    while not output.done():
        if time.monotonic() > deadline:
            puller.kill()
            await puller.wait()
            raise bounded.Overran("the pulling client's histories", WAIT)
        start = time.perf_counter()
        await bounded.within(ib.reqCurrentTimeAsync(), "the gateway's time")
        waits.append(time.perf_counter() - start)
    stdout, _ = await output
    bars, seconds = stdout.split()
    ib.disconnect()
    print(
        f"{requests} x {duration} of {barSize} bars ({int(bars):,} bars) in {float(seconds):.1f} s; "
        f"the other client's {len(waits)} answers meanwhile: median "
        f"{statistics.median(waits) * 1000:.1f} ms, worst {max(waits) * 1000:.1f} ms"
    )


def main() -> int:
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--requests",
        type=arguments.count,
        help="histories at once (default: 20 of minutes, 2 of weeks)",
    )
    parser.add_argument("--pull", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.pull:
        address, requests, duration, barSize = args.pull
        asyncio.run(pull(address, int(requests), duration, barSize))
        return 0
    gateway, host, port = start_gateway(CLOCK)
    try:
        for duration, barSize, requests in CASES:
            asyncio.run(measure(f"{host}:{port}", args.requests or requests, duration, barSize))
    finally:
        stop(gateway)
    return 0


if __name__ == "__main__":
    sys.exit(main())
