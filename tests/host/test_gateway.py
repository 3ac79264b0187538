"""The host's websocket endpoint: real clients on 127.0.0.1, the native broadcast path, slow
clients, origins, paths, oversized messages, and the terminal's --gateway-port."""

import asyncio
import json
import os
import resource
import socket
import subprocess
import sys

import pytest
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

from velkor.cli.gateway import GatewayClient, GatewayEndpoint
from velkor.gateway.ws import WsManager
from support.bounds import until, within
from support.doors import door_holds, told
from support.sim import GatewayTerminal

FAILED = "ws broadcast failed, removing client"


class Streamer:
    """Stands in for the gateway's streamer: a one-message snapshot per client."""

    def __init__(self):
        self.hosts = []

    async def send_snapshot(self, ws, zimo):
        self.hosts.append(zimo)
        await ws.send_text(json.dumps({"type": "snapshot", "data": {}}))


@pytest.fixture
async def endpoint(monkeypatch):
    monkeypatch.delenv("VELKOR_GATEWAY_ORIGINS", raising=False)
    gateway = GatewayEndpoint("the host", streamer=Streamer())
    await gateway.start("127.0.0.1", 0)
    yield gateway
    await gateway.stop()


def url(gateway, path="/ws"):
    return f"ws://127.0.0.1:{gateway.address[1]}{path}"


def raw_client(gateway, *headers: bytes) -> socket.socket:
    """A client written by hand: the opening handshake, then nothing it is not told to do."""
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.connect(("127.0.0.1", gateway.address[1]))
    raw.sendall(
        b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        + b"".join(h + b"\r\n" for h in headers)
        + b"\r\n"
    )
    return raw


async def received(raw: socket.socket, wanted: bytes) -> bytes:
    """What the raw client reads until `wanted` has come (or the connection ended)."""
    loop = asyncio.get_running_loop()
    raw.setblocking(False)
    got = b""
    while wanted not in got:
        more = await within(loop.sock_recv(raw, 65536), f"{wanted!r} at the raw client")
        if not more:
            break
        got += more
    return got


async def test_a_client_gets_its_snapshot_then_every_broadcast_and_leaves_the_set(
    endpoint, each_loop
):
    async with (
        connect(url(endpoint), compression=None) as a,
        connect(url(endpoint), compression=None) as b,
    ):
        assert json.loads(await a.recv())["type"] == "snapshot"
        assert json.loads(await b.recv())["type"] == "snapshot"
        await until(lambda: endpoint.manager.count == 2)
        assert endpoint.streamer.hosts == ["the host", "the host"]
        msg = {
            "type": "quote_update",
            "data": {"symbol": "SPY", "bid": float("nan"), "name": "caf\u00e9"},
        }
        await endpoint.manager.broadcast_json(msg)
        big = "x" * 70_000  # a frame with the 8-byte length
        await endpoint.manager.broadcast(big)
        for client in (a, b):
            got = await client.recv()
            assert got == json.dumps({**msg, "data": {**msg["data"], "bid": None}})
            assert json.loads(got)["data"]["bid"] is None
            assert await client.recv() == big
    await until(lambda: endpoint.manager.count == 0)


async def test_endpoint_clients_are_written_without_a_send_per_client(endpoint, monkeypatch):
    async def refuse(self, text):
        raise AssertionError("awaited send used")

    async with connect(url(endpoint)) as a, connect(url(endpoint)) as b:
        await a.recv(), await b.recv()
        monkeypatch.setattr(GatewayClient, "send_text", refuse)
        for n in range(3):
            await endpoint.manager.broadcast(f"m{n}")
        assert (
            [await a.recv() for _ in range(3)]
            == [await b.recv() for _ in range(3)]
            == ["m0", "m1", "m2"]
        )


async def test_a_client_that_stops_reading_is_dropped_and_never_holds_others_up(
    endpoint, logs, each_loop
):
    manager = endpoint.manager
    manager.MAX_UNSENT_BYTES = 256 * 1024
    # A client that completes the handshake and then reads nothing.
    stuck = raw_client(endpoint)
    try:
        async with connect(url(endpoint), max_size=None) as reader:
            await reader.recv()
            await until(lambda: manager.count == 2)
            stuckClient = next(
                c
                for c in manager._connections
                if c.protocol.remote_address[1] == stuck.getsockname()[1]
            )
            payload = "y" * 32 * 1024
            peak = 0
            for _ in range(200):
                transport = stuckClient.protocol.transport
                await manager.broadcast(payload)
                peak = max(peak, transport.get_write_buffer_size())
                assert await reader.recv() == payload
            assert manager.count == 1 and stuckClient not in manager._connections
            assert logs.messages("WARNING") == [FAILED]
            assert peak <= manager.MAX_UNSENT_BYTES + 64 * 1024
    finally:
        stuck.close()


