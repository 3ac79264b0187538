"""The client side of bench/gateway_broadcast.py, a process of its own that holds some of the
websocket connections and counts what they receive (it loads nothing but asyncio, so that the
dozens of them a run starts cost the server's machine little):
    python bench/harness/ws_clients.py PORT CONNECTIONS
Its standard input says "expect BYTES" for each burst; it answers "ready" once every connection
is open, "armed" when told what to expect, and "done BYTES" when each got that much (or closed)."""

import asyncio
import sys

HANDSHAKE = (
    b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)


class Reader(asyncio.Protocol):
    def __init__(self, owner):
        self.owner = owner
        self.head = b""
        self.open = False
        self.lost = False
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

    def connection_lost(self, exc):
        self.lost = True
        self.owner.reached(self)  # a dropped client counts what it got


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
            self.pending = {r for r in readers if not r.lost}
            self.done.clear()
            if not self.pending:
                self.done.set()
            print("armed", flush=True)
            await self.done.wait()
            print("done", sum(r.count for r in readers), flush=True)


if __name__ == "__main__":
    asyncio.run(ClientProcess(int(sys.argv[2])).run(int(sys.argv[1])))
