"""The broker client is out of reach of every public name: orders leave through the order gate
because nothing else a command can reach holds the client.

The client is held by the gate and by the host's session (connecting, reconnecting, the clock),
under names with a leading underscore; the host's parts are handed the calls they make. This
walks, at run time, what a command can reach from the `state` it is given through names without
a leading underscore (attributes, properties, items of containers, and what a callable carries:
its bound object, closure cells, defaults, a partial's arguments, a weak reference's referent,
the project's classes and their modules' globals) and fails on any instance of the client
library's classes, or of the in-process broker that stands in for them. The spelling check of
the sources (tests/repo/test_habits.py) stays as a second net.
"""

from __future__ import annotations

import collections
import functools
import re
import sys
import types
import weakref
from pathlib import Path

import pytest
from ib_async import IB
from ib_async.client import Client
from ib_async.connection import Connection
from ib_async.wrapper import Wrapper

from support.sim import SEED
from support.simgateway import settle
from velkor.cli import VUZADevovidEdi
from velkor.sim.broker import SimBroker
from velkor.sim.gateway import SimGateway

# What sends to the broker (or leads straight to what does: a wrapper names its client).
RAW = (IB, Client, Wrapper, Connection, SimBroker)
# The far side of the wire, which the tests' hosts keep beside them (`simGateway`; a host of an
# earlier test a module's global still names may be one): its market model is the broker's own.
FAR_SIDE = (SimGateway,)
# Steps from `state`; today's paths to the client were two and three steps long.
DEPTH = 12
# The project's packages: their classes and modules are walked; any other's are not.
OWN = ("velkor", "halvix", "mortiva")
_ITEMS = (list, tuple, set, frozenset, collections.deque, weakref.WeakSet)
_MAPPINGS = (dict, types.MappingProxyType, weakref.WeakValueDictionary, weakref.WeakKeyDictionary)
_LEAVES = (str, bytes, bytearray, int, float, complex, bool, type(None), memoryview, range)


def _own(name) -> bool:
    return isinstance(name, str) and name.split(".")[0] in OWN


def _public(name) -> bool:
    return isinstance(name, str) and not name.startswith("_")


def _read(obj, name):
    try:
        return getattr(obj, name)
    except Exception:  # a property that cannot answer now leads nowhere
        return None


def _class_names(cls) -> set[str]:
    """The public names the project's classes in `cls`'s order give an instance: its slots, its
    properties and other descriptors that answer a value (a method is walked on the class)."""
    names = set()
    for base in cls.__mro__:
        if not _own(getattr(base, "__module__", None)):
            continue
        for name, value in vars(base).items():
            if not _public(name):
                continue
            if isinstance(value, types.MemberDescriptorType | property | functools.cached_property):
                names.add(name)
            elif hasattr(type(value), "__get__") and not callable(value):
                names.add(name)  # a descriptor of the project's own (a forwarded name)
    return names


def links(obj):
    """(step, object) of everything reachable from `obj` in one step."""
    if isinstance(obj, _LEAVES):
        return
    if isinstance(obj, types.ModuleType):
        if _own(obj.__name__):
            yield from ((f".{k}", v) for k, v in vars(obj).items() if _public(k))
        return
    if isinstance(obj, type):
        if _own(obj.__module__):
            yield f" (module {obj.__module__})", sys.modules.get(obj.__module__)
            for base in obj.__mro__:
                if _own(base.__module__):
                    yield from ((f".{k}", v) for k, v in vars(base).items() if _public(k))
        return
    if isinstance(obj, weakref.ref):
        yield "()", obj()
        return
    if isinstance(obj, _MAPPINGS):
        for key, value in list(obj.items()):
            yield f"[{key!r:.40}]", key
            yield f"[{key!r:.40}]", value
        return
    if isinstance(obj, _ITEMS):
        yield from ((f"[{i}]", item) for i, item in enumerate(list(obj)))
        return
    if callable(obj) and not isinstance(obj, type) and hasattr(obj, "__self__"):
        # a bound method, Python's or native: what it is bound to
        yield ".__self__", obj.__self__
        yield ".__func__", getattr(obj, "__func__", None)
        return
    if isinstance(obj, functools.partial):
        yield ".func", obj.func
        yield ".args", obj.args
        yield ".keywords", obj.keywords
        return
    if isinstance(obj, types.CellType):
        yield ".cell_contents", _read(obj, "cell_contents")
        return
    if isinstance(obj, types.FunctionType):
        yield ".__closure__", obj.__closure__
        yield ".__defaults__", obj.__defaults__
        yield ".__kwdefaults__", obj.__kwdefaults__
        yield ".__wrapped__", getattr(obj, "__wrapped__", None)
        if _own(obj.__module__):
            yield f" (module {obj.__module__})", sys.modules.get(obj.__module__)
        yield from ((f".{k}", v) for k, v in vars(obj).items() if _public(k))
        return
    if isinstance(obj, property):
        yield ".fget", obj.fget
        return
    yield ".__class__", type(obj)
    own = getattr(obj, "__dict__", None)
    names = {k for k in own if _public(k)} if isinstance(own, dict) else set()
    for name in sorted(names | _class_names(type(obj))):
        yield f".{name}", own[name] if name in names else _read(obj, name)


