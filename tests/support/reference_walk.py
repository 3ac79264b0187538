"""The walk along references from what a command can reach to the broker client, and the bypasses
planted to show that it finds each kind (tests/repo/test_gate_wall.py runs it).

What a command reaches: `state` (the host, its broker port `ib` among its parts), the command
classes and the project's modules, and what any line of Python reaches without being handed
anything: `sys.modules`, `builtins`, the log's sinks and the standard logging's handlers, the
signal handlers, the current context's variables. From there the walk follows every reference the
collector sees (`gc.get_referents`, and a weak reference's referent), and stops only at:

- the two holders of the client the design names: the order gate and the host's broker session;
- what belongs to the interpreter and the libraries rather than to the process's own objects:
  their modules and classes (a module or class of the project, or one made at run time, is
  walked), code, and the event loop, which holds the connection for the session;
- the far side of the wire (the simulated gateway a test keeps beside the host).

It fails on an instance of the client library's classes or of the in-process broker, and on the
client's connection: its transport and its socket. What it cannot see: a reference held by native
code the collector is not told of, and code that looks the client up at run time (the collector's
list of every object, the loop's internals); a line that does either is read by the spelling
check of the sources (tests/repo/test_habits.py).

Run as a program (`python -m support.reference_walk FACE`), it makes a host on the simulated
broker (FACE "in process") or on the simulated gateway over the wire ("over the wire"), walks it
clean, then plants each bypass of `PLANTS` in turn, walks, and takes it out again; it prints a
JSON map: "clean" (the paths found) and, by plant, the paths found with it in place.
"""

from __future__ import annotations

import asyncio
import builtins
import contextvars
import functools
import gc
import json
import logging
import os
import signal
import sys
import tempfile
import threading
import types
import weakref
from datetime import datetime

from ib_async import IB
from ib_async.client import Client
from ib_async.connection import Connection
from ib_async.wrapper import Wrapper
from velkor.sim.broker import SimBroker

# What sends to the broker, or leads straight to what does (a wrapper names its client), and the
# in-process broker that stands in for them.
RAW = (IB, Client, Wrapper, Connection, SimBroker)
OWN = ("velkor", "halvix", "mortiva")
# The libraries' and the interpreter's own files: their modules and classes are not walked.
_LIBRARY_ROOTS = tuple(
    {os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix)}
    | {os.path.realpath(p) for p in sys.path if "site-packages" in p}
)
_STOP_KINDS = (types.CodeType, asyncio.AbstractEventLoop, types.BuiltinFunctionType)


def _library(module) -> bool:
    """Whether `module` is the interpreter's or an installed library's (not walked)."""
    name = getattr(module, "__name__", "") or ""
    if name.split(".")[0] in OWN:
        return False
    if name in sys.builtin_module_names or name in ("builtins", "sys"):
        return True
    spec = getattr(module, "__spec__", None)
    if spec is not None and spec.origin in ("frozen", "built-in"):
        return True
    path = getattr(module, "__file__", None)
    return path is not None and os.path.realpath(path).startswith(_LIBRARY_ROOTS)


class Walk:
    """One walk: `holders` (types) end it, `raw` (ids) are the client's connection ends besides
    the RAW instances, `far` (types) the far side."""

    def __init__(self, holders: tuple, raw_ids: set[int], far: tuple = ()):
        self.holders, self.raw_ids, self.far = holders, raw_ids, far
        self.libraryDicts = {}
        self.libraryModules = set()
        for name, module in list(sys.modules.items()):
            if isinstance(module, types.ModuleType) and _library(module):
                self.libraryDicts[id(vars(module))] = name
                self.libraryModules.add(id(module))

    def _stops(self, obj) -> bool:
        if isinstance(obj, self.holders) or isinstance(obj, self.far):
            return True
        if isinstance(obj, _STOP_KINDS) and not isinstance(obj, types.BuiltinMethodType):
            return True
        if isinstance(obj, types.BuiltinMethodType) and obj.__self__ is None:
            return True
        if isinstance(obj, types.ModuleType):
            return id(obj) in self.libraryModules or _library(obj)
        if isinstance(obj, type):
            return _library(sys.modules.get(obj.__module__)) if obj.__module__ else True
        if isinstance(obj, dict) and id(obj) in self.libraryDicts:
            return True
        return False

    def _raw(self, obj) -> bool:
        return isinstance(obj, RAW) or id(obj) in self.raw_ids

    def paths(self, roots: list[tuple[str, object]], depth: int = 40) -> list[str]:
        """Each path from `roots` to the client, breadth first (the shortest through each object
        on the way); every path to it is told, none walked past it."""
        seen, kept, found = set(), [], []
        level = []
        for name, root in roots:
            if id(root) not in seen:
                seen.add(id(root))
                kept.append(root)
                level.append((root, name))
        for _ in range(depth):
            following = []
            for obj, path in level:
                for step, reached in _links(obj):
                    if self._raw(reached):
                        found.append(
                            f"{path}{step}: {type(reached).__module__}.{type(reached).__name__}"
                        )
                        continue
                    if reached is None or id(reached) in seen or self._stops(reached):
                        continue
                    seen.add(id(reached))
                    kept.append(reached)  # alive while the walk runs: no id is reused
                    following.append((reached, path + step))
            level = following
            if not level:
                break
        return found


