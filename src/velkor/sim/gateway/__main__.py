"""Runs the simulated gateway alone, for terminals in other shells or on other hosts:

python -m velkor.sim.gateway [--host H] [--port N] [--seed N] [--clock T] [--tick S]
    [--message-rate N] [--data-dir DIR [--fresh]]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import sys

from loguru import logger

from ...sessions import clockArgument, portArgument, tickArgument
from ..broker import SimClock
from . import offloop, rate
from .server import SimGateway


def parseArgs(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="simgateway", description="The simulated broker gateway (the broker API on a socket)."
    )
    parser.add_argument(
        "--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)"
    )
    parser.add_argument(
        "--port",
        type=portArgument,
        default=4002,
        help="port to listen on (default 4002; 0: any free port)",
    )
    parser.add_argument(
        "--seed", type=int, default=7, help="seed of the simulated market (default 7)"
    )
    parser.add_argument(
        "--clock",
        type=clockArgument,
        help="start time of the market (ISO form; US/Eastern unless zoned)",
    )
    parser.add_argument(
        "--tick",
        type=tickArgument,
        default=0.0,
        help="seconds between market steps (default 0: a still market, the same answers every run)",
    )
    parser.add_argument(
        "--client-id", type=int, default=0, help="client the model's own orders belong to"
    )
    parser.add_argument(
        "--master-client-id",
        type=int,
        help="client shown every client's executions (default: none; each client sees its own)",
    )
    parser.add_argument(
        "--message-rate",
        type=int,
        help="messages a second a client may send (default 50, in bursts of 100; 0: no bound)",
    )
    parser.add_argument(
        "--data-dir",
        help="directory the account is kept in across restarts (default: none, a new account "
        "every start)",
    )
    parser.add_argument(
        "--fresh",
        action="store_true",
        help="start a new account, setting aside the one kept in --data-dir",
    )
    return parser.parse_args(argv)


def marketClock(args: argparse.Namespace) -> SimClock:
    """A still market's clock stands at --clock (the same answers every run); a moving market's
    runs from it at this machine's pace. Stepped a tick at a time instead, it fell behind by each
    step's own work and the rests between them (3% under load), and the scheduled lines of the
    terminals on it, waiting by it, ran late by this machine's clock."""
    return SimClock(args.clock, frozen=args.clock is not None and not args.tick)


async def main(args: argparse.Namespace) -> int:
    if args.message_rate is not None:
        rate.MAX_MESSAGES_PER_SECOND = max(args.message_rate, 0)
    logger.remove()
    logger.add(sys.stderr, level="DEBUG", format="{time:HH:mm:ss} | {level: <8} | {message}")
    gateway = SimGateway(
        args.seed,
        marketClock(args),
        clientId=args.client_id,
        masterClientId=args.master_client_id,
        dataDir=args.data_dir,
        fresh=args.fresh,
    )
    try:
        host, port = await gateway.start(args.host, args.port)
    except OSError as error:
        print(
            f"The simulated gateway cannot listen on {args.host}:{args.port}: {error}",
            file=sys.stderr,
        )
        return 1
    # The process is the gateway's own: the market, built once, leaves the collector's full
    # passes (which hold every thread), and the loop takes the interpreter back from the
    # history worker within SWITCH_INTERVAL.
    gc.collect()
    gc.freeze()
    sys.setswitchinterval(offloop.SWITCH_INTERVAL)
    print(
        f"Simulated gateway on {host}:{port} (seed {args.seed}, account {gateway.model.account})",
        file=sys.stderr,
        flush=True,
    )
    try:
        while True:
            await asyncio.sleep(args.tick or 3600)
            if args.tick:
                await gateway.tick(args.tick)
    finally:
        await gateway.stop()


def run(argv: list[str]) -> int:
    args = parseArgs(argv)
    with contextlib.suppress(KeyboardInterrupt):
        return asyncio.run(main(args))
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
