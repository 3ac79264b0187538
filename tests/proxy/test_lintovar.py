"""The proxy's records, its subscription batches, its subscriber sessions and its fan-out, driven
in-process through fake connections (a subscriber is an object with an async iterator of incoming
messages and a `send`; the upstream is a `Server` subclass fed from a queue)."""

from __future__ import annotations

import asyncio
import gc
import os
import socket
import weakref

import orjson
import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import (
    ConnectionClosed,
    ConnectionClosedError,
    ConnectionClosedOK,
    InvalidStatus,
)

import halvix.lintovar as lintovar
from support.bounds import until, within
from support.doors import door_holds, told
from support.loops import substitute_sleep
from halvix.lintovar import DEFAULT_WS_PARAMS, Client, Lintovar, Server, fenroKeys, subFormatPasses

END = object()


class FakeWs:
    """A subscriber's connection: `feed` hands it a message, `end` closes it."""

    def __init__(self):
        self.inbox: asyncio.Queue = asyncio.Queue()
        self.sent: list = []
        self.gate: asyncio.Future | None = None
        self.broken = False

    def feed(self, message):
        self.inbox.put_nowait(message)

    def end(self, error=None):
        self.inbox.put_nowait(error or END)

    async def __aiter__(self):
        while True:
            message = await self.inbox.get()
            if message is END:
                return
            if isinstance(message, BaseException):
                raise message
            yield message

    async def send(self, data):
        if self.gate is not None:
            await self.gate
        if self.broken:
            raise ConnectionClosedError(None, None)
        self.sent.append(data)


class FakeConnection:
    def __init__(self, queue):
        self.queue = queue
        self.closed = False

    async def recv(self):
        item = await self.queue.get()
        if isinstance(item, BaseException):
            raise item
        return item

    async def close(self):
        self.closed = True


class Upstream(Server):
    """An upstream fed from `queue`; records connections and the key reports of its hook."""

    def prepare(self):
        self.queue = asyncio.Queue()
        self.connections = []
        self.calls = []
        return self

    async def connect(self):
        self.upstream = FakeConnection(self.queue)
        self.connections.append(self.upstream)

    async def updateSubscribe(self, currentKeys, newKeys, removedKeys):
        self.calls.append((set(currentKeys), set(newKeys), set(removedKeys)))


def make_proxy(**hooks) -> Lintovar:
    return Lintovar(("127.0.0.1", 0), Upstream("ws://upstream").prepare(), **hooks)


async def settle(turns: int = 5) -> None:
    for _ in range(turns):
        await asyncio.sleep(0)


async def wait_for_sent(ws: FakeWs, count: int) -> None:
    await until(lambda: len(ws.sent) >= count, pause=0.001)


# ---- records -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "rows, table",
    [
        ([], {}),
        ([{"sym": "A"}, {"sym": "B"}, {"sym": "A"}], {"A": 2, "B": 1}),
        ([{"sym": 5, "px": 1}], {5: 0}),
    ],
)
def test_routing_table_maps_each_key_to_its_last_row(rows, table):
    assert fenroKeys(rows) == table


class ListKind(list):
    pass


@pytest.mark.parametrize(
    "rows, error",
    [
        ({"sym": "A"}, TypeError),
        (ListKind([{"sym": "A"}]), TypeError),
        (None, TypeError),
        ([{"sym": "A"}, 3], TypeError),
        ([{"sym": "A"}, "text"], TypeError),
        ([{"sym": ["A"]}], TypeError),
        ([{"sym": "A"}, {"px": 1}], KeyError),
    ],
)
def test_routing_table_refuses_what_it_cannot_route(rows, error):
    with pytest.raises(error):
        fenroKeys(rows)


def test_routing_table_names_its_argument():
    with pytest.raises(TypeError, match="rows"):
        fenroKeys(({"sym": "A"},))


@pytest.mark.parametrize(
    "keys, table, places",
    [
        (set(), {"A": 0}, []),
        ({"X"}, {"A": 0, "B": 1}, []),
        ({"A", "B", "C"}, {"A": 0, "C": 2, "D": 3}, [0, 2]),
        ({"A"}, {f"K{i}": i for i in range(50)} | {"A": "member"}, ["member"]),
        ({f"K{i}" for i in range(50)}, {"K3": 3, "Z": 9}, [3]),
    ],
)
def test_wants_picks_the_places_of_held_keys(keys, table, places):
    client = Client(None, set(keys), all=True)
    assert sorted(client.wants(table), key=str) == sorted(places, key=str)
    assert client.keys == set(keys)


