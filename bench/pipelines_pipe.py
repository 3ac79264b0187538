"""Messages through a two-stage pipe: a forked writer process sends JSON messages, this process
reads them. halvix.sultreme's AsyncPIPE (writePickle/readPickle) against the same framing over
os.pipe in plain Python (a 4-byte little-endian length, the orjson payload, served by the event
loop's reader and writer callbacks), in one run.
    .venv/bin/python bench/pipelines_pipe.py [--uvloop] [scale]

Prints messages/s for 100-byte and 10 KiB messages and the ratio (AsyncPIPE over Python), each
the best of several alternated runs by the wall clock of the reading process.
"""

from __future__ import annotations

import asyncio
import os
import sys
import time

import orjson

from halvix.sultreme import AsyncPIPE


class PyPipe:
    """The same framing in plain Python: futures served by the loop's readiness callbacks."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        os.set_blocking(self.read_fd, False)
        os.set_blocking(self.write_fd, False)
        self.writes = []
        self.reads = []

    def setup(self, log=True):
        self.loop = asyncio.get_event_loop()

    def write(self, data):
        fut = self.loop.create_future()
        self.writes.append((fut, [data, 0]))
        self.loop.add_writer(self.write_fd, self.on_write)
        return fut

    def on_write(self):
        if not self.writes:
            self.loop.remove_writer(self.write_fd)
            return
        fut, bundle = self.writes[0]
        data, sent = bundle
        sent += os.write(self.write_fd, memoryview(data)[sent:])
        if sent == len(data):
            self.writes.pop(0)
            if not fut.done():
                fut.set_result(True)
        else:
            bundle[1] = sent

    def read(self, size):
        fut = self.loop.create_future()
        self.reads.append((fut, size))
        self.loop.add_reader(self.read_fd, self.on_read)
        return fut

    def on_read(self):
        if self.reads:
            fut, size = self.reads.pop(0)
            data = os.read(self.read_fd, size)
            if not fut.done():
                fut.set_result(data)
        self.loop.remove_reader(self.read_fd)

    async def writePickle(self, p):
        data = orjson.dumps(p)
        await asyncio.gather(self.write(len(data).to_bytes(4, "little")), self.write(data))

    async def readPickle(self):
        total = int.from_bytes(await self.read(4), "little")
        buffer = bytearray()
        while len(buffer) < total:
            piece = await self.read(total - len(buffer))
            if not piece:
                raise EOFError
            buffer += piece
        return orjson.loads(bytes(buffer))


def new_loop(use_uvloop):
    if use_uvloop:
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def run(make, message, count, use_uvloop):
    pipe = make()
    pid = os.fork()
    if pid == 0:  # the writing stage
        try:
            loop = new_loop(use_uvloop)
            asyncio.set_event_loop(loop)

            async def send():
                pipe.setup(log=False)
                for _ in range(count):
                    await pipe.writePickle(message)

            loop.run_until_complete(send())
        finally:
            os._exit(0)
    loop = new_loop(use_uvloop)
    asyncio.set_event_loop(loop)

    async def receive():
        pipe.setup(log=False)
        start = time.perf_counter()
        for _ in range(count):
            await pipe.readPickle()
        return time.perf_counter() - start

    elapsed = loop.run_until_complete(receive())
    os.waitpid(pid, 0)
    loop.close()
    for fd in (pipe.read_fd, pipe.write_fd):
        os.close(fd)
    if isinstance(pipe, AsyncPIPE):
        pipe.read_fd = pipe.write_fd = None
    return elapsed


def main(scale, use_uvloop):
    small = {
        "sym": "AAPL",
        "bid": 187.25,
        "ask": 187.27,
        "size": [100, 300],
        "t": 1.5,
        "x": "y" * 24,
    }
    large = {"sym": "AAPL", "rows": ["z" * 90] * 100, "pad": "p" * 600}
    cases = [("100 B JSON", small, 200_000), ("10 KiB JSON", large, 40_000)]
    print(f"{'message':<13}{'bytes':>7}{'AsyncPIPE msg/s':>17}{'Python msg/s':>14}{'ratio':>9}")
    for name, message, count in cases:
        count = max(1, int(count * scale))
        size = len(orjson.dumps(message))
        run(AsyncPIPE, message, max(1, count // 20), use_uvloop)
        run(PyPipe, message, max(1, count // 20), use_uvloop)
        ours = theirs = float("inf")
        for _ in range(3):
            ours = min(ours, run(AsyncPIPE, message, count, use_uvloop))
            theirs = min(theirs, run(PyPipe, message, count, use_uvloop))
        print(
            f"{name:<13}{size:>7}{count / ours:>17,.0f}{count / theirs:>14,.0f}{theirs / ours:>8.2f}x"
        )


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a != "--uvloop"]
    main(float(args[0]) if args else 1.0, "--uvloop" in sys.argv)