@pytest.mark.parametrize(
    "origin, setting, allowed",
    [
        (None, None, True),
        ("http://127.0.0.1:{port}", None, True),
        ("http://localhost:{port}", None, True),
        ("http://127.0.0.1:9", None, False),
        ("https://example.com", None, False),
        ("http://page.test:81", "http://page.test:81, http://other.test", True),
        ("http://127.0.0.1:{port}", "http://page.test:81", False),
    ],
)
async def test_browser_origins(monkeypatch, origin, setting, allowed):
    if setting is not None:
        monkeypatch.setenv("VELKOR_GATEWAY_ORIGINS", setting)
    else:
        monkeypatch.delenv("VELKOR_GATEWAY_ORIGINS", raising=False)
    gateway = GatewayEndpoint("host", streamer=Streamer())
    _, port = await gateway.start("127.0.0.1", 0)
    try:
        opening = connect(
            f"ws://127.0.0.1:{port}/ws", origin=origin.format(port=port) if origin else None
        )
        if allowed:
            async with opening as ws:
                assert json.loads(await ws.recv())["type"] == "snapshot"
        else:
            with pytest.raises(InvalidStatus) as refused:
                await opening
            assert refused.value.response.status_code == 403
            assert gateway.manager.count == 0
    finally:
        await gateway.stop()


async def test_two_origins_are_a_bad_request(endpoint, logs):
    raw = raw_client(endpoint, b"Origin: http://127.0.0.1:1", b"Origin: https://example.com")
    try:
        assert (await received(raw, b"\r\n")).startswith(b"HTTP/1.1 400")
    finally:
        raw.close()
    assert endpoint.manager.count == 0 and not any(r.exception for r in logs)


async def test_a_client_closed_for_an_oversized_message_leaves_at_once(endpoint, logs):
    raw = raw_client(endpoint)
    try:
        await received(raw, b"snapshot")
        await until(lambda: endpoint.manager.count == 1)
        size = 64 * 1024 + 1  # masked, as a client sends it, and never answering the close
        raw.sendall(b"\x81\xff" + size.to_bytes(8, "big") + b"\0\0\0\0" + b"z" * size)
        assert b"\x88\x02\x03\xf1" in await received(raw, b"\x88\x02\x03\xf1")  # close, 1009
        for _ in range(10):
            await asyncio.sleep(0)
        assert endpoint.manager.count == 0
        await endpoint.manager.broadcast("after")
        assert FAILED not in logs.messages("WARNING")
    finally:
        raw.close()


async def test_stopping_cuts_off_a_client_that_does_not_answer_the_close(endpoint, monkeypatch):
    import velkor.cli.gateway as gateway

    monkeypatch.setattr(gateway, "STOP_SECONDS", 0.05)  # read as the endpoint stops
    raw = raw_client(endpoint)
    try:
        await received(raw, b"snapshot")
        await until(lambda: endpoint.manager.count == 1)
        await within(endpoint.stop(), "the endpoint to stop")
        assert endpoint.manager.count == 0
        ended = b""
        while True:
            try:
                more = await within(asyncio.get_running_loop().sock_recv(raw, 65536), "the end")
            except ConnectionResetError:
                break
            if not more:
                break
            ended += more
        assert b"\x88\x02\x03\xe9" in ended  # it was told: going away (1001)
    finally:
        raw.close()


EMPTY_PING = bytes([0x89, 0x80, 1, 2, 3, 4])  # masked, as a client's frames are
PONG = b"\x8a\x00"


async def pongs_until(raw: socket.socket, count: int) -> None:
    """Reads the raw client's connection until `count` empty pongs have come."""
    loop = asyncio.get_running_loop()
    raw.setblocking(False)
    got = b""
    while got.count(PONG) < count:
        more = await within(loop.sock_recv(raw, 65536), f"{count} pongs")
        assert more, "the endpoint closed the connection"
        got += more


async def test_a_ping_flood_is_answered_at_the_control_frame_rate(endpoint, monkeypatch):
    import velkor.cli.gateway as gateway

    assert gateway.CONTROL_FRAMES_PER_SECOND == 20
    monkeypatch.setattr(gateway, "CONTROL_FRAMES_PER_SECOND", 100)  # read as the frames come
    raw = raw_client(endpoint)
    try:
        await received(raw, b"snapshot")
        loop = asyncio.get_running_loop()
        started = loop.time()
        raw.sendall(EMPTY_PING * 1000)
        await pongs_until(raw, 200)
        # A second's worth at once, then the rate: 200 answers take at least a second.
        assert loop.time() - started >= 0.99
    finally:
        raw.close()


async def test_a_burst_of_frames_is_read_one_loop_turn_at_a_time(endpoint, monkeypatch):
    import velkor.cli.gateway as gateway

    monkeypatch.setattr(gateway, "CONTROL_FRAMES_PER_SECOND", 10**9)
    raw = raw_client(endpoint)
    turns = 0
    reading = True

    async def count_turns():
        nonlocal turns
        while reading:
            turns += 1
            await asyncio.sleep(0)

    try:
        await received(raw, b"snapshot")
        counter = asyncio.create_task(count_turns())
        raw.sendall(EMPTY_PING * 3000)
        await pongs_until(raw, 3000)
        reading = False
        await counter
        # Read in one go, 3000 pings held the loop for as long as they took.
        assert turns >= 3000
    finally:
        raw.close()