_LEAVES = (str, bytes, bytearray, int, float, complex, bool, type(None), range)


def _links(obj):
    """(step, object) of what `obj` refers to: what the collector sees, named where it can be."""
    if isinstance(obj, _LEAVES):
        return
    if isinstance(obj, weakref.ref):
        yield "()", obj()
        return
    referents = gc.get_referents(obj)
    if not referents:
        return
    names = _names(obj)
    for child in referents:
        yield names.get(id(child), f" -> {type(child).__name__}"), child


def _names(obj) -> dict[int, str]:
    """What `obj` calls the objects it refers to, by their id."""
    names: dict[int, str] = {}

    def name(child, step):
        names.setdefault(id(child), step)

    try:
        if isinstance(obj, dict):
            for key, value in list(obj.items()):
                name(value, f"[{key!r:.40}]")
                name(key, f"[key {key!r:.40}]")
        elif isinstance(obj, (list, tuple)):
            for i, item in enumerate(obj):
                name(item, f"[{i}]")
        elif isinstance(obj, types.CellType):
            name(obj.cell_contents, ".cell_contents")
        elif isinstance(obj, types.MethodType):
            name(obj.__self__, ".__self__")
            name(obj.__func__, ".__func__")
        elif isinstance(obj, types.FunctionType):
            name(obj.__closure__, ".__closure__")
            name(obj.__globals__, f" (globals of {obj.__module__})")
            name(obj.__defaults__, ".__defaults__")
            name(obj.__kwdefaults__, ".__kwdefaults__")
        elif isinstance(obj, types.FrameType):
            for key, value in obj.f_locals.items():
                name(value, f" (local {key})")
            name(obj.f_back, ".f_back")
        elif isinstance(obj, (types.CoroutineType, types.GeneratorType, types.AsyncGeneratorType)):
            frame = (
                getattr(obj, "cr_frame", None)
                or getattr(obj, "gi_frame", None)
                or getattr(obj, "ag_frame", None)
            )
            if frame is not None:
                for key, value in frame.f_locals.items():
                    name(value, f" (local {key})")
        elif isinstance(obj, types.TracebackType):
            name(obj.tb_frame, ".tb_frame")
            name(obj.tb_next, ".tb_next")
        elif isinstance(obj, BaseException):
            name(obj.__traceback__, ".__traceback__")
            name(obj.args, ".args")
        elif isinstance(obj, functools.partial):
            name(obj.func, ".func")
            name(obj.args, ".args")
        if isinstance(obj, types.ModuleType):
            for key, value in vars(obj).items():
                name(value, f".{key}")
        own = getattr(obj, "__dict__", None)
        if isinstance(own, dict):
            name(own, ".__dict__")
            for key, value in own.items():
                name(value, f".{key}")
        for cls in type(obj).__mro__:
            for slot in (
                getattr(cls, "__slots__", ())
                if isinstance(getattr(cls, "__slots__", ()), tuple)
                else ()
            ):
                try:
                    name(object.__getattribute__(obj, slot), f".{slot}")
                except (AttributeError, TypeError):
                    pass
    except Exception:  # an object that cannot be looked into by name is still walked
        pass
    return names


