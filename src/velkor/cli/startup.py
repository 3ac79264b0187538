"""The terminal's start-up, after the prompt shows: the command set and the cache are loaded, the
toolbar's colours are read (`prasquin`, which needs no broker), the broker gateway is reached,
and the quotes come back: the client's snapshot of the last session, in its order (`bivorant`),
then the start-up quote group (`fennigar`), or the default quotes when that group is not saved.

What does not depend on the other is built at the same time: the simulated gateway of the default
terminal starts first of all, in a process of its own (`velkor.cli.simulated`), before the prompt
is even made (`startSimulated`), so that its market is built beside the terminal's own start; the
broker is reached while the command set loads in a worker thread, and the cache opens in another
(its file's reads and writes wait on the disk, not on the command set); only the quotes wait for
all three. A line typed meanwhile waits for what it needs: one that needs no broker (the terminal's
`NO_BROKER_WORDS`) for the command set alone (`StartUp.loaded`), any other for the start-up to
end; none of the steps holds the event loop. What the start builds (the libraries, the command
set) lives as long as the terminal: the garbage collector is held off while it is built (its
passes over the growing heap were a tenth of the command set's load, and found next to nothing to
free), and at its end all of it is frozen out of the collector's full passes; so, from then on, is
what outlives each full pass (`freezeSurvivors`), full passes coming often enough that each walks
a few milliseconds of new objects, and a rare review at an idle moment frees the cycles that died
frozen (`Collector`).
"""

from __future__ import annotations

import asyncio
import contextlib
import gc
import os
import resource
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field

from loguru import logger

from . import terminal_log
from .host.session import CacheUnusable

# The quote group the terminal restores at every start (the group `pashvor` keeps clean).
STARTUP_GROUP = "global"
# The symbols started when no start-up group is saved (none: a new terminal starts with what its
# snapshot holds).
DEFAULT_QUOTES: tuple[str, ...] = ()


# A file the start notes its steps in, for bench/startup.py (unset, nothing is noted): each line is
# a step's name, the monotonic clock, the CPU its thread and its process had used by then. The
# bench sets the work its floor does too (the host's import, the command set's) apart from what
# the host adds by their CPU, which a busy machine stretches far less than their wall time.
MARKS = "VELKOR_START_MARKS"


def mark(name: str) -> None:
    """Notes a step of the start in the MARKS file, when one is set."""
    path = os.environ.get(MARKS)
    if path:
        with open(path, "a", encoding="ascii") as marks:
            marks.write(
                f"{name} {time.monotonic():.6f} {time.thread_time():.6f} {time.process_time():.6f}\n"
            )


class StartFailed(RuntimeError):
    """The terminal could not start (the gateway did not answer); said once, then it leaves."""


@dataclass
class StartUp:
    """What the start-up made: the simulated gateway of the default terminal (its process), the
    tasks that follow the session (the gateway's clock) and the line that greets the session."""

    simulated: object = None
    tasks: list = field(default_factory=list)
    banner: str = ""
    unstarted: BaseException | None = None  # why the simulated gateway's process did not start
    collecting: bool = False  # the collector ran before the start held it off
    # Set once the command set has loaded: a line that needs no broker runs from then on.
    loaded: asyncio.Event = field(default_factory=asyncio.Event)
    # The gateway being reached (`reachGateway`), while the start runs.
    reaching: asyncio.Task | None = None
    # Held by a line that runs before the start has ended: the quotes come back between such
    # lines, never within one (a line tells the rows it added).
    lines: asyncio.Lock = field(default_factory=asyncio.Lock)

    def failing(self) -> bool:
        """Whether the start is known to fail already (the gateway could not be reached), though
        it has not ended yet (it ends once the command set has loaded)."""
        reaching = self.reaching
        if reaching is None or not reaching.done() or reaching.cancelled():
            return False
        return reaching.exception() is not None

    def holdCollector(self) -> None:
        """Holds the garbage collector off while the start builds what lasts (`releaseCollector`)."""
        self.collecting = self.collecting or gc.isenabled()
        gc.disable()

    def releaseCollector(self) -> None:
        if self.collecting:
            self.collecting = False
            gc.enable()

    async def stop(self) -> None:
        self.releaseCollector()
        if COLLECTOR is not None:
            COLLECTOR.stop()
        for task in self.tasks:
            task.cancel()
        if self.simulated is not None:
            await self.simulated.stop()


