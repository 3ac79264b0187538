"""Broadcasting one JSON message to many websocket clients over loopback: the host's gateway
endpoint (`WsManager.broadcast_json`, frames written natively to each client's transport)
against a Python websockets server that encodes the message once and awaits `ws.send(text)` per
client, with the websockets library's own `broadcast()` beside it. In one run:
    .venv/bin/python bench/gateway_broadcast.py [--uvloop] [scale]

Clients live in other processes and read raw frames (counting bytes: every server sends the
same frames). For 1, 10 and 100 clients, prints messages/s (a message counts once it has
reached every client) and the ratios, twice: messages sent back to back (the gateway hands a
burst to each client's transport in one write at the loop's next turn), and one message per
turn of the event loop (each message is its own write to every client); then server memory
per client with a few hundred idle clients connected (Python heap by tracemalloc, and resident
size), for each server. The gateway's bound on unsent bytes is raised for the back-to-back runs.
"""

from __future__ import annotations

import asyncio
import gc
import json
import os
import subprocess
import sys
import time
import tracemalloc

import websockets
from websockets.legacy.server import serve

from velkor.cli.gateway import GatewayEndpoint

HANDSHAKE = (
    b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)

MESSAGE = {
    "type": "quote_update",
    "data": {
        "symbol": "SPY",
        "name": "SPY",
        "bid": 581.23,
        "ask": 581.25,
        "last": 581.24,
        "bidSize": 300.0,
        "askSize": 500.0,
        "volume": 51234567.0,
        "high": 583.1,
        "low": 579.02,
        "open": 580.0,
        "close": 579.88,
        "halted": False,
        "iv": None,
    },
}


# ---- the client side (a separate process) -----------------------------------------------------


class Reader(asyncio.Protocol):
    def __init__(self, owner):
        self.owner = owner
        self.head = b""
        self.open = False
        self.count = 0

    def connection_made(self, transport):
        transport.write(HANDSHAKE)

    def data_received(self, data):
        if not self.open:
            self.head += data
            if b"\r\n\r\n" not in self.head:
                return
            head, _, data = self.head.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 101"), head
            self.open = True
            self.owner.opened()
        self.count += len(data)
        if self.count >= self.owner.expect:
            self.owner.reached(self)


class ClientProcess:
    def __init__(self, connections):
        self.connections = connections
        self.expect = float("inf")
        self.pending = set()
        self.opened_count = 0
        self.ready = asyncio.Event()
        self.done = asyncio.Event()

    def opened(self):
        self.opened_count += 1
        if self.opened_count == self.connections:
            self.ready.set()

    def reached(self, reader):
        self.pending.discard(reader)
        if not self.pending:
            self.done.set()

    async def run(self, port):
        loop = asyncio.get_running_loop()
        readers = []
        for _ in range(self.connections):
            _, reader = await loop.create_connection(lambda: Reader(self), "127.0.0.1", port)
            readers.append(reader)
        await self.ready.wait()
        print("ready", flush=True)
        lines = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(lines), sys.stdin)
        while line := await lines.readline():
            total = int(line.split()[1])
            for r in readers:
                r.count = 0
            self.expect = total
            self.pending = set(readers)
            self.done.clear()
            print("armed", flush=True)
            await self.done.wait()
            print("done", flush=True)


def client_main(port, connections):
    asyncio.run(ClientProcess(connections).run(port))


# ---- the server side --------------------------------------------------------------------------


