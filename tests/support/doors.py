"""A websocket server's door under connections that never finish their handshake: idle ones
beside a legitimate client, which must be served all the same, and what the idle ones are told.

    waits = await door_holds(port, serve_one, gateway, monkeypatch)
    waits = await served_beside_idle(port, serve_one)  # a door that speaks no HTTP

`serve_one()` connects a legitimate client from 127.0.0.1 and returns once it was served;
`module` holds the door's settings (after `prefix`). Every wait is bounded."""

from __future__ import annotations

import asyncio
import time

from support.bounds import within

PARTIAL = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"  # a request begun and never ended

# (case, the idle connections' source addresses, whether every other one begins a request)
CASES = [
    ("64 idle from 127.0.0.1", ["127.0.0.1"] * 64, True),
    ("256 idle over four addresses", [f"127.0.0.{2 + i % 4}" for i in range(256)], True),
    ("256 raw sockets that never send", ["127.0.0.1"] * 256, False),
]


async def idle(port: int, sources: list[str], partial: bool) -> list[asyncio.StreamWriter]:
    held = []
    for i, source in enumerate(sources):
        _, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        if partial and i % 2:
            writer.write(PARTIAL)
        held.append(writer)
    return held


async def told(port: int, source: str = "127.0.0.1") -> bytes:
    """What a connection that never sends is told before it is closed."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
    try:
        return await within(reader.read(), "the door's answer to a silent connection")
    finally:
        writer.close()


async def door_holds(port, serve_one, module, monkeypatch, prefix: str = "") -> dict[str, float]:
    """`served_beside_idle`, then what the idle are told: the oldest of a full doorway gives way
    with a 503 naming the bound, and one whose time is up a 503 naming that."""
    waits = await served_beside_idle(port, serve_one)
    await told_why(port, module, monkeypatch, prefix)
    return waits


async def served_beside_idle(port, serve_one) -> dict[str, float]:
    """Each case's idle connections stand beside a legitimate client, which is served; answers
    the seconds it waited in each."""
    waits = {}
    for case, sources, partial in CASES:
        held = await idle(port, sources, partial)
        await asyncio.sleep(0.05)  # all of them accepted
        began = time.perf_counter()
        await within(serve_one(), f"the legitimate client beside {case}")
        waits[case] = time.perf_counter() - began
        for writer in held:
            writer.close()
    return waits


async def told_why(port, module, monkeypatch, prefix: str = "") -> None:
    monkeypatch.setattr(module, f"{prefix}UNFINISHED_GRACE_SECONDS", 0)  # in the order they came
    monkeypatch.setattr(module, f"{prefix}MAX_UNFINISHED_PER_PEER", 1)
    first = asyncio.ensure_future(told(port, "127.0.0.9"))
    await asyncio.sleep(0.2)
    _, second = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.9", 0))
    answer = await within(first, "the answer of the one that gave way")
    assert answer.startswith(b"HTTP/1.1 503 "), answer
    assert f"{prefix}MAX_UNFINISHED_PER_PEER".encode() in answer, answer
    second.close()
    monkeypatch.setattr(module, f"{prefix}HANDSHAKE_SECONDS", 0.2)
    answer = await within(told(port), "the answer once the handshake's time is up")
    assert answer.startswith(b"HTTP/1.1 503 ") and f"{prefix}HANDSHAKE_SECONDS".encode() in answer