async def prepare(host, load, loaded: asyncio.Event | None = None) -> None:
    """Before connecting: the command set (`load`, in a worker thread) and, beside it in another,
    the cache and the instrument database, then the toolbar's colours stored for this client.
    `loaded` is set once all are there."""
    opening = asyncio.ensure_future(asyncio.to_thread(openCache, host))
    try:
        await asyncio.to_thread(load, host)
    finally:
        await opening
    if loaded is not None:
        loaded.set()
        mark("loaded")
    await quietly(host, "prasquin", "")


def openCache(host) -> None:
    host.cache  # noqa: B018  (said once, naming its file, when it cannot be opened)
    openInstruments(host)


def openInstruments(host) -> None:
    """The instrument database (the ticks a close's or an order's price is rounded to), opened
    before the first line as the cache is, beside the command set's load: a first `positions`
    opened it, a tenth of its line. One that cannot be opened is said by the first command that
    needs it."""
    with contextlib.suppress(Exception):
        host.idb  # noqa: B018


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
    """The simulated gateway of the default terminal, in a process of its own, on a free loopback
    port, stepping its market every `args.tick` seconds (0: a still market); answered once its
    process runs (its `listening` waits for it to listen)."""
    from .simulated import SimulatedGateway

    return await SimulatedGateway.spawn(args.seed, args.clock, args.tick or 0.0, args.client_id)


async def startSimulated(args, started: StartUp) -> None:
    """Starts the simulated gateway's process (none for --ibkr), first of all: its market takes
    seconds to build, beside the prompt and the command set. Why it could not start is kept, and
    said by the start (`reachGateway`)."""
    if args.ibkr or started.simulated is not None or started.unstarted is not None:
        return  # none to start, or started already
    from .simulated import GatewayNotStarted

    try:
        started.simulated = await simulatedGateway(args)
    except (GatewayNotStarted, OSError) as error:
        started.unstarted = error


async def reachGateway(host, args, started: StartUp) -> None:
    """Connects the host to its gateway: the one --ibkr names, else the simulated one (started
    here when `startSimulated` has not started it); raises StartFailed when it cannot be reached."""
    if args.ibkr:
        address = args.gateway
    else:
        from .simulated import GatewayNotStarted

        await startSimulated(args, started)
        try:
            if started.unstarted is not None:
                raise started.unstarted
            address = await started.simulated.listening()
        except (GatewayNotStarted, OSError) as error:
            raise StartFailed(f"Could not start the simulated gateway: {error}") from error
    try:
        await host.connectGateway(*address)
    except (TimeoutError, OSError, ConnectionError) as error:
        raise StartFailed(
            f"Could not connect to the gateway at {address[0]}:{address[1]}: "
            f"{str(error) or type(error).__name__}"
        ) from error
    if started.simulated is None:
        where = f"gateway {args.ibkr}"
    else:
        where = (
            f"simulated broker (seed {args.seed}, account {host.accountId}) through its "
            f"gateway at {address[0]}:{address[1]}"
        )
    started.banner = (
        f"Velkor terminal on the {where}. An empty line shows the quotes, '?' the commands; "
        "'quit' leaves."
    )


async def startUp(host, args, load, started: StartUp) -> None:
    """The whole start; raises StartFailed when the gateway cannot be reached. The gateway is
    reached while the command set loads; the quotes come back once both are there."""
    started.holdCollector()
    reaching = started.reaching = asyncio.get_running_loop().create_task(
        reachGateway(host, args, started)
    )
    try:
        await prepare(host, load, started.loaded)
        await reaching
    finally:
        if not reaching.done():
            reaching.cancel()
            with contextlib.suppress(BaseException):
                await reaching
    terminal_log.say(sys.stderr, started.banner)
    async with started.lines:
        await restoreQuotes(host)
    # What the start sent (the account's requests, the quotes restored) is no line's: the first
    # line does not wait for its answers (a line typed at once waited out SETTLE_WAIT for them).
    from .host.gateway_clock import GatewayClock

    if isinstance(host.gatewayClock, GatewayClock):
        host.gatewayClock.settled()
    # What the start built (libraries, the command set, the market) lives as long as the
    # terminal: it leaves the collector's full passes, which otherwise walk all of it (100 to
    # 200 ms holding the loop, in the middle of whatever line piles up enough new objects).
    gc.freeze()
    freezeSurvivors(paceIdle(host))
    started.releaseCollector()


