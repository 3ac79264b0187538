"""The gateway's client set: registration, broadcasting with failed clients dropped after the
send loop, the JSON text of a message map, and the strict argument types."""

import asyncio
import enum
import json
import math
import time
from collections import OrderedDict
from datetime import datetime
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkor.gateway.ws import WsManager

FAILED = "ws broadcast failed, removing client"
REFUSED = "broadcast_json serialization failed"


class Client:
    """A websocket of the awaited kind: records what it was sent, in a shared event list."""

    def __init__(
        self, name, events, *, send_fails=False, close_fails=False, accept_fails=False, hang=False
    ):
        self.name, self.events = name, events
        self.send_fails, self.close_fails, self.accept_fails, self.hang = (
            send_fails,
            close_fails,
            accept_fails,
            hang,
        )
        self.texts = []

    async def accept(self):
        if self.accept_fails:
            raise ConnectionResetError("handshake lost")

    async def send_text(self, text):
        self.events.append(("send", self.name))
        if self.hang:
            await asyncio.sleep(3600)
        if self.send_fails:
            raise ConnectionError("gone")
        self.texts.append(text)

    async def close(self):
        self.events.append(("close", self.name))
        if self.close_fails:
            raise RuntimeError("already closed")


async def manager_with(*clients):
    manager = WsManager()
    for c in clients:
        await manager.connect(c)
    return manager


@pytest.mark.parametrize("close_fails", [False, True])
async def test_a_failed_send_drops_and_closes_that_client_only(logs, close_fails):
    events = []
    a, b, c = (
        Client("a", events),
        Client("b", events, send_fails=True, close_fails=close_fails),
        Client("c", events),
    )
    manager = await manager_with(a, b, c)
    assert manager.count == 3

    await manager.broadcast("hello")

    assert a.texts == c.texts == ["hello"] and b.texts == []
    assert manager.count == 2 and b not in manager._connections
    assert ("close", "b") in events
    assert logs.messages("WARNING") == [FAILED]
    assert logs.messages("ERROR") == []


async def test_failed_clients_are_released_and_closed_after_the_last_send(logs):
    events = []
    clients = [Client(n, events, send_fails=n in "bd") for n in "abcd"]
    manager = await manager_with(*clients)

    await manager.broadcast("x")

    sends = [i for i, e in enumerate(events) if e[0] == "send"]
    closes = [e for e in events if e[0] == "close"]
    assert len(sends) == 4 and sorted(closes) == [("close", "b"), ("close", "d")]
    assert events.index(closes[0]) > max(sends)
    assert logs.messages("WARNING") == [FAILED, FAILED]
    assert {c.name for c in manager._connections} == {"a", "c"}


async def test_without_clients_nothing_is_sent_but_the_map_is_stamped(logs, monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1767713400.1239)
    manager = WsManager()
    await manager.broadcast("x")
    msg = {"type": "t", "data": {}}
    await manager.broadcast_json(msg)
    assert msg == {"type": "t", "data": {}, "ts": 1767713400123}
    assert logs.messages("WARNING") == logs.messages("ERROR") == []


@pytest.mark.parametrize(
    "msg, keys",
    [
        ({"type": "q", "data": {"a": 1}}, ["type", "data", "ts"]),
        ({"ts": 5, "type": "q", "data": 1}, ["ts", "type", "data"]),
    ],
)
async def test_broadcast_json_stamps_ts_in_place_and_sends_one_text(monkeypatch, msg, keys):
    monkeypatch.setattr(time, "time", lambda: 1767713400.9999)
    events = []
    a, b = Client("a", events), Client("b", events)
    manager = await manager_with(a, b)
    await manager.broadcast_json(msg)
    assert list(msg) == keys and msg["ts"] == 1767713400999
    assert a.texts == b.texts == [json.dumps(msg)]
    assert list(json.loads(a.texts[0])) == keys


@pytest.mark.parametrize(
    "make",
    [
        lambda: {"data": {(1, 2): "pair key"}},
        lambda: {"data": {object(): 1}},
        lambda: (lambda d: d.setdefault("self", d))({}),
        lambda: (lambda items: {"data": items} if items.append(items) is None else None)([]),
    ],
    ids=["pair-key", "object-key", "self-map", "self-list"],
)
async def test_an_unencodable_map_is_logged_and_dropped(logs, make):
    events = []
    client = Client("a", events)
    manager = await manager_with(client)
    msg = make()
    await manager.broadcast_json(msg)
    assert client.texts == [] and "ts" in msg
    assert logs.messages("ERROR") == [REFUSED]
    assert logs[-1].exception is not None


