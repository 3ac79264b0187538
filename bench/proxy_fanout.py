"""The websocket proxy's fan-out over loopback: the `lintovar` program (halvix.lintovar) against
a pure-Python `websockets` broadcast loop, in one run, for 1, 10 and 100 subscribers.
    .venv/bin/python bench/proxy_fanout.py [scale]

Each proxy runs as its own process on asyncio's default loop. An upstream server in this process
sends M text messages as fast as the proxy takes them; the subscribers, spread over up to four
processes, are raw sockets that only count the bytes of the frames they receive, so that the
proxy is the busy side. A figure is M over the time from the first send until every subscriber
has every message (messages/s fanned out; deliveries/s is that times the subscribers), the best
of a few runs, the two proxies alternating. Prints the ratio lintovar / Python per count.
"""

from __future__ import annotations

import asyncio
import base64
import os
import signal
import socket
import subprocess
import sys
import time

import websockets

HOST = "127.0.0.1"
MESSAGE = b'[{"sym":"AAPL","bid":187.25,"ask":187.27,"last":187.26,"size":300,"ts":1700000000.123}]'
SUBSCRIBE = b'{"subscribe:all": 1}'

# The peer: the same serving and forwarding in plain Python on the websockets library.
PEER = """
import asyncio, sys, websockets
clients = set()
async def handler(ws, path):
    clients.add(ws)
    try:
        async for message in ws:
            await ws.send(message[:200])
    finally:
        clients.discard(ws)
async def main(port, uri):
    await websockets.serve(handler, "127.0.0.1", port)
    upstream = await websockets.connect(uri, ping_interval=300, ping_timeout=300, close_timeout=1,
                                        max_queue=256, read_limit=1048576)
    while True:
        message = await upstream.recv()
        for ws in list(clients):
            try:
                await ws.send(message)
            except Exception:
                pass
asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
"""

LINTOVAR = "import sys\nfrom halvix.lintovar import run\nrun(['127.0.0.1', sys.argv[1], sys.argv[2]], prog_name='lintovar')\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# ---- subscriber processes --------------------------------------------------------------------


def frame(payload: bytes) -> bytes:
    mask = os.urandom(4)
    return (
        bytes([0x81, 0x80 | len(payload)])
        + mask
        + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    )


async def subscriber(port: int, expected: int, ready: asyncio.Event, done: list):
    reader, writer = await asyncio.open_connection(HOST, port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(
        f"GET / HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    await reader.readuntil(b"\r\n\r\n")
    writer.write(frame(SUBSCRIBE))
    await reader.readexactly(2 + len(SUBSCRIBE))
    ready.set()
    received = 0
    while received < expected:
        chunk = await reader.read(1 << 16)
        if not chunk:
            break
        received += len(chunk)
    done.append(received)
    writer.close()


async def subscribers(port: int, count: int, messages: int):
    expected = messages * (2 + len(MESSAGE))
    events = [asyncio.Event() for _ in range(count)]
    done: list = []
    tasks = [asyncio.create_task(subscriber(port, expected, e, done)) for e in events]
    for e in events:
        await e.wait()
    print("ready", flush=True)
    await asyncio.gather(*tasks)
    print("done", flush=True)


# ---- one measurement -------------------------------------------------------------------------


async def measure(kind: str, count: int, messages: int) -> float:
    connections = []

    async def source(ws):
        connections.append(ws)
        await ws.wait_closed()

    upstream_port, port = free_port(), free_port()
    server = await websockets.serve(source, HOST, upstream_port)
    script = LINTOVAR if kind == "lintovar" else PEER
    proxy = await asyncio.create_subprocess_exec(
        sys.executable,
        "-c",
        script,
        str(port),
        f"ws://{HOST}:{upstream_port}",
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    while not connections:
        await asyncio.sleep(0.01)
    processes = min(count, 4)
    shares = [count // processes + (i < count % processes) for i in range(processes)]
    subs = [
        await asyncio.create_subprocess_exec(
            sys.executable,
            __file__,
            "--subscribers",
            str(port),
            str(share),
            str(messages),
            stdout=subprocess.PIPE,
        )
        for share in shares
    ]
    for sub in subs:
        assert (await sub.stdout.readline()).strip() == b"ready"
    upstream = connections[0]
    text = MESSAGE.decode()
    start = time.perf_counter()
    for _ in range(messages):
        await upstream.send(text)
    for sub in subs:
        assert (await sub.stdout.readline()).strip() == b"done"
    elapsed = time.perf_counter() - start
    for sub in subs:
        await sub.wait()
    proxy.send_signal(signal.SIGTERM)
    await proxy.wait()
    server.close()
    await server.wait_closed()
    return messages / elapsed


async def main(scale: float):
    print(
        f"{'subscribers':>11}  {'lintovar msg/s':>14}  {'Python msg/s':>12}  {'deliveries/s':>12}  ratio"
    )
    for count, base in ((1, 20000), (10, 4000), (100, 600)):
        messages = max(50, int(base * scale))
        best = {"lintovar": 0.0, "python": 0.0}
        for _ in range(3):
            for kind in best:
                best[kind] = max(best[kind], await measure(kind, count, messages))
        ours, peer = best["lintovar"], best["python"]
        print(
            f"{count:>11}  {ours:>14,.0f}  {peer:>12,.0f}  {ours * count:>12,.0f}  {ours / peer:.2f}x"
        )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--subscribers":
        port, count, messages = map(int, sys.argv[2:5])
        try:
            import uvloop

            uvloop.run(subscribers(port, count, messages))
        except ImportError:
            asyncio.run(subscribers(port, count, messages))
    else:
        asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0))