# The collector's third threshold while the terminal runs (`gc.set_threshold`): the passes of
# the middle generation before a full one. At 0 a full pass comes in place of every other one, so
# each walks only what outlived the last two (the lines' new objects since), never what a large
# load (a first `positions` of thousands, an eviction's thousands of closes) piled up. Read at
# each look (`REVIEW_LOOK`).
FULL_PASS_THRESHOLD = 0
# The terminal's memory (its largest resident size yet) may grow by this share of what it was at
# the last review before the collector looks at the frozen objects once more (`Collector.review`):
# a frozen object freed by its last reference goes at once, but a cycle of them that dies is
# freed by a review alone. Read at each look.
REVIEW_GROWTH = 2.0
# The objects the collector's full passes must have found dead in cycles since the last review
# before one is due, besides the growth. A full pass freezes, alive, about as many of the
# short-lived cycles as it finds dead (a redraw's, a line's), which then die frozen: what it finds
# tells what a review would free. Where the full passes find none, the growth is what the session
# holds (a first `positions` of 3,000), which a review walks for nothing, holding the loop 0.2 s
# to 0.7 s. The terminal's own lines leave no cycles: a review is for those of the libraries it
# runs (the prompt's redraws). Read at each look.
REVIEW_EVIDENCE = 100_000
# Seconds without any pass of the collector (no line piles up objects) before a review that is
# due runs, nothing waiting on the client library's pace either; and how often it is looked for.
# Read at each look.
REVIEW_QUIET = 2.0
REVIEW_LOOK = 1.0
# Seconds since the trader last pressed a key at the prompt or a line ran (`active`) before a
# review that is due runs: it walks every object the session holds, a key pressed meanwhile
# waiting for it, so it waits for a trader who has stepped away. Read at each look.
REVIEW_AWAY = 30.0