def test_wants_takes_any_mapping():
    class Table(dict):
        pass

    assert Client(None, {"A"}).wants(Table(A=4, B=5)) == [4]


def test_clients_count_by_identity_whatever_their_fields():
    ws = object()
    first, second = Client(ws), Client(ws)
    members = {first, second}
    assert len(members) == 2 and first != second
    first.keys.add("A")
    members.remove(first)
    assert members == {second}


def test_each_proxy_gets_its_own_containers():
    one, two = make_proxy(), make_proxy()
    one.clients.add(Client(None))
    one.pendingSub["A"].add(Client(None))
    assert two.clients == set() and dict(two.pendingSub) == {}
    tables = [one.subscribed, one.pendingSub, one.pendingUnsub]
    assert len({id(t) for t in tables}) == 3
    assert one.subscribed["never"] == set() and "never" in one.subscribed
    assert one.pendingUnsub.get("absent") is None and "absent" not in one.pendingUnsub
    assert one.sending is False


@pytest.mark.parametrize("missing", ["listen", "server"])
def test_proxy_needs_where_to_listen_and_its_upstream(missing):
    given = {"listen": ("127.0.0.1", 1), "server": Server("ws://x")}
    del given[missing]
    with pytest.raises(TypeError, match=missing):
        Lintovar(**given)


def test_upstream_settings():
    assert list(DEFAULT_WS_PARAMS.items()) == [
        ("ping_interval", 300),
        ("ping_timeout", 300),
        ("close_timeout", 1),
        ("max_queue", 256),
        ("read_limit", 1048576),
    ]


# ---- subscription batches --------------------------------------------------------------------

A, B, C = "A", "B", "C"


async def batch(proxy, subscribe=(), unsubscribe=()):
    for key, client in subscribe:
        proxy.pendingSub[key].add(client)
    for key, client in unsubscribe:
        proxy.pendingUnsub[key].add(client)
    await proxy.updateSubscriptions()


async def test_batches_report_only_keys_that_appear_or_vanish():
    proxy = make_proxy(updateSubscribe=True)
    calls = proxy.server.calls
    one, two = Client(None), Client(None)

    await batch(proxy, subscribe=[(A, one), (B, one)])
    assert calls == [({A, B}, {A, B}, set())]
    await batch(proxy, subscribe=[(A, two)])
    await batch(proxy, unsubscribe=[(A, one)])
    assert len(calls) == 1 and proxy.subscribed[A] == {two}
    await batch(proxy, unsubscribe=[(A, two)])
    assert calls[-1] == ({B}, set(), {A})
    assert A not in proxy.subscribed
    assert dict(proxy.pendingSub) == {} and dict(proxy.pendingUnsub) == {}

    # Subscribed and unsubscribed within one batch: the hook runs, but C is in neither set.
    await batch(proxy, subscribe=[(C, one)], unsubscribe=[(C, one)])
    assert calls[-1] == ({B}, set(), set()) and C not in proxy.subscribed


async def test_reconnection_reports_every_key_and_the_switch_gates_the_hook():
    proxy = make_proxy()
    client = Client(None)
    await batch(proxy, subscribe=[(A, client), (B, client)])
    await proxy.connectUpstream()
    assert proxy.server.calls == [] and set(proxy.subscribed) == {A, B}

    proxy.updateSubscribe = "on"  # any true value: it is never called
    await proxy.connectUpstream()
    assert proxy.server.calls == [({A, B}, {A, B}, set())]
    await proxy.upstreamResubscribe({})
    assert proxy.server.calls[-1] == ({A, B}, {A, B}, set())


async def test_on_connect_runs_before_the_keys_are_reported():
    order = []
    proxy = make_proxy(updateSubscribe=True)

    async def on_connect():
        order.append("connected")

    proxy.onConnect = on_connect
    proxy.server.updateSubscribe = lambda *keys: order.append("keys") or asyncio.sleep(0)
    await proxy.connectUpstream()
    assert order == ["connected", "keys"]


