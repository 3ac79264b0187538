"""Watchlists at scale, the commands' and the host's own work: `add` of N option symbols into the
live quote table, then `plonter` pruning all of them from the client snapshot that `add` stored
(and so out of the live table), on the simulated broker's in-process face (not the terminal over
the wire, where the client library's pacing, 45 requests a second, sets the pace of an `add`),
for N = 500, 1000, 2000 and 4000, the sizes interleaved over three
rounds and each size's best round kept. Printed as the cost per symbol; a linear command keeps
it flat, so the ratio of the largest size's cost per symbol to the smallest's must stay at or
below 1.5 (noise allowed; a quadratic one doubles with each size).
    .venv/bin/python bench/watchlists.py [sizes...]
"""

import asyncio
import tempfile
import time
from datetime import datetime

from harness import arguments
from loguru import logger

from velkor.cli import VUZADevovidEdi
from velkor.sim.broker import SimClock
from velkor.sim.market import EASTERN, SimMarket

MARKET_TIME = datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN)
SIZES = (500, 1000, 2000, 4000)
ROUNDS = 3
FLAT = 1.5


def option_symbols(count: int) -> list[str]:
    """The first `count` listed SPY options (calls and puts of every expiration)."""
    market = SimMarket(7, SimClock(MARKET_TIME, frozen=True))
    symbols = [
        f"SPY{expiry[2:]}{right}{int(strike * 1000):08d}"
        for expiry, strikes in market.ladders["SPY"].items()
        for strike in strikes
        for right in "CP"
    ]
    assert len(symbols) >= count, f"the simulated market lists {len(symbols)} SPY options"
    return symbols[:count]


async def one_size(count: int) -> tuple[float, float]:
    """Seconds per symbol of `add` and of `plonter` on a new host."""
    symbols = option_symbols(count)
    with tempfile.TemporaryDirectory() as data:
        host = VUZADevovidEdi.simulated(7, SimClock(MARKET_TIME, frozen=True), dataDir=data)
        try:
            await host.runop("alias", "")  # the command set is loaded before the clock starts
            start = time.perf_counter()
            added = await host.runop("add", " ".join(symbols))
            add = time.perf_counter() - start
            assert len(added["added"]) == count and not added["failed"], added["failed"][:5]
            start = time.perf_counter()
            await host.runop("plonter", f"client-{host.clientId} SPY*")
            prune = time.perf_counter() - start
            assert not host.quoteState, f"{len(host.quoteState)} quotes left"
        finally:
            host.close()
    return add / count, prune / count


def main():
    sizes = arguments.sizes(__doc__, SIZES, "option symbols added and pruned, a case each")
    import velkor.cmds.dispatch as dispatch

    # A line of 4000 symbols is past the terminal's bound on words per line: lifted here, since
    # what is measured is the commands' cost per symbol (never lowered: plonter's line has words).
    dispatch.MAX_ARGUMENT_WORDS = max(dispatch.MAX_ARGUMENT_WORDS, *sizes)
    logger.remove()  # a log line per symbol would measure the terminal, not the commands
    best = {n: (float("inf"), float("inf")) for n in sizes}
    for _ in range(ROUNDS):
        for n in sizes:
            add, prune = asyncio.run(one_size(n))
            best[n] = (min(best[n][0], add), min(best[n][1], prune))
    rows = [(n, *best[n]) for n in sizes]
    print(f"{'symbols':>8} {'add ms/symbol':>14} {'plonter ms/symbol':>18}")
    for n, add, prune in rows:
        print(f"{n:>8} {add * 1e3:>14.3f} {prune * 1e3:>18.3f}")
    for name, column in (("add", 1), ("plonter", 2)):
        ratio = rows[-1][column] / rows[0][column]
        verdict = "flat" if ratio <= FLAT else "NOT FLAT"
        print(
            f"{name:<8} cost per symbol at {rows[-1][0]} / at {rows[0][0]}: x{ratio:.2f}"
            f"   target <= {FLAT}: {verdict}"
        )


if __name__ == "__main__":
    main()
