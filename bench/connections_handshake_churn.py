"""How often a client with the key gets through to a stream server while hundreds of sockets,
each from its own loopback address, hold handshakes open and are reopened the moment the server
drops them. The server (a TCP and a Unix-domain endpoint of one process) runs in a process of
its own, the attackers in another; the clients with the key connect from this one, one after
another, over TCP and over the Unix socket, and each connect is counted as through when its
handshake and one echoed object complete within 10 s.

Attacks: `silent` (sockets that say nothing), `junk` (a few bytes that are no challenge, then
nothing), `stall` (a well-formed challenge, then nothing more once the server has answered it),
`drip` (a well-formed challenge a byte every 50 ms).
Printed per attack: connects through out of tried, TCP and Unix, and the slowest one through.
    .venv/bin/python bench/connections_handshake_churn.py [--sockets 300] [--tries 40]
        [--attacks silent,junk,stall,drip] [--loop asyncio|uvloop]
The attackers are the tests' own (tests/connections/churn.py), one process per hundred sockets.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import arguments, bounded

KEY = b"bench-key"
CHURN = Path(__file__).resolve().parents[1] / "tests" / "connections" / "churn.py"  # the attackers
LIMIT = 10.0  # seconds one connect may take to count as through
ATTACKS = ("silent", "junk", "stall", "drip")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(main, loop_name: str):
    if loop_name == "uvloop":
        import uvloop

        return uvloop.run(main)
    return asyncio.run(main)


async def serve(port: int, path: str) -> None:
    import halvix.tellvane as tv

    async def echo(cxn):
        try:
            await cxn.writeObj(await cxn.readObj())
        finally:
            cxn.writer.close()

    await tv.ServerTCP(cb=echo, authKey=KEY, host="127.0.0.1", port=port).listen()
    await tv.ServerUnix(cb=echo, authKey=KEY, path=path).listen()
    print("listening", flush=True)
    await asyncio.Event().wait()


async def legit(port: int, path: str, tries: int) -> dict:
    import halvix.tellvane as tv

    async def once(kind: str) -> float | None:
        if kind == "tcp":
            client = tv.ClientTCP(authKey=KEY, host="127.0.0.1", port=port)
        else:
            client = tv.ClientUnix(authKey=KEY, path=path)
        started = time.monotonic()
        try:
            async with asyncio.timeout(LIMIT):
                await client.connect()
                await client.writeObj({"n": 1})
                ok = await client.cxn.readObj() == {"n": 1}
        except (TimeoutError, Exception) as e:
            failures[f"{kind} {type(e).__name__}"] = (
                failures.get(f"{kind} {type(e).__name__}", 0) + 1
            )
            ok = False
        finally:
            if client.cxn is not None:
                client.cxn.writer.close()
        return time.monotonic() - started if ok else None

    results: dict[str, list[float | None]] = {"tcp": [], "unix": []}
    failures: dict[str, int] = {}
    for _ in range(tries):
        for kind in ("tcp", "unix"):
            results[kind].append(await once(kind))
            await asyncio.sleep(0.05)
    results["failures"] = failures
    return results


def child(*args: str) -> subprocess.Popen:
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    proc = subprocess.Popen(
        [sys.executable, *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    line = bounded.readline(proc, f"the start of {args[0]}").strip()
    if not line:
        bounded.stop(proc)
        raise SystemExit(f"the {args[0]} process did not start")
    return proc


def summary(times: list[float | None]) -> str:
    through = [t for t in times if t is not None]
    slowest = f"{max(through) * 1000:.0f} ms" if through else "-"
    median = f"{statistics.median(through) * 1000:.0f} ms" if through else "-"
    return f"{len(through):>3} of {len(times):<3} (median {median}, slowest {slowest})"


def attacks(text: str) -> list[str]:
    chosen = text.split(",")
    unknown = [name for name in chosen if name not in ATTACKS]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"{', '.join(map(repr, unknown))}: the attacks are {', '.join(ATTACKS)}"
        )
    return chosen


def main() -> None:
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "--sockets", type=arguments.count, default=300, help="sockets holding handshakes open"
    )
    parser.add_argument(
        "--tries", type=arguments.count, default=40, help="connections of the client with the key"
    )
    parser.add_argument(
        "--attacks", type=attacks, default=list(ATTACKS), help="the attacks, in turn"
    )
    parser.add_argument(
        "--loop", default="asyncio", choices=["asyncio", "uvloop"], help="the server's loop"
    )
    parser.add_argument("--serve", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument(
        "--attackers", type=arguments.count, default=3, help="processes sharing the sockets"
    )
    args = parser.parse_args()
    if args.serve:
        run(serve(int(args.serve[0]), args.serve[1]), args.loop)
        return

    port = free_port()
    path = os.path.join(tempfile.mkdtemp(), "churn.sock")
    server = child(__file__, "--serve", str(port), path, "--loop", args.loop)
    try:
        print(f"{args.sockets} sockets from as many addresses, server loop {args.loop}")
        for mode in ["none", *args.attacks]:
            attackers = []
            if mode != "none":
                share = args.sockets // args.attackers
                for n in range(args.attackers):
                    attackers.append(child(str(CHURN), str(port), mode, str(n * share), str(share)))
            try:
                results = run(legit(port, path, args.tries), "asyncio")
            finally:
                for attacker in attackers:
                    bounded.stop(attacker)
            print(f"{mode:>7}: TCP {summary(results['tcp'])}   Unix {summary(results['unix'])}")
            if results["failures"]:
                print(
                    "         failed:",
                    ", ".join(f"{k} {v}" for k, v in results["failures"].items()),
                )
            time.sleep(1)
    finally:
        bounded.stop(server)


if __name__ == "__main__":
    main()
