"""The websocket server and client, on 127.0.0.1, against the websocket library's own peers."""

from __future__ import annotations

import asyncio
import socket
from types import SimpleNamespace

import pytest
import websockets

import halvix.tellvane as tv
from support.bounds import free_port, until, within
from support.doors import door_holds


class Stage:
    def __init__(self, state=None):
        self.state = {} if state is None else state


async def start(forward=None, state=None):
    record = tv.ServerWebSocket(host="127.0.0.1", port=free_port())
    state = state or Stage()
    server = await record.server(state, forward)()
    return record, state, server


async def wait_for_clients(state, count):
    await until(lambda: len(state.state["clients"]) == count)


@pytest.mark.parametrize(
    "make",
    [
        lambda: tv.ServerWebSocket(host="127.0.0.1", port=0),
        lambda: tv.ServerWebSocket(host="", port=1),
    ],
)
def test_server_needs_host_and_port(make):
    with pytest.raises(AssertionError) as err:
        make()
    assert str(err.value) == ""


async def test_record_opens_nothing_until_started():
    port = free_port()
    record = tv.ServerWebSocket(host="127.0.0.1", port=port)
    assert (
        record.server.__self__ is record
        and record.server.__func__ is tv.ServerWebSocket.becomeWebSocket
    )
    assert record.authKey == b""
    start = record.server(Stage())
    with pytest.raises(OSError):
        await websockets.connect(f"ws://127.0.0.1:{port}")
    server = await start()
    server.close()
    import inspect

    assert inspect.signature(tv.ServerWebSocket.becomeWebSocket).parameters["forward"].default is (
        tv.defaultWebSocketEchoCallback
    )


async def test_default_echo_and_client_map(each_loop, logs):
    record, state, server = await start()
    uri = f"ws://127.0.0.1:{record.port}"
    async with websockets.connect(uri) as one, websockets.connect(uri) as two:
        await wait_for_clients(state, 2)
        assert list(state.state["clients"].values()) == [None, None]
        for text, reply in [("hello", "hello"), ("x" * 100, "x" * 64), ("", "")]:
            await one.send(text)
            assert await one.recv() == "Default reply: " + reply
        await two.send(b"binary")
        with pytest.raises(websockets.ConnectionClosed):
            await two.recv()
        await wait_for_clients(state, 1)
    await wait_for_clients(state, 0)
    server.close()
    messages = [m for _, m, _ in logs.brief()]
    assert (
        messages[0] == f"Server websocket using client handler: {tv.defaultWebSocketEchoCallback}"
    )
    assert "Exception while handling client message?" in messages
    assert "FAILED FORWARD!" in messages
    removals = [m for level, m, _ in logs.brief() if m.endswith("Removing websocket client...")]
    assert len(removals) == 2 and removals[0].startswith("[('127.0.0.1', ")


async def test_incoming_messages_are_bounded(monkeypatch):
    assert (tv.WEBSOCKET_MAX_SIZE, tv.WEBSOCKET_MAX_QUEUE) == (1048576, 8)
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_SIZE", 1000)  # read when the server starts
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_QUEUE", 4)
    got = []
    record, state, server = await start(lambda state, msg: got.append(msg))
    uri = f"ws://127.0.0.1:{record.port}"
    async with websockets.connect(uri) as flooding, websockets.connect(uri) as other:
        await wait_for_clients(state, 2)
        (protocol, _) = state.state["clients"]
        assert (protocol.max_size, protocol.max_queue) == (1000, 4)
        await flooding.send("x" * 1000)
        await flooding.send("x" * 1001)
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await within(flooding.recv(), "the close for the oversized message")
        assert closed.value.rcvd.code == 1009
        await other.send("still served")
        await until(lambda: got == ["x" * 1000, "still served"])
        await wait_for_clients(state, 1)
    server.close()


async def refused_status(uri, **options):
    with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
        await within(websockets.connect(uri, **options), "the refusal")
    return refused.value.status_code


