"""Fixtures for the connection library: real sockets on 127.0.0.1 and Unix sockets in a
temporary directory, and an independently written peer (`logs` and `each_loop` are the shared ones).

The peer speaks the wire format with nothing but asyncio streams, `struct` and `hmac`: a frame
is a 4-byte little-endian length and the payload; the handshake is a challenge of an 11-byte tag
and 128 random bytes, a 64-byte HMAC-BLAKE2b digest of the random bytes, and a 9-byte verdict,
the connecting side challenging first. Its tags are written out here, not taken from the module.
"""

from __future__ import annotations

import asyncio
import hmac
import os
import struct
from dataclasses import dataclass, field

import pytest

PEER_CHALLENGE = b"TV:CHALLNGE"
PEER_WELCOME = b"TV:WELCOM"
PEER_FAILURE = b"TV:REFUSE"


@dataclass
class Peer:
    """One end of a connection, written without the library."""

    reader: asyncio.StreamReader
    writer: asyncio.StreamWriter
    key: bytes
    sent: bytearray = field(default_factory=bytearray)
    received: bytearray = field(default_factory=bytearray)

    async def send(self, data: bytes) -> None:
        self.sent += data
        self.writer.write(data)
        await self.writer.drain()

    async def recv(self, n: int) -> bytes:
        data = await self.reader.readexactly(n)
        self.received += data
        return data

    def digest(self, random: bytes) -> bytes:
        return hmac.new(self.key, random, "blake2b").digest()

    async def challenge(self) -> bool:
        random = os.urandom(128)
        await self.send(PEER_CHALLENGE + random)
        ok = hmac.compare_digest(await self.recv(64), self.digest(random))
        await self.send(PEER_WELCOME if ok else PEER_FAILURE)
        return ok

    async def answer(self) -> bytes:
        message = await self.recv(139)
        assert message[:11] == PEER_CHALLENGE
        await self.send(self.digest(message[11:]))
        return await self.recv(9)

    async def send_frame(self, payload: bytes) -> None:
        await self.send(struct.pack("<I", len(payload)) + payload)

    async def recv_frame(self) -> bytes:
        (size,) = struct.unpack("<I", await self.recv(4))
        return await self.recv(size)


@pytest.fixture
def peer_type():
    return Peer


@pytest.fixture
async def tcp_pair():
    """Opens (reader, writer) pairs of both ends of one TCP connection on 127.0.0.1."""
    servers = []
    writers = []

    async def make():
        accepted = asyncio.get_running_loop().create_future()
        server = await asyncio.start_server(
            lambda r, w: accepted.set_result((r, w)), "127.0.0.1", 0
        )
        servers.append(server)
        port = server.sockets[0].getsockname()[1]
        near = await asyncio.open_connection("127.0.0.1", port)
        far = await accepted
        writers.extend([near[1], far[1]])
        return near, far

    yield make
    for w in writers:
        w.close()
    for s in servers:
        s.close()


@pytest.fixture
def socket_path(tmp_path):
    return str(tmp_path / "tv.sock")


@pytest.fixture(autouse=True)
def every_failed_handshake_logged(monkeypatch):
    """The bound on failed-handshake lines is the process's: a test that counts lines must not
    find it used up by the tests before it (those about the bound set it themselves)."""
    import halvix.tellvane as tv

    monkeypatch.setattr(tv, "HANDSHAKE_LOG_LINES", None)
