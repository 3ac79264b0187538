"""Framed connections over loopback TCP: halvix.tellvane's PickleCxn against the same framing
written with plain asyncio streams in Python, in one run, on one event loop.
    .venv/bin/python bench/connections_framing.py [--uvloop] [scale]

For each payload size one side writes frames (writeBytes) while the other reads them
(readBytes); small payloads also go through writeObj/readObj. Prints frames/s and MB/s by the
wall clock, and two ratios (PickleCxn's speed over Python's): by the wall clock, and by the CPU
time the process spent, which other work on a shared machine disturbs much less. Each figure is
the best of several rounds; in each round both sides run, the first of them taking turns.
Everything runs once per heap mode (bench/harness/heap_modes.py): payloads of 64 KiB and more,
and the reader's buffer, are where glibc's default heap goes back and forth to the system.
"""

from __future__ import annotations

import asyncio
import json
import sys
import time

from halvix.tellvane import PickleCxn
from harness import arguments
from harness.heap_modes import ONE_MODE, run_in_each_mode


class PyCxn:
    """The same framing in plain Python: a 4-byte little-endian length, one writer at a time."""

    def __init__(self, reader, writer, headerBytes=4):
        self.reader = reader
        self.writer = writer
        self.headerBytes = headerBytes
        self.writeLock = asyncio.Lock()

    async def writeBytes(self, b):
        header = len(b).to_bytes(self.headerBytes, "little")
        async with self.writeLock:
            if len(b) <= 16384:
                self.writer.write(header + b)
            else:
                self.writer.write(header)
                self.writer.write(b)
            await self.writer.drain()

    async def readBytes(self):
        try:
            header = await self.reader.readexactly(self.headerBytes)
        except asyncio.IncompleteReadError:
            if self.reader.at_eof():
                return None
            raise
        return await self.reader.readexactly(int.from_bytes(header, "little"))

    async def writeObj(self, obj):
        await self.writeBytes(json.dumps(obj).encode())

    async def readObj(self):
        header = await self.reader.readexactly(self.headerBytes)
        return json.loads(await self.reader.readexactly(int.from_bytes(header, "little")))


async def connection_pair(make):
    accepted = asyncio.get_running_loop().create_future()
    server = await asyncio.start_server(lambda r, w: accepted.set_result((r, w)), "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    near = await asyncio.open_connection("127.0.0.1", port, limit=16777216)
    far = await accepted
    return server, make(*near), make(*far)


async def run(make, payload, count, objects):
    server, a, b = await connection_pair(make)

    async def send():
        if objects:
            for _ in range(count):
                await a.writeObj(payload)
        else:
            for _ in range(count):
                await a.writeBytes(payload)

    async def receive():
        read = b.readObj if objects else b.readBytes
        for _ in range(count):
            await read()

    start, cpu = time.perf_counter(), time.process_time()
    await asyncio.gather(send(), receive())
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    a.writer.close()
    b.writer.close()
    server.close()
    return elapsed, cpu


def ours(reader, writer):
    return PickleCxn(reader, writer, b"bench")


async def main(scale):
    cases = [
        ("100 B bytes", b"x" * 100, 200_000, False),
        (
            "100 B object",
            {"sym": "AAPL", "bid": 187.25, "ask": 187.27, "size": [100, 300], "t": 1.5},
            100_000,
            True,
        ),
        ("64 KiB bytes", b"y" * 65536, 20_000, False),
        ("4 MiB bytes", b"z" * 4194304, 300, False),
    ]
    print(
        f"{'payload':<14}{'PickleCxn frames/s':>20}{'MB/s':>8}{'Python frames/s':>17}{'MB/s':>8}"
        f"{'wall ratio':>12}{'CPU ratio':>11}"
    )
    for name, payload, count, objects in cases:
        count = max(1, int(count * scale))
        size = len(json.dumps(payload)) if objects else len(payload)
        await run(ours, payload, max(1, count // 20), objects)  # warm both paths
        await run(PyCxn, payload, max(1, count // 20), objects)
        cpp = py = (float("inf"), float("inf"))
        for round_ in range(6):
            if round_ % 2 == 0:
                c = await run(ours, payload, count, objects)
                p = await run(PyCxn, payload, count, objects)
            else:
                p = await run(PyCxn, payload, count, objects)
                c = await run(ours, payload, count, objects)
            cpp, py = (min(cpp[0], c[0]), min(cpp[1], c[1])), (min(py[0], p[0]), min(py[1], p[1]))
        print(
            f"{name:<14}{count / cpp[0]:>20,.0f}{count * size / cpp[0] / 1e6:>8,.0f}"
            f"{count / py[0]:>17,.0f}{count * size / py[0] / 1e6:>8,.0f}"
            f"{py[0] / cpp[0]:>11.2f}x{py[1] / cpp[1]:>10.2f}x"
        )


def parsed(argv: list[str]):
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "scale", nargs="?", type=arguments.scale, default=1.0, help="factor on the frames a round"
    )
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop's loop")
    return parser.parse_args(argv)


def one_mode(argv: list[str]) -> None:
    args = parsed(argv)
    if args.uvloop:
        import uvloop

        uvloop.run(main(args.scale))
    else:
        asyncio.run(main(args.scale))


if __name__ == "__main__":
    if sys.argv[1:2] == [ONE_MODE]:
        one_mode(sys.argv[2:])
    else:
        parsed(sys.argv[1:])
        run_in_each_mode(__file__, sys.argv[1:])