async def test_other_paths_are_not_found(endpoint):
    with pytest.raises(InvalidStatus) as refused:
        await connect(url(endpoint, "/other"))
    assert refused.value.response.status_code == 404


async def test_incoming_messages_are_discarded_and_capped(endpoint):
    async with connect(url(endpoint), max_size=None) as ws:
        await ws.recv()
        await ws.send("ignored" * 100)
        await endpoint.manager.broadcast("still here")
        assert await ws.recv() == "still here"
        await ws.send("z" * (64 * 1024 + 1))
        with pytest.raises(ConnectionClosed) as closed:
            await ws.recv()
        assert closed.value.rcvd.code == 1009
    await until(lambda: endpoint.manager.count == 0)


def test_the_terminal_serves_the_gateway_while_it_runs(tmp_path, data_dir):
    with GatewayTerminal(tmp_path) as terminal:
        address = terminal.address
        assert address.startswith("127.0.0.1:") and address.endswith("/ws")

        async def visit():
            async with connect(f"ws://{address}") as ws:
                await ws.ping()

        asyncio.run(visit())
        status, errors = terminal.quit()
        assert status == 0, errors


def test_the_terminal_says_when_the_gateway_cannot_listen(run_terminal):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_terminal("quit", args=("--gateway-port", str(port)))
    assert done.returncode == 1
    assert f"cannot listen on 127.0.0.1:{port}" in done.stderr


async def test_connections_before_their_handshake_never_keep_a_web_client_out(
    endpoint, monkeypatch, logs
):
    """Idle connections (64 of one address, 256 over four, 256 that never send) once kept every
    web client out; a client that sends its request is now served beside them, and whoever is
    turned away is told why with a 503."""
    from velkor.cli import gateway

    port = endpoint.address[1]

    async def serve_one():
        async with connect(url(endpoint)) as ws:
            assert "snapshot" in await ws.recv()

    monkeypatch.setattr(gateway, "REFUSAL_LOG_SECONDS", 0.3)
    await door_holds(port, serve_one, gateway, monkeypatch)
    said = [m for m in logs.messages("WARNING") if m.startswith("gateway refused")]
    # counted once a refusal interval (a busy machine spreads the cases over more of them)
    assert 1 <= len(said) <= 30 and any("MAX_UNFINISHED_PER_PEER" in m for m in said), said
    # Past the served bound, and where a connection would take a descriptor the terminal needs.
    monkeypatch.setattr(gateway, "MAX_CONNECTIONS", 1)
    async with connect(url(endpoint)) as held:
        assert "snapshot" in await within(held.recv(), "a snapshot")
        with pytest.raises(InvalidStatus) as refused:
            await within(connect(url(endpoint), local_addr=("127.0.0.2", 0)), "the refusal")
        assert refused.value.response.status_code == 503
        assert b"1 connections are served (MAX_CONNECTIONS, 1)" in refused.value.response.body
    await until(lambda: not endpoint.door.served)
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    monkeypatch.setattr(gateway, "RESERVED_DESCRIPTORS", limit - len(os.listdir("/proc/self/fd")))
    assert b"RESERVED_DESCRIPTORS" in await told(port)
    monkeypatch.setattr(gateway, "RESERVED_DESCRIPTORS", 0)
    await serve_one()


def test_a_websocket_flood_leaves_the_terminal_its_orders_and_saves(tmp_path, data_dir):
    """200 connections of one local process that never send: the oldest give way to the
    newest, and meanwhile an order goes out, an alias is saved and web clients of that address
    and another are served."""

    with GatewayTerminal(tmp_path) as terminal:
        port = int(terminal.address.split(":")[1].split("/")[0])

        async def flood():
            flooding = [await asyncio.open_connection("127.0.0.1", port) for _ in range(200)]
            terminal.type("buy AAPL 1 LMT 100")
            terminal.type("alias flooded quote AAPL")
            await asyncio.sleep(1.2)  # past UNFINISHED_GRACE_SECONDS: the flood may give way
            for source in ("127.0.0.1", "127.0.0.2"):
                async with connect(f"ws://127.0.0.1:{port}/ws", local_addr=(source, 0)) as ws:
                    assert "snapshot" in await within(ws.recv(), "a snapshot")
            for _, writer in flooding:
                writer.close()

        assert resource.getrlimit(resource.RLIMIT_NOFILE)[0] > 400
        asyncio.run(flood())
        terminal.type("alias")
        status, errors = terminal.quit()
    assert status == 0, errors
    assert "Sent order" in errors and "BUY 1 LMT" in errors, errors[-3000:]
    assert "Too many open files" not in errors and "out of system resource" not in errors
    refusals = [line for line in errors.splitlines() if "gateway refused" in line]
    assert refusals and all("MAX_UNFINISHED_PER_PEER" in line for line in refusals), refusals
    assert "flooded" in (tmp_path / "home" / ".velkor" / "aliases.json").read_text()