async def test_failed_attempts_are_logged_and_retried(logs, monkeypatch):
    attempts = []
    sleeps = []

    class Flaky(Upstream):
        async def connect(self):
            attempts.append(1)
            if len(attempts) < 3:
                raise ConnectionRefusedError("refused")
            await super().connect()

    async def no_wait(seconds):
        sleeps.append(seconds)

    proxy = Lintovar(("127.0.0.1", 0), Flaky("ws://x").prepare())
    substitute_sleep(monkeypatch, no_wait)
    await proxy.connectUpstream()
    assert len(attempts) == 3 and sleeps == [3, 3]
    assert logs.messages("ERROR") == ["Failed to connect?", "Failed to connect?"]
    assert logs.messages("INFO").count("Connecting to upstream...") == 3


async def test_cancelling_a_connection_attempt_ends_it_quietly(logs):
    started = asyncio.Event()

    class Hanging(Upstream):
        async def connect(self):
            started.set()
            await asyncio.Future()

    proxy = Lintovar(("127.0.0.1", 0), Hanging("ws://x").prepare())
    task = asyncio.create_task(proxy.connectUpstream())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert logs.messages("ERROR") == []


# ---- subscriber sessions ---------------------------------------------------------------------


async def open_session(proxy):
    ws = FakeWs()
    session = asyncio.create_task(proxy.subscribe(ws, "/"))
    await settle()
    return ws, session


async def test_requests_change_keys_tables_and_are_echoed():
    proxy = make_proxy(updateSubscribe=True)
    ws, session = await open_session(proxy)
    (client,) = proxy.clients
    assert ws.sent == []

    ws.feed('{"subscribe": ["A", "B"]}')
    await wait_for_sent(ws, 1)
    assert ws.sent == ['{"subscribe": ["A", "B"]}']
    assert client.keys == {A, B} and proxy.subscribed == {A: {client}, B: {client}}

    ws.feed(b'{"subscribe:all": false}')
    ws.feed('{"unsubscribe:all": 1, "Subscribe": ["C"]}')
    await wait_for_sent(ws, 3)
    assert ws.sent[1] == b'{"subscribe:all": false}'
    assert client.all is False and client.keys == {A, B} and len(proxy.server.calls) == 1

    ws.feed('{"unsubscribe": ["A"], "subscribe": ["A"]}')
    ws.feed('{"subscribe": ["C"], "unsubscribe": ["C"]}')
    await wait_for_sent(ws, 5)
    assert client.keys == {A, B} and set(proxy.subscribed) == {A, B}
    ws.end()
    await session


async def test_malformed_messages_are_answered():
    proxy = make_proxy()
    ws, session = await open_session(proxy)
    long_text = '{"x": "' + "y" * 500 + '"}'
    ws.feed("not json")
    ws.feed("")
    ws.feed('{"subscribe": "A", "unsubscribe": {"B": 1}}')
    ws.feed('{"subscribe": []}')
    ws.feed(long_text)
    ws.feed(b'{"x": "' + b"z" * 300 + b'"}')
    ws.feed(b"\xff\xfe")
    await wait_for_sent(ws, 9)
    await settle()
    error = orjson.dumps({"error": "Subscribe items must be a list"})
    # The error replies go out from their own tasks, unordered with the echoes.
    assert ws.sent.count(error) == 2
    assert [m for m in ws.sent if m != error] == [
        "",
        "",
        '{"subscribe": "A", "unsubscribe": {"B": 1}}',
        '{"subscribe": []}',
        long_text[:200],
        (b'{"x": "' + b"z" * 300)[:200],
        "",
    ]
    ws.end()
    await session


@pytest.mark.parametrize(
    "message, error",
    [
        ("[1, 2]", TypeError),
        ('{"unsubscribe": ["never held"]}', KeyError),
        ('{"subscribe": ["A"]}\n', None),
        ('{"subscribe": [["A"]]}', TypeError),
    ],
)
async def test_protocol_errors_end_the_session_without_an_echo(message, error):
    proxy = make_proxy()
    ws, session = await open_session(proxy)
    ws.feed(message)
    if error is None:
        await wait_for_sent(ws, 1)
        ws.end()
        await session
        return
    with pytest.raises(error):
        await session
    assert ws.sent == [] and proxy.clients == set()