class Clients:
    """Client processes holding `total` connections between them."""

    def __init__(self, port, total):
        share = [total // PROCESSES + (1 if i < total % PROCESSES else 0) for i in range(PROCESSES)]
        self.procs = [
            subprocess.Popen(
                [sys.executable, __file__, "--client", str(port), str(n)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            for n in share
            if n
        ]

    async def expect_line(self, word):
        loop = asyncio.get_running_loop()
        for p in self.procs:
            line = await loop.run_in_executor(None, p.stdout.readline)
            assert line.strip() == word, line

    async def arm(self, total_bytes):
        for p in self.procs:
            p.stdin.write(f"expect {total_bytes}\n")
            p.stdin.flush()
        await self.expect_line("armed")

    def close(self):
        for p in self.procs:
            p.stdin.close()
            p.wait()


def frame_size(text):
    n = len(text.encode())
    return n + (2 if n < 126 else 4 if n < 65536 else 10)


class Gateway:
    name = "velkor broadcast_json"

    class Quiet:
        async def send_snapshot(self, ws, zimo):
            pass

    async def start(self):
        self.endpoint = GatewayEndpoint(None, streamer=self.Quiet())
        self.endpoint.manager.MAX_UNSENT_BYTES = 1 << 30  # the benchmark sends without pause
        return (await self.endpoint.start("127.0.0.1", 0))[1]

    def connected(self):
        return self.endpoint.manager.count

    async def send(self, count, paced):
        manager = self.endpoint.manager
        for _ in range(count):
            await manager.broadcast_json(dict(MESSAGE))
            if paced:
                await asyncio.sleep(0)
        assert manager.count == self.clients

    async def stop(self):
        await self.endpoint.stop()


class PeerServer:
    """A websockets server keeping its clients in a set."""

    async def start(self):
        self.sockets = set()

        async def handler(ws):
            self.sockets.add(ws)
            try:
                await ws.wait_closed()
            finally:
                self.sockets.discard(ws)

        self.server = await serve(handler, "127.0.0.1", 0, compression=None)
        return self.server.sockets[0].getsockname()[1]

    def connected(self):
        return len(self.sockets)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


class AwaitEach(PeerServer):
    name = "websockets await ws.send"

    async def send(self, count, paced):
        for _ in range(count):
            msg = dict(MESSAGE)
            msg["ts"] = int(time.time() * 1000)
            text = json.dumps(msg, default=str)
            for ws in list(self.sockets):
                try:
                    await ws.send(text)
                except websockets.ConnectionClosed:
                    self.sockets.discard(ws)
            if paced:
                await asyncio.sleep(0)


class LibraryBroadcast(PeerServer):
    name = "websockets broadcast()"

    async def send(self, count, paced):
        for _ in range(count):
            msg = dict(MESSAGE)
            msg["ts"] = int(time.time() * 1000)
            websockets.broadcast(self.sockets, json.dumps(msg, default=str))
            if paced:
                await asyncio.sleep(0)


async def until(condition):
    while not condition():
        await asyncio.sleep(0.01)


async def rate(server_class, clients, messages, paced):
    server = server_class()
    server.clients = clients
    port = await server.start()
    procs = Clients(port, clients)
    await procs.expect_line("ready")
    await until(lambda: server.connected() == clients)
    msg = dict(MESSAGE)
    msg["ts"] = int(time.time() * 1000)
    each = frame_size(json.dumps(msg, default=str))
    best = 0.0
    for _ in range(REPEATS):
        await procs.arm(each * messages)
        loop = asyncio.get_running_loop()
        finished = loop.run_in_executor(None, lambda: [p.stdout.readline() for p in procs.procs])
        start = time.perf_counter()
        await server.send(messages, paced)
        lines = await finished
        elapsed = time.perf_counter() - start
        assert all(line.strip() == "done" for line in lines), lines
        best = max(best, messages / elapsed)
    procs.close()
    await server.stop()
    return best


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def memory(server_class, clients):
    gc.collect()
    server = server_class()
    server.clients = clients
    port = await server.start()
    await asyncio.sleep(0.1)
    gc.collect()
    before_heap, before_rss = tracemalloc.get_traced_memory()[0], rss()
    procs = Clients(port, clients)
    await procs.expect_line("ready")
    await until(lambda: server.connected() == clients)
    await asyncio.sleep(0.2)
    gc.collect()
    heap, resident = tracemalloc.get_traced_memory()[0] - before_heap, rss() - before_rss
    procs.close()
    await until(lambda: server.connected() == 0)
    await server.stop()
    return heap / clients, resident / clients


async def main():
    print(
        f"gateway broadcast over loopback, {PROCESSES} client processes, "
        f"loop {type(asyncio.get_running_loop()).__module__}"
    )
    for paced, title in (
        (False, "messages sent back to back (a burst)"),
        (True, "one message per turn of the event loop"),
    ):
        print(f"\n{title}\n{'clients':>8} {'server':<26} {'messages/s':>12}")
        for clients, messages in ((1, 20000 * SCALE), (10, 5000 * SCALE), (100, 1000 * SCALE)):
            ours = await rate(Gateway, clients, messages, paced)
            each = await rate(AwaitEach, clients, messages, paced)
            library = await rate(LibraryBroadcast, clients, messages, paced)
            for name, value in (
                (Gateway.name, ours),
                (AwaitEach.name, each),
                (LibraryBroadcast.name, library),
            ):
                print(f"{clients:>8} {name:<26} {value:>12,.0f}")
            print(
                f"{'':>8} ratio over await ws.send: {ours / each:.2f}x; over broadcast(): {ours / library:.2f}x"
            )
    clients = 300
    tracemalloc.start()
    print(f"\nserver memory per client, {clients} idle clients (Python heap / resident)")
    figures = {}
    for server_class in (Gateway, AwaitEach):
        heap, resident = await memory(server_class, clients)
        figures[server_class] = heap
        print(f"  {server_class.name:<26} {heap / 1024:8.1f} KiB / {resident / 1024:8.1f} KiB")
    tracemalloc.stop()
    print(f"  ratio (peer over ours, heap): {figures[AwaitEach] / figures[Gateway]:.2f}x")


PROCESSES = 4
REPEATS = 3
SCALE = 1

if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        client_main(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    args = [a for a in sys.argv[1:] if a != "--uvloop"]
    SCALE = int(args[0]) if args else 1
    if "--uvloop" in sys.argv:
        import uvloop

        uvloop.run(main())
    else:
        asyncio.run(main())