async def test_other_encoding_failures_reach_the_caller():
    class Unprintable:
        def __str__(self):
            raise KeyError("no text")

    manager = await manager_with(Client("a", []))
    with pytest.raises(KeyError):
        await manager.broadcast_json({"data": Unprintable()})


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.broadcast(None),
        lambda m: m.broadcast(5),
        lambda m: m.broadcast(b"bytes"),
        lambda m: m.broadcast_json([("type", "q")]),
        lambda m: m.broadcast_json(None),
    ],
)
async def test_wrong_argument_types_are_refused_at_the_call(call):
    client = Client("a", [])
    manager = await manager_with(client)
    with pytest.raises(TypeError, match=r"broadcast(_json)?\(\) argument '(data|msg)' must be"):
        call(manager)  # the call itself refuses: nothing to await
    assert client.texts == [] and manager.count == 1


async def test_registration():
    events = []
    manager = WsManager()
    a, b = Client("a", events), Client("b", events)
    await manager.connect(a)
    await manager.connect(b)
    await manager.connect(a)
    await manager.disconnect(b)
    await manager.disconnect(Client("never", events))
    assert manager.count == 1 and manager._connections == {a}
    assert ("close", "b") not in events
    with pytest.raises(ConnectionResetError):
        await manager.connect(Client("c", events, accept_fails=True))
    assert manager.count == 1
    with pytest.raises(AttributeError):
        manager.count = 3


async def test_a_client_joining_during_a_broadcast_gets_the_next_message():
    events = []
    gate = asyncio.Event()

    class Slow(Client):
        async def send_text(self, text):
            await gate.wait()
            await super().send_text(text)

    slow, late = Slow("slow", events), Client("late", events)
    manager = await manager_with(slow)
    first = asyncio.create_task(manager.broadcast("one"))
    await asyncio.sleep(0)
    await manager.connect(late)
    gate.set()
    await first
    await manager.broadcast("two")
    assert slow.texts == ["one", "two"] and late.texts == ["two"]


async def test_a_send_that_hangs_past_the_timeout_fails_that_client(logs):
    events = []
    stuck, fine = Client("stuck", events, hang=True), Client("fine", events)
    manager = await manager_with(stuck, fine)
    manager.SEND_TIMEOUT = 0.05
    await manager.broadcast("x")
    assert fine.texts == ["x"] and manager._connections == {fine}
    assert ("close", "stuck") in events and logs.messages("WARNING") == [FAILED]


async def test_a_cancelled_broadcast_ends_at_once_and_closes_nobody():
    events = []
    failing, stuck, after = (
        Client("f", events, send_fails=True),
        Client("s", events, hang=True),
        Client("a", events),
    )
    manager = WsManager()
    for c in (failing, stuck, after):
        await manager.connect(c)
    order = list(manager._connections)
    task = asyncio.create_task(manager.broadcast("x"))
    while ("send", "s") not in events:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert manager.count == 3
    assert not any(e[0] == "close" for e in events)
    assert all(("send", c.name) not in events for c in order[order.index(stuck) + 1 :])


# ---- connections written natively -------------------------------------------------------------


class Transport:
    """Takes every write at once, unless `stuck` (its peer reads nothing: it all stays buffered)."""

    def __init__(self, backlog=0, fails=False, stuck=False):
        self.writes, self.backlog, self.fails, self.stuck = [], backlog, fails, stuck

    def write(self, data):
        if self.fails:
            raise OSError("broken pipe")
        self.writes.append(bytes(data))
        if self.stuck:
            self.backlog += len(data)

    def get_write_buffer_size(self):
        return self.backlog


class FrameClient(Client):
    """A connection that takes frames: its transport while open, else None."""

    def __init__(self, name, events, transport):
        super().__init__(name, events)
        self.transport, self.open = transport, True

    @property
    def frame_transport(self):
        return self.transport if self.open else None


async def next_turn():
    await asyncio.sleep(0)
    await asyncio.sleep(0)