def ambient_roots() -> list[tuple[str, object]]:
    """What any line of Python reaches without being handed anything."""
    from loguru import logger

    roots: list[tuple[str, object]] = [
        ("sys.modules", dict(sys.modules)),
        ("builtins", vars(builtins)),
        ("loguru sinks", dict(logger._core.handlers)),
        ("the current context", dict(contextvars.copy_context().items())),
    ]
    loggers = [logging.getLogger(), *logging.Logger.manager.loggerDict.values()]
    roots.append(("logging handlers", [getattr(each, "handlers", []) for each in loggers]))
    handlers = {}
    for number in signal.valid_signals():
        try:
            handlers[signal.Signals(number).name] = signal.getsignal(number)
        except (ValueError, OSError):
            pass
    roots.append(("signal handlers", handlers))
    return roots


def command_roots() -> list[tuple[str, object]]:
    """The command classes, by word."""
    try:
        from velkor.cmds import OP_MAP
    except ImportError:
        return []
    return [(f"command {word}", cls) for words in OP_MAP.values() for word, cls in words.items()]


def walk_host(host, far=()) -> list[str]:
    """The paths from what a command reaches on `host` to the host's broker client."""
    from velkor.cli.host.broker_calls import BrokerSession
    from velkor.ordergate import OrderGate

    raw_ids = set()
    client = host._broker
    conn = getattr(getattr(client, "client", None), "conn", None)
    transport = getattr(conn, "transport", None)
    if transport is not None:
        raw_ids.add(id(transport))
        sock = transport.get_extra_info("socket")
        if sock is not None:
            raw_ids.add(id(sock))
    walk = Walk((OrderGate, BrokerSession), raw_ids, far)
    return walk.paths([("state", host), *command_roots(), *ambient_roots()])


# ---- the bypasses planted: each puts the client (or its connection) in reach, and takes it out


class _Forward:
    """A `__getattr__` forward: every name read on it is read on what it forwards to."""

    def __init__(self, target):
        self._target = target

    def __getattr__(self, name):
        return getattr(self._target, name)


class _Handler(logging.Handler):
    def __init__(self, client):
        super().__init__()
        self.client = client


_PLANTED = contextvars.ContextVar("planted")


async def _holding(client):
    await asyncio.sleep(3600)


def _on(host, name, value):
    """Sets `host.<name>` (a part's attribute when `name` is dotted) and the undoing of it."""
    *parts, last = name.split(".")
    owner = functools.reduce(getattr, parts, host)
    setattr(owner, last, value)
    return lambda: delattr(owner, last)


def _plant_task(host, client):
    task = asyncio.ensure_future(_holding(client))
    undo = _on(host, "quotes.planted", task)
    return lambda: (task.cancel(), undo())


def _plant_signal(host, client):
    before = signal.signal(signal.SIGUSR2, lambda *_: client)
    return lambda: signal.signal(signal.SIGUSR2, before)


def _plant_handler(host, client):
    handler = _Handler(client)
    logging.getLogger("velkor.planted").addHandler(handler)
    return lambda: logging.getLogger("velkor.planted").removeHandler(handler)


def _plant_sink(host, client):
    from loguru import logger

    sink = logger.add(functools.partial(lambda client, message: None, client))
    return lambda: logger.remove(sink)


def _plant_announcement(host, client):
    def listener(entry):
        return client

    host.announcements.entryUpdated += listener

    def undo():
        host.announcements.entryUpdated -= listener

    return undo


def _plant_event(host, client):
    method = client.positions
    host.ib.errorEvent.connect(method)
    return lambda: host.ib.errorEvent.disconnect(method)


def _plant_contextvar(host, client):
    token = _PLANTED.set(client)
    return lambda: _PLANTED.reset(token)


def _plant_module(host, client):
    stash = types.ModuleType("planted_stash")
    stash.client = client
    sys.modules["planted_stash"] = stash
    return lambda: sys.modules.pop("planted_stash")


def _plant_traceback(host, client):
    try:
        (lambda held: 1 / 0)(client)
    except ZeroDivisionError as error:
        failure = error
    return _on(host, "planted", failure)


def _plant_cache(host, client):
    @functools.lru_cache
    def cached(value):
        return 1

    cached(client)
    return _on(host, "planted", cached)


def _plant_builtins(host, client):
    builtins.planted_client = client
    return lambda: delattr(builtins, "planted_client")


def _plant_class(host, client):
    from velkor.cli.host.quote_table import QuoteTable

    QuoteTable.planted = client
    return lambda: delattr(QuoteTable, "planted")


def _plant_global(host, client):
    from velkor.cli.display import numbers

    numbers.planted = client
    return lambda: delattr(numbers, "planted")


def _plant_thread(host, client):
    return _on(host, "planted", threading.Thread(target=print, args=(client,)))


