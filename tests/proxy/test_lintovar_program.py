"""The `lintovar` program run as a process: an upstream websocket server written here, and as
subscribers a `websockets` client and the independent command-line client `websocat` (a pinned
test dependency), which sends each line of its input as a text message and prints each message
it receives on a line."""

from __future__ import annotations

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
from pathlib import Path

import pytest
import websockets

from support.bounds import free_port, refusing_port, until, within

LISTENING = re.compile(r"Listening on \[127\.0\.0\.1\]:(\d+)")
WEBSOCAT = shutil.which("websocat", path=str(Path(sys.executable).parent)) or shutil.which(
    "websocat"
)


class Upstream:
    """The source: every connection it accepted, and a way to send to all or drop them."""

    def __init__(self):
        self.port = 0
        self.connections: list = []
        self.server = None

    async def start(self):
        self.server = await websockets.serve(self.handler, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]

    async def handler(self, ws):
        self.connections.append(ws)
        await ws.wait_closed()

    def open(self):
        return [ws for ws in self.connections if ws.open]

    async def broadcast(self, message):
        for ws in self.open():
            await ws.send(message)

    async def drop(self):
        for ws in self.open():
            await ws.close()

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


class Program:
    """The program as a process, its log lines gathered as they come."""

    def __init__(self, launcher: Path, *args: str):
        self.launcher = launcher
        self.args = args
        self.lines: list[str] = []

    async def start(self):
        self.process = await asyncio.create_subprocess_exec(
            sys.executable,
            str(self.launcher),
            *self.args,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env={**os.environ, "NO_COLOR": "1"},
        )
        self.reader = asyncio.create_task(self.read())
        return self

    async def read(self):
        async for line in self.process.stderr:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def logged(self, text: str) -> int:
        return sum(text in line for line in self.lines)

    async def until(self, check):
        def seen():
            if check():
                return True
            assert self.process.returncode is None, f"the program ended early: {self.lines}"
            return False

        await until(seen)

    async def wait_logged(self, text: str, times: int = 1):
        await self.until(lambda: self.logged(text) >= times)

    async def listening_port(self) -> int:
        """The port the program says it listens on: started on port 0, only its line tells
        (a port found free and handed over could be taken by another test meanwhile)."""
        await self.wait_logged("Listening on [127.0.0.1]:")
        said = next(match for line in self.lines if (match := LISTENING.search(line)))
        assert said[1] != "0", f"the program did not say the port it was given: {said[0]}"
        return int(said[1])

    async def finish(self) -> int:
        status = await within(self.process.wait(), "the program to end")
        await self.reader
        return status


@pytest.fixture
def launcher(tmp_path):
    script = tmp_path / "lintovar"
    script.write_text("from halvix.lintovar import run\nrun(prog_name='lintovar')\n")
    return script


@pytest.fixture
async def upstream():
    source = Upstream()
    await source.start()
    yield source
    await source.stop()


class Websocat:
    def __init__(self, url: str):
        self.url = url

    async def start(self):
        self.process = await asyncio.create_subprocess_exec(
            WEBSOCAT, self.url, stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )
        return self

    async def send(self, text: str):
        self.process.stdin.write(text.encode() + b"\n")
        await self.process.stdin.drain()

    async def recv(self) -> str:
        while True:
            line = await within(self.process.stdout.readline(), "a message at websocat")
            assert line, "websocat ended"
            if line.strip():
                return line.decode().strip()

    async def close(self):
        self.process.stdin.close()
        await within(self.process.wait(), "websocat to end")


async def echoed(ws, request: dict) -> None:
    text = json.dumps(request)
    await ws.send(text)
    assert await ws.recv() == text


async def echoed_websocat(client: Websocat, request: dict) -> None:
    text = json.dumps(request)
    await client.send(text)
    assert await client.recv() == text


@pytest.mark.skipif(WEBSOCAT is None, reason="the websocat client is installed by scripts/setup")
@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM])
async def test_program_fans_out_reconnects_and_stops_on_a_signal(launcher, upstream, stop):
    program = await Program(launcher, "127.0.0.1", "0", f"ws://127.0.0.1:{upstream.port}").start()
    port = await program.listening_port()
    await program.until(lambda: len(upstream.open()) == 1)
    url = f"ws://127.0.0.1:{port}"

    async with websockets.connect(url) as ws:
        other = await Websocat(url).start()
        await echoed(ws, {"subscribe:all": True})
        await echoed_websocat(other, {"subscribe": ["A", "B"]})
        await echoed_websocat(other, {"unsubscribe": ["B"]})

        rows = [{"sym": "A", "px": 1}, {"sym": "B", "px": 2}]
        await upstream.broadcast(json.dumps(rows))
        assert await ws.recv() == json.dumps(rows)
        # The program routes no keys: a key subscriber gets nothing until it takes everything.
        await echoed_websocat(other, {"subscribe:all": 1})
        await upstream.broadcast(b"binary one")
        assert await ws.recv() == b"binary one"
        assert await other.recv() == "binary one"

        await echoed(ws, {"unsubscribe:all": 1})
        await upstream.broadcast("three")
        assert await other.recv() == "three"
        await echoed(ws, {"subscribe:all": 1})
        await echoed_websocat(other, {"unsubscribe:all": 1})
        await upstream.broadcast("four")
        assert await ws.recv() == "four"

        # The upstream drops the connection: the proxy connects again and carries on.
        await upstream.drop()
        await program.until(lambda: len(upstream.connections) == 2 and len(upstream.open()) == 1)
        await upstream.broadcast("after reconnection")
        assert await ws.recv() == "after reconnection"
        await echoed_websocat(other, {"subscribe:all": 1})
        await upstream.broadcast("five")
        assert await other.recv() == "five"
        assert await ws.recv() == "five"
        await other.close()

        program.process.send_signal(stop)
        assert await program.finish() == 0
    assert program.logged("Exiting due to user signal...") == 1
    assert program.logged("Connecting to upstream...") == 2
    assert program.logged("Listening on") == 1
    assert not any("Traceback" in line for line in program.lines)