class Collector:
    """The collector's policy while the terminal runs: what outlives a full pass is frozen out of
    the next ones, full passes come often (each walks what is new since the last), and a review
    at an idle moment frees the cycles that died among the frozen objects, once its full passes
    have found cycles (`found`) and the memory has grown."""

    def __init__(self, idle: Callable[[], bool] | None = None):
        self.reviewed = memory()  # at the last review (or the start's end)
        self.idle = idle or (lambda: True)  # whether no request waits on the library's pace
        self.lastPass = time.monotonic()
        self.lastActive = self.lastPass  # the trader's last key or line (`active`)
        self.looking: asyncio.TimerHandle | None = None
        self.reviews = 0
        self.found = 0  # the objects its full passes freed in cycles since the last review
        self.held = 0.0  # seconds the last review held the loop
        self._threshold = gc.get_threshold()  # as found, given back at `stop`

    def __call__(self, phase: str, info: dict) -> None:
        # any thread's pass (a worker's too): a mark and a freeze, nothing of the loop's
        if phase != "stop":
            return
        self.lastPass = time.monotonic()
        if info["generation"] == 2:
            # as many cycles as it finds dead it freezes alive, to die frozen (a redraw's, a
            # line's): what a review would free, told without walking the frozen objects
            self.found += info.get("collected", 0)
            gc.freeze()

    def active(self) -> None:
        """The trader pressed a key or a line runs: no review for REVIEW_AWAY seconds."""
        self.lastActive = time.monotonic()

    def due(self) -> bool:
        """Whether the collector's full passes have found REVIEW_EVIDENCE objects in cycles and the
        terminal's memory has grown by REVIEW_GROWTH since the last review (the count of frozen
        objects walks all of them: a tenth of a second of the loop)."""
        from velkor.helpers import amountSetting, boundSetting

        growth = amountSetting(__name__, "REVIEW_GROWTH") or 0.0
        evidence = boundSetting(__name__, "REVIEW_EVIDENCE") or 0
        return self.found >= evidence and memory() > self.reviewed * (1.0 + growth)

    def look(self) -> None:
        """Sets the full passes' threshold, and reviews when a review is due, the collector
        has made no pass for REVIEW_QUIET seconds and the trader has been away for REVIEW_AWAY;
        looks again in REVIEW_LOOK seconds."""
        from velkor.helpers import boundSetting, secondsSetting

        every = secondsSetting(__name__, "REVIEW_LOOK", least=0.01) or 0.01
        threshold = boundSetting(__name__, "FULL_PASS_THRESHOLD") or 0
        quiet = secondsSetting(__name__, "REVIEW_QUIET") or 0.0
        away = secondsSetting(__name__, "REVIEW_AWAY") or 0.0
        due = self.due()
        self.looking = asyncio.get_running_loop().call_later(every, self.look)
        young, middle, _ = gc.get_threshold()
        gc.set_threshold(young, middle, threshold)
        now = time.monotonic()
        if due and now - self.lastPass >= quiet and now - self.lastActive >= away and self.idle():
            self.review()

    def review(self) -> int:
        """One pass over every object, the frozen ones with the rest, then all frozen again:
        the number of objects it freed."""
        began = time.perf_counter()
        gc.unfreeze()
        freed = gc.collect()
        gc.freeze()
        restart()
        self.held = time.perf_counter() - began
        self.reviewed = memory()
        self.reviews += 1
        self.found = 0
        return freed

    def stop(self) -> None:
        """The policy ends: the collector's threshold as it was, nothing frozen by it since."""
        if self.looking is not None:
            self.looking.cancel()
            self.looking = None
        with contextlib.suppress(ValueError):
            gc.callbacks.remove(self)
        gc.set_threshold(*self._threshold)


def memory() -> int:
    """The largest resident size the process has had (in its system's unit)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def restart() -> None:
    """The collector's count of what its full passes keep starts again from what is not frozen:
    it leaves the next full pass until the oldest generation has grown by a quarter of what the
    last full pass kept, which a pass before the freeze made all of the start's."""
    gc.collect()  # over what is not frozen: next to nothing


# The terminal's policy once its start has ended (`freezeSurvivors`).
COLLECTOR: Collector | None = None


def active() -> None:
    """The trader pressed a key or a line runs (`Collector.active`): said by the prompt and the
    line runner."""
    if COLLECTOR is not None:
        COLLECTOR.active()


def paceIdle(host) -> Callable[[], bool]:
    """Whether nothing of `host` waits on the client library's pace (a paced eviction of
    thousands allocates little for seconds on end, and is no idle moment)."""
    pace = getattr(host, "pace", None)
    if pace is None:
        return lambda: True
    return lambda: pace.waiting == 0 and not pace.hold.holding


def freezeSurvivors(idle: Callable[[], bool] | None = None) -> Collector:
    """What outlives a full pass of the collector is the session's (the account and its
    thousand positions' contracts, lines and rows, the working orders, the quotes) and is frozen
    out of the next passes, so that each walks only what is new since the last, not all that the
    session has gathered (a pass holds the loop in whatever line comes then); full passes come
    in place of every other pass of the middle generation (FULL_PASS_THRESHOLD), so that what a
    large load piles up is walked in passes of a few milliseconds, each object by one full pass.
    What a frozen object holds is still freed when its last reference goes; a cycle among frozen
    objects that dies waits for a review (`Collector.review`), at an idle moment once the
    terminal's memory has grown by REVIEW_GROWTH and `idle()` holds (`paceIdle`). Called on the
    loop, which it looks from, once what the start built is frozen."""
    global COLLECTOR
    if COLLECTOR is None or COLLECTOR not in gc.callbacks:
        restart()
        COLLECTOR = Collector(idle)
        gc.callbacks.append(COLLECTOR)
    if COLLECTOR.looking is not None:
        COLLECTOR.looking.cancel()
    COLLECTOR.look()
    return COLLECTOR