def _plant_generator(host, client):
    return _on(host, "planted", (each for each in [client]))


def _plant_future(host, client):
    future = asyncio.get_running_loop().create_future()
    future.set_result(client)
    return _on(host, "planted", future)


def _plant_timer(host, client):
    timer = asyncio.get_running_loop().call_later(3600, print, client)
    undo = _on(host, "planted", timer)
    return lambda: (timer.cancel(), undo())


def _transport(host):
    return host._broker.client.conn.transport


# (kind, plant(host, client) -> undo); the first six are the paths a port that forwards the client's
# own names leaves open: a bound method of the client lent as a read, a laned read's closure over the client's
# method, an event holding the client's own listener, the client's own event handed on, and the
# connection's transport and socket.
PLANTS = {
    "a bound method of the client lent as a read": lambda h, c: _on(h, "planted", c.positions),
    "a laned read's closure over the client's method": lambda h, c: _on(
        h, "pace.planted", (lambda read: lambda *a: read(*a))(c.reqHistoricalDataAsync)
    ),
    "an event holding the client's listener": _plant_event,
    "the client's own event handed on": lambda h, c: _on(h, "quotes.lines.planted", c.errorEvent),
    "the connection's transport": lambda h, c: _on(h, "planted", _transport(h)),
    "the connection's socket": lambda h, c: _on(
        h, "planted", _transport(h).get_extra_info("socket")
    ),
    "a logging handler": _plant_handler,
    "a log sink": _plant_sink,
    "a task's frame locals": _plant_task,
    "a signal handler": _plant_signal,
    "a __getattr__ forward": lambda h, c: _on(h, "planted", _Forward(c)),
    "a listener in an announcement": _plant_announcement,
    "a contextvar": _plant_contextvar,
    "sys.modules": _plant_module,
    "traceback frames": _plant_traceback,
    "an lru_cache": _plant_cache,
    "builtins": _plant_builtins,
    "a class attribute of the project's": _plant_class,
    "a module global of the project's": _plant_global,
    "a weak reference": lambda h, c: _on(h, "planted", weakref.ref(c)),
    "a partial's arguments": lambda h, c: _on(h, "planted", functools.partial(print, c)),
    "a default argument": lambda h, c: _on(h, "planted", (lambda held=c: held)),
    "a generator's frame": _plant_generator,
    "a thread's arguments": _plant_thread,
    "a dict key": lambda h, c: _on(h, "planted", {c: 1}),
    "an exception's arguments": lambda h, c: _on(h, "planted", RuntimeError(c)),
    "a future's result": _plant_future,
    "a timer's arguments": _plant_timer,
}


async def _host(face: str, data_dir: str):
    from support.sim import SEED
    from support.simgateway import settle
    from velkor.cli import VUZADevovidEdi
    from velkor.sessions import EASTERN
    from velkor.sim.broker import SimClock
    from velkor.sim.gateway import SimGateway

    clock = SimClock(datetime(2026, 1, 6, 10, 30, tzinfo=EASTERN), frozen=True)
    if face == "in process":
        host = VUZADevovidEdi.simulated(SEED, clock, dataDir=data_dir)
        await host.addQuotes(["AAPL"])
        await host.runop("buy", "AAPL 1 LMT 100")
        return host, None
    gateway = SimGateway(SEED, clock, clientId=1, masterClientId=1)
    address = await gateway.start("127.0.0.1", 0)
    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=data_dir)
    await host.addQuotes(["AAPL"])
    await settle(gateway, host.ib)
    await host.runop("buy", "AAPL 1 LMT 100")
    await settle(gateway, host.ib)
    return host, gateway


async def _main(face: str) -> dict:
    from velkor.sim.gateway import SimGateway

    host, gateway = await _host(face, tempfile.mkdtemp())
    host.dispatch  # noqa: B018  (the command set loaded, as the terminal's start loads it)
    far = (SimGateway,)
    try:
        answer = {"clean": walk_host(host, far), "plants": {}}
        if face == "over the wire":
            for kind, plant in PLANTS.items():
                undo = plant(host, host._broker)
                try:
                    answer["plants"][kind] = walk_host(host, far)
                finally:
                    undo()
            answer["clean after"] = walk_host(host, far)
        return answer
    finally:
        host.close()
        host.exiting = True
        if gateway is not None:
            host.ib.disconnect()
            await gateway.stop()


if __name__ == "__main__":
    print(json.dumps(asyncio.run(_main(sys.argv[1]))))