async def test_a_leaving_subscriber_leaves_clients_but_its_keys_stay_counted():
    proxy = make_proxy(updateSubscribe=True)
    ws1, session1 = await open_session(proxy)
    ws2, session2 = await open_session(proxy)
    ws1.feed('{"subscribe": ["A", "B"]}')
    ws2.feed('{"subscribe": ["B"]}')
    await wait_for_sent(ws1, 1)
    await wait_for_sent(ws2, 1)
    (gone,) = [c for c in proxy.clients if c.ws is ws1]
    calls = list(proxy.server.calls)

    ws1.end(ConnectionClosedError(None, None))
    await session1
    assert len(proxy.clients) == 1 and gone not in proxy.clients
    # One record stands for every subscriber that has gone; neither the ended session's record
    # nor its connection is kept.
    (departed,) = proxy.subscribed[A]
    assert departed is not gone and departed.ws is None and departed.keys == {A, B}
    assert proxy.subscribed == {A: {departed}, B: {departed, *proxy.clients}}
    assert proxy.server.calls == calls and dict(proxy.pendingUnsub) == {}

    session2.cancel()
    with pytest.raises(asyncio.CancelledError):
        await session2
    assert proxy.clients == set() and set(proxy.subscribed) == {A, B}
    assert proxy.server.calls == calls


async def test_subscribers_of_a_shared_key_that_leave_are_not_kept_one_by_one():
    """Thousands of subscribers of one key come and go: the key stays counted and subscribed
    upstream (reported once), and what the proxy holds for them does not grow with their
    number: no record or connection of a subscriber that has gone is kept."""
    proxy = make_proxy(updateSubscribe=True)
    left = []
    for n in range(2000):
        ws, session = await open_session(proxy)
        ws.feed('{"subscribe": ["A"]}')
        await wait_for_sent(ws, 1)
        if n % 500 == 0:
            left.extend(weakref.ref(c) for c in proxy.clients)
            left.append(weakref.ref(ws))
        ws.end()
        await session
        del ws
    gc.collect()
    assert [ref() for ref in left] == [None] * len(left)
    assert len(proxy.subscribed[A]) == 1 and proxy.clients == set()
    assert proxy.server.calls == [({A}, {A}, set())]  # subscribed once, never dropped
    one, _ = await open_session(proxy)
    one.feed('{"unsubscribe:all": 1, "subscribe": ["A"]}')
    one.feed('{"unsubscribe": ["A"]}')
    await wait_for_sent(one, 2)
    assert set(proxy.subscribed) == {A} and len(proxy.server.calls) == 1


async def test_key_caps_refuse_a_subscribe_and_add_nothing(monkeypatch):
    assert (lintovar.MAX_KEYS_PER_CLIENT, lintovar.MAX_KEYS) == (10000, 100000)
    monkeypatch.setattr(lintovar, "MAX_KEYS_PER_CLIENT", 3)  # read at each request
    monkeypatch.setattr(lintovar, "MAX_KEYS", 4)
    proxy = make_proxy(updateSubscribe=True)
    one, _ = await open_session(proxy)
    (client,) = proxy.clients
    one.feed('{"subscribe": ["A", "B"]}')
    one.feed('{"subscribe": ["A", "C", "D"], "subscribe:all": 1}')
    await wait_for_sent(one, 3)
    await settle()
    refused = orjson.dumps({"error": "Subscribe refused: 4 keys is over MAX_KEYS_PER_CLIENT (3)"})
    assert one.sent.count(refused) == 1 and len(one.sent) == 3  # the refusal and two echoes
    assert client.keys == {A, B} and client.all is True and set(proxy.subscribed) == {A, B}
    one.feed('{"subscribe": ["C", "A"]}')
    await wait_for_sent(one, 4)

    two, _ = await open_session(proxy)
    two.feed('{"subscribe": ["A", "D", "E"]}')
    await wait_for_sent(two, 2)
    await settle()
    refused = orjson.dumps(
        {"error": "Subscribe refused: the proxy would hold 5 keys, over MAX_KEYS (4)"}
    )
    assert refused in two.sent and set(proxy.subscribed) == {A, B, C}
    two.feed('{"subscribe": ["A", "B", "D"]}')
    await wait_for_sent(two, 3)
    assert set(proxy.subscribed) == {A, B, C, "D"}
    assert proxy.server.calls[-1] == ({A, B, C, "D"}, {"D"}, set())