@pytest.mark.parametrize(
    "origin, allowed",
    [
        (None, True),  # no browser page: the library's own clients
        ("http://127.0.0.1:{port}", True),
        ("http://localhost:{port}/", True),
        ("https://[::1]:{port}", True),
        ("http://evil.example", False),
        ("null", False),
        ("http://127.0.0.1:{other}", False),
        ("http://127.0.0.1.evil.example:{port}", False),
        ("http://localhost", False),
    ],
)
async def test_only_pages_of_its_own_loopback_origins_reach_the_forward(origin, allowed, logs):
    got = []
    record, state, server = await start(lambda state, msg: got.append(msg))
    uri = f"ws://127.0.0.1:{record.port}"
    options = (
        {} if origin is None else {"origin": origin.format(port=record.port, other=record.port + 1)}
    )
    if allowed:
        async with websockets.connect(uri, **options) as client:
            await client.send("order")
            await until(lambda: got == ["order"])
    else:
        assert await refused_status(uri, **options) == 403
        assert got == [] and "clients" in state.state and state.state["clients"] == {}
        assert any("Refused a websocket client from origin" in m for _, m, _ in logs.brief())
    server.close()


async def test_allowed_origins_can_be_widened(monkeypatch):
    monkeypatch.setattr(tv, "WEBSOCKET_ALLOWED_ORIGINS", ["https://desk.example/"])
    record, state, server = await start(lambda state, msg: None)
    uri = f"ws://127.0.0.1:{record.port}"
    async with websockets.connect(uri, origin="https://desk.example"):
        await wait_for_clients(state, 1)
    assert await refused_status(uri, origin=f"http://127.0.0.1:{record.port}") == 403
    server.close()


async def test_origins_changed_to_a_value_the_server_cannot_use_refuse_by_name(monkeypatch, logs):
    """A number there answered 500 after the library's traceback; a text let in single characters."""
    record, state, server = await start(lambda state, msg: None)
    uri = f"ws://127.0.0.1:{record.port}"
    for bad in (5, "https://desk.example"):
        monkeypatch.setattr(tv, "WEBSOCKET_ALLOWED_ORIGINS", bad)
        assert await refused_status(uri, origin="h") == 500
    refusals = [m for level, m, _ in logs.brief() if level == "ERROR"]
    assert refusals == [
        f"Refused a websocket client: setting halvix.tellvane.WEBSOCKET_ALLOWED_ORIGINS must be "
        f"None or a list of origins, not {bad!r}"
        for bad in (5, "https://desk.example")
    ]
    assert not [r for r in logs if r.exception is not None]
    server.close()


async def test_default_bounds_serve_the_documented_number_of_connections(logs):
    """With the module's defaults a server serves WEBSOCKET_MAX_CONNECTIONS (64) clients at once,
    the figure the README gives (what each may hold at most no longer caps the count)."""
    assert tv.WEBSOCKET_MAX_CONNECTIONS == 64
    record, state, server = await start(lambda state, msg: None)
    uri = f"ws://127.0.0.1:{record.port}"
    clients = [await websockets.connect(uri) for _ in range(64)]
    await wait_for_clients(state, 64)
    assert await refused_status(uri) == 503
    for client in clients:
        await client.close()
    server.close()


async def test_connections_before_their_handshake_never_keep_a_client_out(monkeypatch, logs):
    """Idle connections (64 of one address, 256 over four, 256 that never send) stand in the
    doorway apart from the served; a client that sends its request is served beside them, and
    whoever is turned away is told why with a 503."""
    record, state, server = await start()
    uri = f"ws://127.0.0.1:{record.port}"

    async def serve_one():
        async with websockets.connect(uri) as ws:
            await ws.send("hello")
            assert await ws.recv() == "Default reply: hello"

    monkeypatch.setattr(tv, "WEBSOCKET_REFUSAL_LOG_SECONDS", 0.3)
    await door_holds(record.port, serve_one, tv, monkeypatch, prefix="WEBSOCKET_")
    said = [m for m in logs.messages("WARNING") if m.startswith("websocket server refused")]
    # counted once a refusal interval (a busy machine spreads the cases over more of them)
    assert 1 <= len(said) <= 30 and any("WEBSOCKET_MAX_UNFINISHED_PER_PEER" in m for m in said), (
        said
    )
    server.close()


