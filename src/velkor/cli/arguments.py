"""The terminal's command line: its options and what each takes (`python -m velkor.cli --help`)."""

from __future__ import annotations

import argparse

from ..sessions import clockArgument, portArgument, tickArgument


def parseArgs(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="velkor", description="The Velkor trading terminal.")
    parser.add_argument(
        "--ibkr",
        metavar="HOST:PORT",
        help="connect to a broker gateway instead of the simulated broker",
    )
    parser.add_argument("--client-id", type=int, default=1, help="broker client id (default 1)")
    parser.add_argument(
        "--seed", type=int, default=7, help="seed of the simulated market (default 7)"
    )
    parser.add_argument(
        "--clock",
        type=clockArgument,
        help="start time of the simulated market (ISO form; US/Eastern unless zoned)",
    )
    parser.add_argument(
        "--tick",
        type=tickArgument,
        default=None,
        help="seconds between simulated market steps (default 1 at a terminal, 0 = still, when piped)",
    )
    parser.add_argument(
        "--data-dir",
        help="data directory (default $VELKOR_DATA_DIR or ~/.velkor): the key-value cache, the "
        "instrument and bar caches and the bar tables go there; the alias file "
        "(~/.velkor/aliases.json) and the formula files (~/.velkor/formulas) stay in the home "
        "directory, and strike lists (strikes-SYMBOL.txt) go to the working directory",
    )
    parser.add_argument(
        "--debug",
        action="store_true",
        help="show the kind of error and the traceback of failing commands",
    )
    parser.add_argument(
        "--raw",
        action="store_true",
        help="show answers in their exact Python form (for scripts) instead of as tables",
    )
    parser.add_argument(
        "--echo",
        action="store_true",
        help="print each line read, after the prompt, before its answer (a transcript of piped input)",
    )
    parser.add_argument(
        "--gateway-port",
        type=portArgument,
        metavar="PORT",
        help="serve the live state to web clients at ws://HOST:PORT/ws (0: any free port)",
    )
    parser.add_argument(
        "--gateway-host",
        default="127.0.0.1",
        metavar="HOST",
        help="address of the web clients' endpoint (default 127.0.0.1)",
    )
    args = parser.parse_args(argv)
    if args.ibkr:
        host, _, port = args.ibkr.rpartition(":")
        if not host or not port.isdigit() or not 1 <= int(port) <= 65535:
            parser.error(
                "--ibkr takes HOST:PORT (a port from 1 to 65535), for example 127.0.0.1:4001"
            )
        args.gateway = (host, int(port))
    return args