async def test_keys_only_ended_sessions_hold_make_room_for_live_subscribers(monkeypatch):
    monkeypatch.setattr(lintovar, "MAX_KEYS", 4)
    proxy = make_proxy(updateSubscribe=True)
    one, first = await open_session(proxy)
    two, second = await open_session(proxy)
    one.feed('{"subscribe": ["A", "B", "C"]}')
    two.feed('{"subscribe": ["C", "D"]}')
    await wait_for_sent(one, 1)
    await wait_for_sent(two, 1)
    one.end()
    await first
    (gone,) = proxy.subscribed[A]  # what stands for the subscribers that have gone

    # Those only departed subscribers hold go, the first handed over first; C, which a live
    # session shares, stays.
    three, _ = await open_session(proxy)
    three.feed('{"subscribe": ["E", "F"]}')
    await wait_for_sent(three, 1)
    assert set(proxy.subscribed) == {C, "D", "E", "F"} and gone.keys == {C}
    assert proxy.server.calls[-1] == ({C, "D", "E", "F"}, {"E", "F"}, {A, B})

    three.feed('{"subscribe": ["G"]}')
    await wait_for_sent(three, 2)
    await settle()
    refused = orjson.dumps(
        {"error": "Subscribe refused: the proxy would hold 5 keys, over MAX_KEYS (4)"}
    )
    assert refused in three.sent and set(proxy.subscribed) == {C, "D", "E", "F"}

    two.end()
    await second
    three.feed('{"subscribe": ["G", "D"]}')  # D is asked for again: it stays
    await wait_for_sent(three, 4)
    assert set(proxy.subscribed) == {"D", "E", "F", "G"} and gone.keys == {"D"}  # two's, kept
    assert proxy.server.calls[-1] == ({"D", "E", "F", "G"}, {"G"}, {C})


def test_list_check():
    sent = []
    ws = type("W", (), {"send": lambda self, data: sent.append(data)})()
    assert subFormatPasses(["A"], ws) is True
    assert subFormatPasses(ListKind(["A"]), ws) is True
    assert subFormatPasses([], ws) is False
    assert sent == []


# ---- fan-out -----------------------------------------------------------------------------------


ROWS = [{"sym": "A", "px": 1}, {"sym": "B", "px": 2}, {"sym": "C", "px": 3}]


async def running(proxy):
    await proxy.connectUpstream()
    return asyncio.create_task(proxy.proxy())


async def test_fan_out_sends_whole_messages_and_wanted_rows():
    proxy = make_proxy(routerKeys=fenroKeys)
    everything, keyed, idle = (
        await open_session(proxy),
        await open_session(proxy),
        await open_session(proxy),
    )
    everything[0].feed('{"subscribe:all": 1}')
    keyed[0].feed('{"subscribe": ["A", "C", "Z"]}')
    idle[0].feed('{"subscribe": ["Z"]}')
    for ws, _ in (everything, keyed, idle):
        await wait_for_sent(ws, 1)
    loop = await running(proxy)

    text = orjson.dumps(ROWS).decode()
    proxy.server.queue.put_nowait(text)
    proxy.server.queue.put_nowait(orjson.dumps([{"sym": "A", "px": 9}, {"sym": "A", "px": 10}]))
    proxy.server.queue.put_nowait('{"sym": "A"}')
    proxy.server.queue.put_nowait("not json")
    proxy.server.queue.put_nowait("[]")
    await wait_for_sent(everything[0], 6)
    await settle()
    assert everything[0].sent[1:] == [
        text,
        orjson.dumps([{"sym": "A", "px": 9}, {"sym": "A", "px": 10}]),
        '{"sym": "A"}',
        "not json",
        "[]",
    ]
    assert sorted(keyed[0].sent[1:]) == sorted(
        [b'{"sym":"A","px":1}', b'{"sym":"C","px":3}', b'{"sym":"A","px":10}']
    )
    assert idle[0].sent[1:] == []
    assert proxy.sending is False
    loop.cancel()
    assert await loop is None


async def test_key_subscribers_get_nothing_without_a_routing_callable():
    proxy = make_proxy()
    keyed, everything = await open_session(proxy), await open_session(proxy)
    keyed[0].feed('{"subscribe": ["A"]}')
    everything[0].feed('{"subscribe:all": 1}')
    await wait_for_sent(keyed[0], 1)
    await wait_for_sent(everything[0], 1)
    loop = await running(proxy)
    proxy.server.queue.put_nowait(orjson.dumps(ROWS))
    await wait_for_sent(everything[0], 2)
    await settle()
    assert keyed[0].sent == ['{"subscribe": ["A"]}']
    loop.cancel()
    await loop


