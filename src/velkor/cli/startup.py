"""The terminal's start-up, after the prompt shows: the command set and the cache are loaded, the
toolbar's colours are read (`prasquin`, which needs no broker), the broker gateway is reached,
and the quotes come back: the client's snapshot of the last session, in its order (`bivorant`),
then the start-up quote group (`fennigar`), or the default quotes when that group is not saved.

A line typed meanwhile waits for the start-up to end; none of the steps holds the event loop (the
command set and the simulated market are built in worker threads). At its end, what it built is
frozen out of the garbage collector's full passes.
"""

from __future__ import annotations

import asyncio
import gc
import sys
from dataclasses import dataclass, field

from loguru import logger

from . import terminal_log
from .host.session import CacheUnusable

# The quote group the terminal restores at every start (the group `pashvor` keeps clean).
STARTUP_GROUP = "global"
# The symbols started when no start-up group is saved (none: a new terminal starts with what its
# snapshot holds).
DEFAULT_QUOTES: tuple[str, ...] = ()


class StartFailed(RuntimeError):
    """The terminal could not start (the gateway did not answer); said once, then it leaves."""


@dataclass
class StartUp:
    """What the start-up made: the simulated gateway of the default terminal and the tasks that
    follow the session (the market's steps, the gateway's clock)."""

    simulated: object = None
    tasks: list = field(default_factory=list)
    banner: str = ""

    async def stop(self) -> None:
        for task in self.tasks:
            task.cancel()
        if self.simulated is not None:
            await self.simulated.stop()


async def prepare(host, load) -> None:
    """Before connecting: the command set and the cache (`load`, in a worker thread), then the
    toolbar's colours stored for this client."""
    await asyncio.to_thread(load, host)
    await quietly(host, "prasquin", "")


async def restoreQuotes(host) -> None:
    """After connecting: the snapshot of this client's quotes, each contract in its stored order,
    then the start-up group, or the default quotes when it is not saved. A start-up group that
    was never saved is taken as not restored without asking `fennigar`, whose error line for a
    missing group would otherwise greet every new terminal."""
    await knowSpreadLegs(host)
    await quietly(host, "bivorant", "")
    restored = False
    if STARTUP_GROUP and _saved(host, STARTUP_GROUP):
        restored = await quietly(host, "fennigar", STARTUP_GROUP)
    if restored is False and DEFAULT_QUOTES:
        await quietly(host, "add", " ".join(f'"{symbol}"' for symbol in DEFAULT_QUOTES))


async def knowSpreadLegs(host) -> None:
    """The legs of the snapshot's spreads, qualified before the spreads are handed over: a new
    session knows none of them, and a gateway asked for a spread's quote by leg ids alone may
    not either (the quote table also names a spread by its legs' symbols)."""
    from ib_async import Bag

    try:
        stored = host.cache.get(("quotes", f"client-{host.clientId}")) or {}
        bags = [c for c in stored.get("contracts", []) if isinstance(c, Bag)]
        if bags:
            await host.qualify(*bags)
    except CacheUnusable:  # said once, when the cache was opened
        pass
    except Exception as error:  # bivorant reads the record again and decides
        logger.warning("At start-up, the legs of the saved spreads could not be found: {}", error)


def _saved(host, group: str) -> bool:
    try:
        return bool(host.cache.get(("quotes", group)))
    except CacheUnusable:  # said once, when the cache was opened
        return False


async def quietly(host, word: str, text: str):
    """Runs one start-up command; a failure is said and the start goes on without it."""
    try:
        return await host.runop(word, text)
    except CacheUnusable:  # said once, naming its file, when the cache was opened
        return None
    except Exception as error:
        logger.warning("At start-up, {} {} could not run: {}", word, text, error)
        return None


async def simulatedGateway(args):
    """The simulated gateway of the default terminal, built off the event loop (its market reads
    the exchange calendar), listening on a free loopback port."""
    from ..sim.broker import SimClock
    from ..sim.gateway import SimGateway

    clock = SimClock(args.clock, frozen=args.clock is not None)
    gateway = await asyncio.to_thread(SimGateway, args.seed, clock, clientId=args.client_id)
    await gateway.start("127.0.0.1", 0)
    return gateway


async def startUp(host, args, load, started: StartUp) -> None:
    """The whole start, in order; raises StartFailed when the gateway cannot be reached."""
    await prepare(host, load)
    if args.ibkr:
        address = args.gateway
    else:  # the simulated gateway, in this process, reached over the wire as any gateway
        started.simulated = await simulatedGateway(args)
        address = started.simulated.address
    try:
        await host.connectGateway(*address)
    except (TimeoutError, OSError, ConnectionError) as error:
        raise StartFailed(
            f"Could not connect to the gateway at {address[0]}:{address[1]}: "
            f"{error or type(error).__name__}"
        ) from error
    if started.simulated is None:
        where = f"gateway {args.ibkr}"
    else:
        host.simGateway = started.simulated  # the market behind it, for scripts that set it up
        where = (
            f"simulated broker (seed {args.seed}, account {host.accountId}) through its "
            f"gateway at {address[0]}:{address[1]}"
        )
    terminal_log.say(
        sys.stderr,
        f"Velkor terminal on the {where}. An empty line shows the quotes, '?' the commands; "
        "'quit' leaves.",
    )
    await restoreQuotes(host)
    # What the start built (libraries, the command set, the market) lives as long as the
    # terminal: it leaves the collector's full passes, which otherwise walk all of it (100 to
    # 200 ms holding the loop, in the middle of whatever line piles up enough new objects).
    gc.freeze()
