"""Local fakes of the outside services the clients speak to, all on 127.0.0.1.

- `speech`: starts a fake speech service (`await speech(status=200)`; `status=None` accepts
  and never answers) that records each request's path and query pairs.
- `closed_url`: the address of a port on which nothing listens.
"""

from __future__ import annotations

import asyncio
from urllib.parse import parse_qsl

import pytest

from support import bounds


class SpeechService:
    def __init__(self, status: int | None):
        self.status = status
        self.requests: list[tuple[str, list[tuple[str, str]]]] = []
        self.arrived = asyncio.Event()
        self._writers: list[asyncio.StreamWriter] = []
        self._server: asyncio.Server | None = None

    @property
    def url(self) -> str:
        host, port = self._server.sockets[0].getsockname()[:2]
        return f"http://{host}:{port}"

    async def start(self) -> SpeechService:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return self

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.append(writer)
        while True:
            line = await reader.readline()
            if not line:
                return
            while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                pass
            path, _, query = line.split()[1].decode().partition("?")
            self.requests.append((path, parse_qsl(query, keep_blank_values=True)))
            self.arrived.set()
            if self.status is None:
                await asyncio.Event().wait()  # accepted, never answered
            writer.write(f"HTTP/1.1 {self.status} Fake\r\nContent-Length: 2\r\n\r\nok".encode())
            await writer.drain()

    async def close(self) -> None:
        for writer in self._writers:
            writer.close()
        self._server.close()
        await self._server.wait_closed()


@pytest.fixture
async def speech():
    started: list[SpeechService] = []

    async def start(status: int | None = 200) -> SpeechService:
        service = await SpeechService(status).start()
        started.append(service)
        return service

    yield start
    for service in started:
        await service.close()


@pytest.fixture
def closed_url():
    with bounds.refusing_port() as port:  # held: no other test's server can take it meanwhile
        yield f"http://127.0.0.1:{port}"