async def test_a_broken_subscriber_does_not_stop_the_others():
    proxy = make_proxy(routerKeys=fenroKeys)
    sessions = [await open_session(proxy) for _ in range(4)]
    for ws, _ in sessions:
        ws.feed('{"subscribe:all": 1, "subscribe": ["A"]}')
        await wait_for_sent(ws, 1)
    sessions[1][0].broken = True
    loop = await running(proxy)
    for n in range(3):
        proxy.server.queue.put_nowait(orjson.dumps([{"sym": "A", "n": n}]))
    for i, (ws, _) in enumerate(sessions):
        if i != 1:
            await wait_for_sent(ws, 4)
            assert len(ws.sent) == 4
    loop.cancel()
    await loop


async def test_a_lost_upstream_is_closed_and_reconnected_after_the_pause(monkeypatch):
    pauses = []
    real_sleep = asyncio.sleep

    async def sleep(seconds, *args):
        if seconds == 0.013:
            pauses.append(seconds)
        await real_sleep(0, *args)

    substitute_sleep(monkeypatch, sleep)
    monkeypatch.setattr(lintovar, "RETRY_PAUSE", 0.013)  # read at each loss
    proxy = make_proxy(updateSubscribe=True)
    ws, _ = await open_session(proxy)
    ws.feed('{"subscribe:all": 1, "subscribe": ["A"]}')
    await wait_for_sent(ws, 1)
    loop = await running(proxy)
    first = proxy.server.upstream
    proxy.server.queue.put_nowait("one")
    proxy.server.queue.put_nowait(ConnectionClosedError(None, None))  # closed at once
    proxy.server.queue.put_nowait(ConnectionClosedError(None, None))  # ... and again
    proxy.server.queue.put_nowait("two")
    await wait_for_sent(ws, 3)
    assert ws.sent[1:] == ["one", "two"]
    assert first.closed and len(proxy.server.connections) == 3
    assert pauses == [0.013, 0.013]  # every loss waits before the next connection
    assert proxy.server.calls[-1] == ({A}, {A}, set())
    loop.cancel()
    await loop


async def test_cancelled_while_waiting_for_the_upstream_ends_quietly():
    proxy = make_proxy()
    loop = await running(proxy)
    await settle()
    loop.cancel()
    assert await loop is None and proxy.sending is False


async def test_a_subscriber_that_stops_taking_messages_is_dropped_and_never_holds_others_up(
    logs, monkeypatch
):
    monkeypatch.setattr(lintovar, "MAX_UNSENT_BYTES", 1000)  # read at each message
    proxy = make_proxy(routerKeys=fenroKeys)
    stuck, reading = await open_session(proxy), await open_session(proxy)
    for ws, _ in (stuck, reading):
        ws.feed('{"subscribe:all": 1}')
        await wait_for_sent(ws, 1)
    stuck[0].gate = asyncio.get_running_loop().create_future()  # its sends never complete
    loop = await running(proxy)
    for n in range(40):
        proxy.server.queue.put_nowait(f"{n:0100d}")  # 100 characters each
    await wait_for_sent(reading[0], 41)
    assert reading[0].sent[1:] == [f"{n:0100d}" for n in range(40)]
    assert stuck[0].sent == ['{"subscribe:all": 1}']
    assert logs.messages("WARNING") == [
        "Subscriber ? dropped: 1100 bytes unsent would pass MAX_UNSENT_BYTES (1000)"
    ]
    loop.cancel()
    await loop


async def test_joins_and_leaves_during_a_walk_wait_for_its_end():
    proxy = make_proxy()
    staying, _ = await open_session(proxy)
    staying.feed('{"subscribe:all": 1}')
    await wait_for_sent(staying, 1)
    leaving, leaving_session = await open_session(proxy)
    (leaving_client,) = [c for c in proxy.clients if c.ws is leaving]
    loop = await running(proxy)

    proxy.sending = True  # as if a walk were under way
    joining, _ = await open_session(proxy)
    gone, gone_session = await open_session(proxy)
    gone.end()
    await gone_session
    leaving.end()
    await leaving_session
    assert {c.ws for c in proxy.clients} == {staying, None} and leaving_client in proxy.clients

    proxy.server.queue.put_nowait("m1")  # a walk: the changes apply as it ends
    await wait_for_sent(staying, 2)
    assert {c.ws for c in proxy.clients} == {staying, joining}
    loop.cancel()
    await loop


# ---- the listening server --------------------------------------------------------------------