def paths_to_the_client(state) -> list[str]:
    """Each public path from `state` to an instance of RAW, breadth first (the shortest through
    each object on the way), DEPTH steps at most."""
    seen = {id(state)}
    found = []
    kept = [state]  # what was reached stays alive while the walk runs, so no id is reused
    level = [(state, "state")]
    for _ in range(DEPTH):
        following = []
        for obj, path in level:
            for step, reached in links(obj):
                if isinstance(reached, RAW):  # every path to it is told, none walked past it
                    found.append(
                        f"{path}{step}: {type(reached).__module__}.{type(reached).__name__}"
                    )
                    continue
                if reached is None or id(reached) in seen or isinstance(reached, FAR_SIDE):
                    continue
                seen.add(id(reached))
                kept.append(reached)
                following.append((reached, path + step))
        level = following
    return found


async def _terminal_host(clock, data_dir):
    """A host as the terminal makes it (its wire reader, the gateway's clock), connected to a
    simulated gateway, that has quoted and sent an order (so its quote lines, the gate's working
    orders and the host's order records are there)."""
    gateway = SimGateway(SEED, clock, clientId=1, masterClientId=1)
    address = await gateway.start("127.0.0.1", 0)
    host = await VUZADevovidEdi.gateway(*address, clientId=1, dataDir=data_dir)
    await host.addQuotes(["AAPL"])
    await settle(gateway, host.ib)
    await host.runop("buy", "AAPL 1 LMT 100")
    await settle(gateway, host.ib)
    return host, gateway


@pytest.mark.parametrize("face", ["over the wire", "in process"])
async def test_no_public_name_reaches_the_broker_client(clock, data_dir, face):
    if face == "in process":
        host, gateway = VUZADevovidEdi.simulated(SEED, clock, dataDir=data_dir), None
        await host.addQuotes(["AAPL"])
        await host.runop("buy", "AAPL 1 LMT 100")
    else:
        host, gateway = await _terminal_host(clock, data_dir)
    try:
        assert host.gatewayClock is not None or gateway is None  # the terminal's own parts
        found = paths_to_the_client(host)
        # and what the face passes on by name sends no order past the gate
        face = host.ib
        assert all(getattr(face, name).__self__ is face._gate for name in face.ORDERS)
        assert face.READS.isdisjoint({"placeOrder", "client", "wrapper", "sendMsg"})
    finally:
        host.close()
        host.exiting = True
        if gateway is not None:
            host.ib.disconnect()
            await gateway.stop()
    assert not found, "the broker client is reachable past the order gate:\n" + "\n".join(found)


def test_the_map_lists_the_broker_faces_names():
    from velkor.cli.host.broker_face import BrokerFace

    text = (Path(__file__).resolve().parents[2] / "docs" / "architecture.md").read_text()
    listed = text.split("- The broker face's names", 1)[1].split("\n- ", 1)[0]
    named = set(re.findall(r"`(\w+)`", listed)) - {"BrokerFace", "READS", "QUOTES", "ORDERS"}
    assert named == BrokerFace.FORWARDED