async def test_an_idle_connection_gives_way_only_when_the_server_is_full(monkeypatch, logs):
    """A client that sends nothing (its pings answered) keeps its place while there is room; once
    the server is full and it has been quiet for WEBSOCKET_IDLE_SECONDS, it gives way to a
    newcomer and leaves through the handler's own steps and log lines."""
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_CONNECTIONS", 2)
    monkeypatch.setattr(tv, "WEBSOCKET_IDLE_SECONDS", 3600)
    got = []
    record, state, server = await start(lambda state, msg: got.append(msg))
    uri = f"ws://127.0.0.1:{record.port}"
    quiet = await websockets.connect(uri)
    busy = await websockets.connect(uri)
    await wait_for_clients(state, 2)
    assert await refused_status(uri) == 503  # full, and nobody has been quiet for an hour
    monkeypatch.setattr(tv, "WEBSOCKET_IDLE_SECONDS", 0.2)  # read as each newcomer arrives
    await asyncio.sleep(0.3)
    await busy.send("still here")
    await until(lambda: got == ["still here"])
    async with websockets.connect(uri) as newcomer:
        with pytest.raises(websockets.ConnectionClosed) as closed:
            await within(quiet.recv(), "the quiet client's close")
        assert closed.value.rcvd.code == 1013
        await newcomer.send("in")
        await busy.send("served")
        await until(lambda: got == ["still here", "in", "served"])
        assert quiet not in state.state["clients"] and len(state.state["clients"]) == 2

    def warnings():
        return [m for level, m, _ in logs.brief() if level == "WARNING"]

    await until(lambda: sum(m.endswith("Removing websocket client...") for m in warnings()) == 2)
    assert any(
        "WebSocket Client Closed Connection" in m and "WEBSOCKET_IDLE_SECONDS" in m
        for m in warnings()
    )
    await busy.close()
    server.close()


async def test_the_bytes_connections_hold_are_bounded_across_the_server(monkeypatch, logs):
    """Clients flooding a forward that does not keep up: what the server holds for them, counted
    as it arrives, stays within WEBSOCKET_MAX_QUEUED_BYTES; the connection holding the most is
    closed, and a client that sends little is still served."""
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_SIZE", 10000)
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_QUEUE", 4)
    monkeypatch.setattr(tv, "WEBSOCKET_READ_LIMIT", 4096)
    reserved = 2 * 4096 + 10000  # the read buffer and one message being put together
    budget = 3 * reserved + 15000  # room for a message held, not for a fourth's reservation
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_QUEUED_BYTES", budget)
    release = asyncio.Event()
    got = []

    async def slow(state, msg):
        if msg != "small":
            await release.wait()
        got.append(msg)

    record, state, server = await start(slow)
    uri = f"ws://127.0.0.1:{record.port}"
    flooding = [await websockets.connect(uri) for _ in range(2)]
    other = await websockets.connect(uri)
    await wait_for_clients(state, 3)
    assert await refused_status(uri) == 503  # a fourth's reservation does not fit

    def held():
        return sum(reserved + sum(map(len, p.messages)) for p in state.state["clients"] if p.open)

    floods = [asyncio.create_task(c.send("x" * 10000)) for c in flooding for _ in range(8)]
    closed = []
    for client in flooding:
        try:
            await within(client.wait_closed(), "a flooding client to be closed")
        except websockets.ConnectionClosed:
            pass
    for client in flooding:
        if client.close_code is not None:
            closed.append(client.close_code)
    assert 1013 in closed  # the biggest holder went
    assert held() <= budget
    await other.send("small")
    await until(lambda: "small" in got)
    release.set()
    await asyncio.gather(*floods, return_exceptions=True)
    await until(
        lambda: any(
            "WEBSOCKET_MAX_QUEUED_BYTES" in m for level, m, _ in logs.brief() if level == "WARNING"
        )
    )
    await other.close()
    server.close()


def masked_text_frame(text: bytes) -> bytes:
    mask = b"\x01\x02\x03\x04"
    return (
        bytes([0x81, 0x80 | len(text)]) + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(text))
    )


