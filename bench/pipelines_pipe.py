"""Messages through a two-stage pipe: a forked writer process sends JSON messages, this process
reads them. halvix.sultreme's AsyncPIPE (writePickle/readPickle) against the same framing (a
4-byte little-endian length, the orjson payload) written as idiomatic asyncio code: the pipe's
two ends as asyncio streams (`connect_read_pipe`/`connect_write_pipe`, `readexactly`, `write`
and `drain`). Each message read back equals the one sent.
    .venv/bin/python bench/pipelines_pipe.py [--uvloop] [scale]

Prints messages/s for 100-byte and 10 KiB messages and the ratio (AsyncPIPE over Python), each
the best of several alternated runs by the wall clock of the reading process.
"""

from __future__ import annotations

import asyncio
import os
import signal
import time

import orjson

from halvix.sultreme import AsyncPIPE
from harness import arguments, bounded


class StreamPipe:
    """The same framing over asyncio's streams on the two ends of an OS pipe."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        self.reader = self.writer = self.transport = None

    def setup(self, log=True):
        pass

    async def writePickle(self, p):
        if self.writer is None:
            loop = asyncio.get_running_loop()
            pipe = os.fdopen(os.dup(self.write_fd), "wb", buffering=0)
            transport, protocol = await loop.connect_write_pipe(
                lambda: asyncio.StreamReaderProtocol(asyncio.StreamReader()), pipe
            )
            self.writer = asyncio.StreamWriter(transport, protocol, None, loop)
        data = orjson.dumps(p)
        self.writer.write(len(data).to_bytes(4, "little"))
        self.writer.write(data)
        await self.writer.drain()

    async def readPickle(self):
        if self.reader is None:
            loop = asyncio.get_running_loop()
            self.reader = asyncio.StreamReader(limit=2**20)
            pipe = os.fdopen(os.dup(self.read_fd), "rb", buffering=0)
            self.transport, _ = await loop.connect_read_pipe(
                lambda: asyncio.StreamReaderProtocol(self.reader), pipe
            )
        total = int.from_bytes(await self.reader.readexactly(4), "little")
        return orjson.loads(await self.reader.readexactly(total))

    async def flush(self):
        """Everything written reaches the pipe before the writing process ends."""
        self.writer.close()
        await self.writer.wait_closed()

    def close_streams(self):
        if self.transport is not None:
            self.transport.close()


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
                if isinstance(pipe, StreamPipe):
                    await pipe.flush()

            loop.run_until_complete(send())
        finally:
            os._exit(0)
    loop = new_loop(use_uvloop)
    asyncio.set_event_loop(loop)

    async def receive():
        pipe.setup(log=False)
        start = time.perf_counter()
        for _ in range(count):
            got = await pipe.readPickle()
        elapsed = time.perf_counter() - start
        assert got == message, got
        if isinstance(pipe, StreamPipe):
            pipe.close_streams()
            await asyncio.sleep(0)
        return elapsed

    try:
        elapsed = loop.run_until_complete(bounded.within(receive(), "the writing stage's messages"))
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    bounded.reap(pid, "the writing stage's end")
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
        run(StreamPipe, message, max(1, count // 20), use_uvloop)
        ours = theirs = float("inf")
        for _ in range(3):
            ours = min(ours, run(AsyncPIPE, message, count, use_uvloop))
            theirs = min(theirs, run(StreamPipe, message, count, use_uvloop))
        print(
            f"{name:<13}{size:>7}{count / ours:>17,.0f}{count / theirs:>14,.0f}{theirs / ours:>8.2f}x"
        )


if __name__ == "__main__":
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "scale", nargs="?", type=arguments.scale, default=1.0, help="factor on the messages a round"
    )
    parser.add_argument("--uvloop", action="store_true", help="both ends on uvloop's loop")
    args = parser.parse_args()
    main(args.scale, args.uvloop)