async def test_a_flood_of_keys_is_refused_and_the_program_still_stops_at_once(launcher, upstream):
    program = await Program(launcher, "127.0.0.1", "0", f"ws://127.0.0.1:{upstream.port}").start()
    refused = {"error": "Subscribe refused: 60000 keys is over MAX_KEYS_PER_CLIENT (10000)"}
    try:
        port = await program.listening_port()
        await program.until(lambda: len(upstream.open()) == 1)
        keys = [f"K{n:06d}" for n in range(60_000)]
        async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
            for _ in range(3):
                await ws.send(json.dumps({"subscribe": keys}))
                replies = {await within(ws.recv(), "a reply"), await within(ws.recv(), "a reply")}
                assert json.dumps(refused, separators=(",", ":")).encode() in replies
        program.process.send_signal(signal.SIGTERM)
        assert await program.finish() == 0
    finally:
        if program.process.returncode is None:
            program.process.kill()
            await program.finish()
    assert not any("Traceback" in line for line in program.lines)


async def test_defaults_listen_on_loopback_6222_and_reach_4442(launcher):
    program = await Program(launcher).start()
    await until(
        lambda: (
            program.logged("Connecting to upstream: ws://127.0.0.1:4442")
            or program.process.returncode is not None
        )
    )
    if program.logged("Failure?"):
        await program.finish()
        pytest.skip("port 6222 is taken on this machine")
    assert program.logged("Listening on [127.0.0.1]:6222") == 1
    program.process.send_signal(signal.SIGTERM)
    assert await program.finish() == 0


async def test_unreachable_upstream_still_serves_subscribers(launcher):
    # held bound for the whole run: no server another test starts meanwhile can take it
    with refusing_port() as unreachable:
        program = await Program(launcher, "127.0.0.1", "0", f"ws://127.0.0.1:{unreachable}").start()
        port = await program.listening_port()
        await program.wait_logged("Failed to connect?")
        async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
            await echoed(ws, {"subscribe": ["A"]})
        program.process.send_signal(signal.SIGTERM)
        await program.wait_logged("Exiting due to user signal...")
        program.process.send_signal(signal.SIGTERM)  # during the shutdown, or once the loop closed
        assert await program.finish() == 0
    assert program.logged("Exiting due to user signal...") == 1
    assert not any("InvalidStateError" in line for line in program.lines)


async def test_a_taken_listening_address_fails_with_status_1(launcher):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        program = await Program(
            launcher, "127.0.0.1", str(port), f"ws://127.0.0.1:{free_port()}"
        ).start()
        assert await program.finish() == 1
    assert program.logged(f"Listening on [127.0.0.1]:{port}") == 1
    assert program.logged("Failure?") == 1
    assert program.logged("Connecting to upstream") == 0


@pytest.mark.parametrize("args", [["127.0.0.1", "port"], ["127.0.0.1", "1", "ws://x", "extra"]])
async def test_a_wrong_command_line_is_refused_before_anything_runs(launcher, args):
    program = await Program(launcher, *args).start()
    assert await program.finish() == 2
    assert any("Usage: lintovar" in line for line in program.lines)
    assert program.logged("Listening") == 0


async def test_a_subscriber_that_never_answers_the_close_is_cut_off_at_the_bound(
    tmp_path, upstream
):
    launcher = tmp_path / "lintovar_stop"
    launcher.write_text(
        "import halvix.lintovar as lintovar\n"
        "if hasattr(lintovar, 'STOP_SECONDS'):\n"
        "    assert lintovar.STOP_SECONDS == 1\n"
        "    lintovar.STOP_SECONDS = 0.2\n"
        "lintovar.run(prog_name='lintovar')\n"
    )
    program = await Program(launcher, "127.0.0.1", "0", f"ws://127.0.0.1:{upstream.port}").start()
    port = await program.listening_port()
    await program.until(lambda: len(upstream.open()) == 1)
    # The opening handshake, then nothing: it reads what comes but never answers the close.
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(
        b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    )
    assert (await within(reader.readline(), "the handshake")).startswith(b"HTTP/1.1 101")
    await within(reader.readuntil(b"\r\n\r\n"), "the handshake's end")
    try:
        loop = asyncio.get_running_loop()
        signalled = loop.time()
        program.process.send_signal(signal.SIGTERM)
        assert await program.finish() == 0
        ended = loop.time() - signalled
        told = await within(reader.read(), "the end of the connection")
        assert told.startswith(b"\x88\x02\x03\xe9")  # going away (1001), then cut off
        # The websockets library alone waits 10 s for the answer.
        assert ended < 5
    finally:
        writer.close()