async def client_reading_nothing(port):
    """A websocket client over a socket of its own: it has opened its connection and takes none
    of what comes (the stream pair, its reading paused)."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    reader, writer = await asyncio.open_connection(sock=sock)
    writer.write(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    await within(reader.readuntil(b"\r\n\r\n"), "the opening handshake")
    writer.transport.pause_reading()
    return reader, writer


async def test_default_replies_count_towards_the_bytes_bound(monkeypatch, logs):
    """A client that sends many small messages and reads none of the default replies: the
    replies, each its own task, count as what its connection holds, and once past the bound the
    client is closed like any other; a client that reads gets its replies, in order."""
    reserved = 2 * tv.WEBSOCKET_READ_LIMIT + tv.WEBSOCKET_MAX_SIZE
    monkeypatch.setattr(tv, "WEBSOCKET_MAX_QUEUED_BYTES", 2 * reserved + 1_000_000)
    record, state, server = await start()
    uri = f"ws://127.0.0.1:{record.port}"
    async with websockets.connect(uri) as reading:
        for n in range(20):
            await reading.send(f"m{n}")
        assert [await reading.recv() for _ in range(20)] == [
            f"Default reply: m{n}" for n in range(20)
        ]

        reader, writer = await client_reading_nothing(record.port)
        burst = masked_text_frame(b"x" * 60) * 10_000

        async def flood():
            for _ in range(40):  # 400,000 messages, far past what the kernel's buffers take
                writer.write(burst)
                await writer.drain()

        with pytest.raises(ConnectionError):
            await within(flood(), "the client that reads nothing to be closed")
        writer.close()
        sends = [t for t in asyncio.all_tasks() if "send" in repr(t.get_coro())]
        assert len(sends) < 1_000_000 // 3072 + 10  # the replies held stayed within the bound
        await reading.send("after")
        assert await within(reading.recv(), "a reply after the flood") == "Default reply: after"
    await until(
        lambda: any(
            "WEBSOCKET_MAX_QUEUED_BYTES" in m for level, m, _ in logs.brief() if level == "WARNING"
        )
    )
    server.close()


async def test_replies_to_a_client_that_reads_none_wait_for_room_to_be_written():
    """A client that reads none of its default replies: each reply waits for room in its
    connection's send buffer before it is written, in order, so the buffer holds about its
    high-water mark, not every reply (asyncio's transport counts its buffer afresh at each write,
    so thousands of replies written into it cost the server time in proportion to each other)."""
    forwarded = 0

    def echo(state, msg, websocket):
        nonlocal forwarded
        forwarded += 1
        tv.defaultWebSocketEchoCallback(state, msg, websocket)

    record, state, server = await start(echo)
    reader, writer = await client_reading_nothing(record.port)
    await wait_for_clients(state, 1)
    (connection,) = state.state["clients"]
    connection.transport.get_extra_info("socket").setsockopt(
        socket.SOL_SOCKET, socket.SO_SNDBUF, 4096
    )
    writer.write(masked_text_frame(b"x" * 100) * 5000)  # 5,000 replies of 81 bytes
    await until(lambda: forwarded == 5000)
    await asyncio.sleep(0.1)  # the replies' tasks have run
    high_water = connection.transport.get_write_buffer_limits()[1]
    assert connection.transport.get_write_buffer_size() <= high_water + 81
    writer.transport.resume_reading()
    replies = []
    while len(replies) < 5000:  # every reply comes, in order, once the client reads
        head = await within(reader.readexactly(2), "a reply")
        replies.append(await within(reader.readexactly(head[1]), "a reply"))
    assert set(replies) == {b"Default reply: " + b"x" * 64}
    writer.close()
    server.close()


async def test_forward_kinds_and_counts(logs):
    seen = []

    async def slow(state, msg, websocket):
        seen.append(("slow", msg, websocket is not None))
        await asyncio.sleep(0.05)

    def plain(state, msg):
        seen.append(("plain", msg, state is stage))

    def defaulted(state, msg, websocket=None):
        seen.append(("defaulted", msg, websocket is not None))

    stage = Stage()
    for done, forward in enumerate((slow, plain, defaulted), start=1):
        record, _, server = await start(forward, stage)
        async with websockets.connect(f"ws://127.0.0.1:{record.port}") as ws:
            await ws.send("a")
            await ws.send("b")
            await until(lambda done=done: len(seen) >= 2 * done)
        server.close()
    assert seen == [
        ("slow", "a", True),
        ("slow", "b", True),
        ("plain", "a", True),
        ("plain", "b", True),
        ("defaulted", "a", True),
        ("defaulted", "b", True),
    ]


@pytest.mark.parametrize(
    "forward, message",
    [
        (lambda state: None, "Callback must take 2 or 3 arguments!"),
        (lambda a, b, c, d: None, "Callback must take 2 or 3 arguments!"),
    ],
)
async def test_forward_with_wrong_arity_is_logged(logs, forward, message):
    record, state, server = await start(forward)
    async with websockets.connect(f"ws://127.0.0.1:{record.port}") as ws:
        with pytest.raises(websockets.ConnectionClosed):
            await ws.recv()
    await wait_for_clients(state, 0)
    server.close()
    failure = [e for level, m, e in logs.brief() if m == "Exception while handling client message?"]
    assert str(failure[0].value) == message


async def test_async_forward_with_wrong_arity_and_raising_forward(logs):
    async def one(state):
        pass

    record, state, server = await start(one)
    async with websockets.connect(f"ws://127.0.0.1:{record.port}") as ws:
        with pytest.raises(websockets.ConnectionClosed):
            await ws.recv()
    server.close()

    seen = []

    def picky(state, msg):
        seen.append(msg)
        if msg == "2":
            raise ValueError("no")

    record, state, server = await start(picky, state)
    async with websockets.connect(f"ws://127.0.0.1:{record.port}") as ws:
        for m in "123":
            await ws.send(m)
        with pytest.raises(websockets.ConnectionClosed):
            await ws.recv()
    server.close()
    assert seen == ["1", "2"]
    failures = [
        str(e.value)
        for level, m, e in logs.brief()
        if m == "Exception while handling client message?"
    ]
    assert failures == ["Async Callback must take 2 or 3 arguments!", "no"]


async def test_state_map_set_up():
    holder = SimpleNamespace()
    stage = Stage(holder)
    record = tv.ServerWebSocket(host="127.0.0.1", port=1)
    record.becomeWebSocket(stage)
    assert holder.state == {"clients": {}}
    kept = {"x": None}
    shared = {"clients": kept, "other": 1}
    record.becomeWebSocket(Stage(shared), None)
    assert shared["clients"] is kept and kept == {}
    with pytest.raises(AttributeError):
        record.becomeWebSocket()


async def test_connection_lost_is_logged_as_closed(logs):
    record, state, server = await start()
    ws = await websockets.connect(f"ws://127.0.0.1:{record.port}")
    await wait_for_clients(state, 1)
    ws.transport.abort()
    await wait_for_clients(state, 0)
    server.close()
    assert any(
        "WebSocket Client Closed Connection:" in m
        for level, m, _ in logs.brief()
        if level == "WARNING"
    )


# ---- client -------------------------------------------------------------------------------


async def echo_server():
    async def handler(ws):
        async for msg in ws:
            await ws.send(msg)

    server = await websockets.serve(handler, "127.0.0.1", 0)
    return server, f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}"


def test_client_needs_uri():
    with pytest.raises(AssertionError):
        tv.ClientWebSocket()
    assert tv.ClientWebSocket(uri="").uri == ""


async def test_client_runs_workers_until_one_is_done(each_loop, logs):
    server, uri = await echo_server()
    results = [None, False, 1, True]
    sessions = []

    async def worker(state, websocket):
        await websocket.send("ping")
        sessions.append((state, await websocket.recv()))
        return results[len(sessions) - 1]

    client = tv.ClientWebSocket(uri=uri)
    start = client.connect("S", worker)
    first, second = start(), start()
    assert first is not second
    second.close()
    assert await first is None
    assert sessions == [("S", "ping")] * 4
    infos = [m for level, m, _ in logs.brief() if level == "INFO"]
    assert infos.count(f"Connecting to: {uri}") == 4
    assert len([m for m in infos if m.startswith("Failed worker? <function")]) == 3
    warnings = [m for level, m, _ in logs.brief() if level == "WARNING"]
    assert warnings[-1].endswith("Returning from websocket worker...")
    server.close()


async def test_client_retries_failures(logs):
    server, uri = await echo_server()
    outcomes = [websockets.ConnectionClosedOK(None, None), TimeoutError(), ValueError("bad")]

    async def worker(state, websocket):
        if outcomes:
            raise outcomes.pop(0)
        return True

    await tv.ClientWebSocket(uri=uri).becomeWebSocketClient(None, worker)
    errors = [m for level, m, _ in logs.brief() if level == "ERROR"]
    assert errors[0].startswith("WS error: ")
    assert errors[1] == "WS error: "
    assert errors[2] == "Websocket session exception!"
    server.close()


async def test_client_refused_and_unresolvable_keep_trying(logs):
    port = free_port()
    for uri, text in [
        (f"ws://127.0.0.1:{port}", f"Connection refused for ws://127.0.0.1:{port}"),
        ("ws://no-such-host.invalid:1", "Socket error: "),
    ]:
        task = asyncio.create_task(tv.ClientWebSocket(uri=uri).becomeWebSocketClient(None, None))
        await until(lambda text=text: sum(m.startswith(text) for _, m, _ in logs.brief()) >= 2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task


async def test_client_cancelled_inside_worker_closes_the_session():
    closed = asyncio.Event()

    async def handler(ws):
        try:
            await ws.wait_closed()
        finally:
            closed.set()

    server = await websockets.serve(handler, "127.0.0.1", 0)
    started = asyncio.Event()

    async def worker(state, websocket):
        started.set()
        await asyncio.sleep(3600)

    port = server.sockets[0].getsockname()[1]
    task = asyncio.create_task(
        tv.ClientWebSocket(uri=f"ws://127.0.0.1:{port}").becomeWebSocketClient(None, worker)
    )
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    await closed.wait()
    server.close()