@pytest.fixture
async def listening():
    """A proxy listening on 127.0.0.1 (real websockets), fed by a fake upstream."""
    proxy = Lintovar(("127.0.0.1", 0), Upstream("ws://upstream").prepare())
    await proxy.setup()
    fan_out = asyncio.create_task(proxy.proxy())
    yield proxy
    fan_out.cancel()
    await fan_out
    proxy.downstream.close()
    await proxy.downstream.wait_closed()


def port_of(proxy) -> int:
    return proxy.downstream.sockets[0].getsockname()[1]


async def raw_subscriber(proxy, *headers: str):
    """A subscriber written by hand: the opening handshake, then nothing it is not told to do."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port_of(proxy), limit=4096)
    writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    request = [
        "GET / HTTP/1.1",
        f"Host: 127.0.0.1:{port_of(proxy)}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13",
        *headers,
    ]
    writer.write(("\r\n".join(request) + "\r\n\r\n").encode())
    status = await within(reader.readline(), "the opening handshake's answer")
    return reader, writer, status


def masked_text_frame(text: str) -> bytes:
    payload = text.encode()
    mask = b"\x01\x02\x03\x04"
    return (
        bytes([0x81, 0x80 | len(payload)])
        + mask
        + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    )


@pytest.mark.parametrize(
    "origin, setting, allowed",
    [
        (None, None, True),
        ("http://127.0.0.1:{port}", None, True),
        ("http://localhost:{port}/", None, True),
        ("http://127.0.0.1:9", None, False),
        ("https://example.com", None, False),
        ("http://page.test:81", ["http://page.test:81/", "http://other.test"], True),
        ("http://127.0.0.1:{port}", ["http://page.test:81"], False),
    ],
)
async def test_browser_origins(listening, monkeypatch, logs, origin, setting, allowed):
    assert lintovar.ALLOWED_ORIGINS is None
    monkeypatch.setattr(lintovar, "ALLOWED_ORIGINS", setting)  # read at each connection
    port = port_of(listening)
    origin = origin and origin.format(port=port)
    opening = connect(f"ws://127.0.0.1:{port}", origin=origin)
    if allowed:
        async with opening as ws:
            await ws.send('{"subscribe:all": 1}')
            assert await ws.recv() == '{"subscribe:all": 1}'
        return
    with pytest.raises(InvalidStatus) as refused:
        await opening
    assert refused.value.response.status_code == 403
    assert logs.messages("WARNING") == [f"Refused a subscriber from origin {origin}"]
    assert listening.clients == set()


async def test_two_origins_are_a_bad_request(listening):
    _, writer, status = await raw_subscriber(
        listening, "Origin: http://127.0.0.1:1", "Origin: https://example.com"
    )
    assert status.startswith(b"HTTP/1.1 400")
    writer.close()


async def test_a_malformed_request_ends_its_session_with_one_line(listening, logs, caplog):
    async with connect(f"ws://127.0.0.1:{port_of(listening)}") as ws:
        await ws.send('{"unsubscribe": ["NEVER"]}')
        with pytest.raises(ConnectionClosed) as closed:
            await within(ws.recv(), "the close")
    assert closed.value.rcvd.code == 1011
    (line,) = logs.messages("WARNING")
    assert line.startswith("Subscriber 127.0.0.1:") and line.endswith("ended: KeyError: 'NEVER'")
    assert not any(r.exception for r in logs)
    assert "connection handler failed" not in caplog.text
    await until(lambda: listening.clients == set())


async def test_subscribers_that_come_and_go_cannot_lock_the_proxy(monkeypatch):
    monkeypatch.setattr(lintovar, "MAX_KEYS", 30)
    proxy = Lintovar(("127.0.0.1", 0), Upstream("ws://upstream").prepare(), updateSubscribe=True)
    await proxy.setup()
    url = f"ws://127.0.0.1:{port_of(proxy)}"
    try:
        for n in range(3):  # each takes 10 new keys and leaves
            async with connect(url) as ws:
                await ws.send(
                    orjson.dumps({"subscribe": [f"K{n}-{k}" for k in range(10)]}).decode()
                )
                await within(ws.recv(), "the echo")
        await until(lambda: proxy.clients == set())
        async with connect(url) as ws:
            await ws.send('{"subscribe": ["LIVE"]}')
            assert await within(ws.recv(), "the echo") == '{"subscribe": ["LIVE"]}'
        assert len(proxy.subscribed) == 30 and "LIVE" in proxy.subscribed
        _, added, removed = proxy.server.calls[-1]  # one key of the oldest session goes upstream
        assert added == {"LIVE"} and len(removed) == 1 and removed < {f"K0-{k}" for k in range(10)}
    finally:
        proxy.downstream.close()
        await proxy.downstream.wait_closed()


@pytest.mark.parametrize("length, refused", [(256, False), (257, True), (1_000_000, True)])
async def test_a_key_longer_than_the_bound_is_refused(listening, length, refused):
    assert lintovar.MAX_KEY_LENGTH == 256
    key = "k" * length
    async with connect(f"ws://127.0.0.1:{port_of(listening)}", max_size=None) as ws:
        await ws.send(orjson.dumps({"subscribe": ["A", key], "subscribe:all": 1}).decode())
        replies = [await within(ws.recv(), "a reply")]
        if refused:
            replies.append(await within(ws.recv(), "a reply"))
            error = f"Subscribe refused: a key of {length} characters is over MAX_KEY_LENGTH (256)"
            assert orjson.dumps({"error": error}) in replies
        (client,) = listening.clients
        assert client.all is True  # the message's other members are applied all the same
        assert set(listening.subscribed) == (set() if refused else {A, key})


async def test_a_subscriber_that_stops_reading_is_dropped_and_the_others_get_everything(
    listening, logs, monkeypatch
):
    monkeypatch.setattr(lintovar, "MAX_UNSENT_BYTES", 256 * 1024)
    stuck_reader, stuck, status = await raw_subscriber(listening)
    assert status.startswith(b"HTTP/1.1 101")
    stuck.write(masked_text_frame('{"subscribe:all": 1}'))
    async with connect(f"ws://127.0.0.1:{port_of(listening)}", max_size=None) as ws:
        await ws.send('{"subscribe:all": 1}')
        await ws.recv()
        await until(lambda: len(listening.clients) == 2 and all(c.all for c in listening.clients))
        payload = "y" * 32 * 1024
        for n in range(200):
            listening.server.queue.put_nowait(f"{n:08d}{payload}")
            assert await within(ws.recv(), f"message {n}") == f"{n:08d}{payload}"
        await until(lambda: len(listening.clients) == 1)
    assert [line for line in logs.messages("WARNING") if "dropped" in line] == [
        line for line in logs.messages("WARNING") if "MAX_UNSENT_BYTES (262144)" in line
    ]
    assert len([line for line in logs.messages("WARNING") if "dropped" in line]) == 1
    stuck.close()


async def test_connections_before_their_handshake_never_keep_a_subscriber_out(
    listening, monkeypatch, logs
):
    """Idle connections (64 of one address, 256 over four, 256 that never send) once kept every
    subscriber out; one that sends its request is now served beside them, and whoever is turned
    away is told why with a 503."""
    import resource

    from websockets.exceptions import InvalidStatus

    port = port_of(listening)

    async def serve_one(source="127.0.0.1"):
        async with connect(f"ws://127.0.0.1:{port}", local_addr=(source, 0)) as ws:
            await ws.send('{"subscribe:all": 1}')
            await within(ws.recv(), "the echo")

    monkeypatch.setattr(lintovar, "REFUSAL_LOG_SECONDS", 0.3)
    await door_holds(port, serve_one, lintovar, monkeypatch)
    said = [m for m in logs.messages("WARNING") if m.startswith("proxy refused")]
    # counted once a refusal interval (a busy machine spreads the cases over more of them)
    assert 1 <= len(said) <= 30 and any("MAX_UNFINISHED_PER_PEER" in m for m in said), said
    monkeypatch.setattr(lintovar, "MAX_CONNECTIONS_PER_PEER", 1)
    async with connect(f"ws://127.0.0.1:{port}") as held:
        await held.send('{"subscribe:all": 1}')
        await within(held.recv(), "the echo")
        with pytest.raises(InvalidStatus) as refused:
            await within(connect(f"ws://127.0.0.1:{port}"), "the refusal")
        assert refused.value.response.status_code == 503
        assert b"127.0.0.1 holds 1 connections (MAX_CONNECTIONS_PER_PEER)" in (
            refused.value.response.body
        )
        await serve_one("127.0.0.2")  # another address is served
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    monkeypatch.setattr(lintovar, "RESERVED_DESCRIPTORS", limit - len(os.listdir("/proc/self/fd")))
    assert b"RESERVED_DESCRIPTORS" in await told(port)