@pytest.mark.parametrize(
    "size, header",
    [
        (0, b"\x81\x00"),
        (125, b"\x81\x7d"),
        (126, b"\x81\x7e\x00\x7e"),
        (65535, b"\x81\x7e\xff\xff"),
        (65536, b"\x81\x7f" + (65536).to_bytes(8, "big")),
    ],
)
async def test_a_burst_goes_to_each_transport_in_one_write_of_whole_frames(size, header):
    events = []
    t1, t2 = Transport(), Transport()
    a, b, awaited = FrameClient("a", events, t1), FrameClient("b", events, t2), Client("c", events)
    manager = await manager_with(a, b, awaited)
    text = "\u00e9" * (size // 2) + "x" * (size % 2)
    frame = header + text.encode()
    await manager.broadcast(text)
    await manager.broadcast("ok")
    assert t1.writes == t2.writes == []  # handed over at the loop's next turn
    await next_turn()
    assert t1.writes == t2.writes == [frame + b"\x81\x02ok"]
    assert a.texts == b.texts == [] and awaited.texts == [text, "ok"]


@pytest.mark.parametrize("stuck", [False, True])
async def test_a_burst_past_the_bound_goes_on_as_it_comes_to_a_client_that_reads(logs, stuck):
    transport = Transport(stuck=stuck)
    client = FrameClient("c", [], transport)
    manager = await manager_with(client)
    manager.MAX_UNSENT_BYTES = 500
    frames = [b"\x81\x76" + f"{n:03d}".encode() * 39 + b"." for n in range(10)]
    for frame in frames:  # 120 bytes each: four fit under the bound
        await manager.broadcast(frame[2:].decode())
    if stuck:  # its first four frames still buffered, the fifth passes the bound
        assert transport.writes == [b"".join(frames[:4])] and manager.count == 0
        assert logs.messages("WARNING") == [FAILED]
    else:
        assert transport.writes == [b"".join(frames[:4]), b"".join(frames[4:8])]
        await next_turn()
        assert transport.writes[2:] == [b"".join(frames[8:])]
        assert manager.count == 1 and logs.messages("WARNING") == []


@pytest.mark.parametrize("breakage", ["closed", "write-fails", "backlog"])
async def test_a_connection_that_cannot_take_frames_fails_its_next_send(logs, breakage):
    events = []
    bad, good = Transport(fails=breakage == "write-fails"), Transport()
    victim, other = FrameClient("v", events, bad), FrameClient("o", events, good)
    manager = await manager_with(victim, other)
    manager.MAX_UNSENT_BYTES = 1000
    if breakage == "closed":
        victim.open = False
    if breakage == "backlog":
        bad.backlog = 995  # seen at the hand-over below; the next frame would pass the bound
    await manager.broadcast("first")
    await next_turn()
    assert logs.messages("WARNING") == []
    await manager.broadcast("second")
    await next_turn()
    assert manager._connections == {other} and ("close", "v") in events
    assert logs.messages("WARNING") == [FAILED]
    assert good.writes == [b"\x81\x05first", b"\x81\x06second"]


async def test_a_text_that_cannot_be_encoded_fails_the_sends_not_the_broadcast(logs):
    events = []
    transport = Transport()
    framed, awaited = FrameClient("f", events, transport), Client("a", events)
    manager = await manager_with(framed, awaited)
    await manager.broadcast("lone \ud800")
    await next_turn()
    assert transport.writes == [] and manager._connections == {awaited}
    assert logs.messages("WARNING") == [FAILED]


# ---- the JSON text ---------------------------------------------------------------------------


def finite(value):
    """The message as it must read on the wire: non-finite float values become null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


async def wire_text(msg):
    client = Client("a", [])
    manager = await manager_with(client)
    await manager.broadcast_json(msg)
    return client.texts[0]


class Level(enum.IntEnum):
    HIGH = 3


class Price(float):
    pass


@pytest.mark.parametrize(
    "data",
    [
        {"when": datetime(2026, 1, 6, 10, 30), "price": Decimal("1.10")},
        {"nan": math.nan, "inf": [math.inf, -math.inf], "nested": {"x": (math.nan,)}},
        {math.nan: 1, math.inf: 2, 1.5: 3, True: 4, None: 5, 7: 6, 2**70: 7},
        {"level": Level.HIGH, "price": Price(2.5), "map": OrderedDict([("b", 1), ("a", 2)])},
        {
            "text": 'caf\u00e9 \U0001f680 \x7f \ud800 "q" \\ \n\t\b\f\r\x01',
            "big": -(2**64),
            "tiny": 1e-7,
            "huge": 1e22,
        },
        [
            0.0001,
            0.00001,
            1e16,
            1234567890123456.0,
            0.1,
            -0.0,
            100.0,
            123.456,
            5e-324,
            1.7976931348623157e308,
            -2.5e-300,
        ],
    ],
    ids=["display-text", "non-finite", "keys", "subclasses", "escapes", "float-layouts"],
)
async def test_wire_text_matches_the_interpreter(data):
    msg = {"type": "t", "data": data}
    text = await wire_text(msg)
    assert text == json.dumps(finite(msg), default=str)


scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.floats()
    | st.text(st.characters(codec=None))
    | st.datetimes()
    | st.decimals(allow_nan=False)
)
keys = st.text() | st.integers() | st.floats() | st.booleans() | st.none()
values = st.recursive(
    scalars,
    lambda inner: (
        st.lists(inner, max_size=4)
        | st.tuples(inner, inner)
        | st.dictionaries(keys, inner, max_size=4)
    ),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(keys, values, max_size=6))
def test_wire_text_equals_the_interpreters_json_for_any_map(data):
    """Long (about 8 s): 300 maps, each broadcast to a client through a manager in a loop of its
    own."""
    msg = {"type": "t", "data": data}
    text = asyncio.run(wire_text(msg))
    assert text == json.dumps(finite(msg), default=str)
    json.loads(text)
