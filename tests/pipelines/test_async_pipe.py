"""halvix.sultreme.AsyncPIPE: the pipe record, its reads and writes through the event loop, and
framed messages. The wire is checked with plain os.read/os.write at the other end."""

import asyncio
import contextlib
import fcntl
import gc
import os
import struct

import orjson
import pytest

from halvix.sultreme import AsyncPIPE

F_GETPIPE_SZ = 1032


@pytest.fixture
def pipes():
    made = []

    def make(**kwargs):
        made.append(AsyncPIPE(**kwargs))
        return made[-1]

    yield make
    for p in made:
        p.close()


def test_record(pipes):
    p = pipes(read_fd=99, write_fd=98)
    assert (p.read_fd, p.write_fd) != (99, 98)  # always the made pair
    for fd in (p.read_fd, p.write_fd):
        assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK
        assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    assert (
        repr(p)
        == f"AsyncPIPE(readFromFd=None, headerBytes=4, read_fd={p.read_fd}, write_fd={p.write_fd})"
    )
    assert p.loop is None and p._write_futures == [] and p._read_futures == []
    assert pipes(readFromFd=0).write_fd is not None  # 0 counts as absent
    r, w = os.pipe()
    adopted = AsyncPIPE(r)
    assert (adopted.read_fd, adopted.write_fd) == (r, None)
    twin = AsyncPIPE(r)
    assert adopted == twin and adopted != p
    twin.read_fd = None  # one owner closes the descriptor
    with pytest.raises(TypeError):
        hash(adopted)
    adopted.close()
    adopted.close()  # a second close does nothing
    os.close(w)
    with pytest.raises(OSError):
        os.fstat(r)


async def test_setup_enlarges_the_pipe_once(pipes, logs):
    p = pipes()
    p.setup()
    assert p.loop is asyncio.get_running_loop()
    limit = int(open("/proc/sys/fs/pipe-max-size").read())
    size = fcntl.fcntl(p.write_fd, F_GETPIPE_SZ)
    assert size >= min(limit, 65536)
    messages = logs.messages()
    assert messages[0].startswith("Current pipe size is: 65536 but system max per user is ")
    assert messages[-1] == f"New pipe size is: {size / 1024 / 1024} MB"
    logs.clear()
    p.setup()
    assert not any(m.startswith("Trying") for m in logs.messages())
    logs.clear()
    pipes().setup(log=False)
    r, w = os.pipe()
    AsyncPIPE(r).setup()
    os.close(w)
    assert logs.messages() == []


@pytest.mark.parametrize(
    "data", [bytearray(b"x"), memoryview(b"x"), "x", None, type("B", (bytes,), {})(b"x")]
)
async def test_only_bytes_are_written(pipes, data):
    p = pipes()
    p.setup(log=False)
    with pytest.raises(TypeError, match="argument 'data' must be bytes"):
        p.write(data)
    with pytest.raises(TypeError, match="argument 'data' must be bytes"):
        p.writeWithHeader(data)
    with pytest.raises(TypeError, match="argument 'data' must be bytes"):
        await p.writeJSONString(data)
    assert p._write_futures == []


async def test_frames_on_the_wire(pipes, each_loop):
    p = pipes()
    p.setup(log=False)
    await p.writeWithHeader(b"seven!!")
    await p.writeWithHeader(b"")
    await p.writePickle({"a": [1, 2.5, None]})
    encoded = orjson.dumps({"a": [1, 2.5, None]})
    assert (
        os.read(p.read_fd, 100)
        == b"\x07\x00\x00\x00seven!!" + b"\x00" * 4 + struct.pack("<I", len(encoded)) + encoded
    )
    one = pipes(headerBytes=1)
    one.setup(log=False)
    await one.writeWithHeader(b"z" * 255)
    with pytest.raises(OverflowError):
        await one.writeWithHeader(b"z" * 256)
    assert os.read(one.read_fd, 1000) == b"\xff" + b"z" * 255
    # The reading side, fed by hand: an empty frame, then JSON text passed through unchanged.
    os.write(p.write_fd, b"\x00\x00\x00\x00\x05\x00\x00\x00[1,2]\x05\x00\x00\x00[1,2]")
    assert await p.readActual() == b""
    assert await p.readPickle() == [1, 2]
    assert await p.readActual() == b"[1,2]"


async def test_large_frames_from_concurrent_writers_arrive_whole(pipes, each_loop):
    p = pipes()
    p.setup(log=False)
    payloads = [bytes([n]) * (3 << 20) for n in range(1, 4)]  # each larger than the pipe
    writers = [asyncio.create_task(p.writeWithHeader(data)) for data in payloads]
    got = [await p.readActual() for _ in payloads]
    await asyncio.gather(*writers)
    assert got == payloads
    assert p._write_futures == [] and p._read_futures == []


async def test_reads_and_writes_through_the_loop(pipes, each_loop):
    p = pipes()
    p.setup(log=False)
    assert await p.write(b"") is True
    first, second = p.write(b"ab"), p.write(b"cd")
    assert await asyncio.gather(first, second) == [True, True]
    assert await p.read(10) == b"abcd"  # one read: what the pipe holds
    os.write(p.write_fd, b"xxyy")
    assert await p.read(0) == b""  # served at the next report, once the pipe has data
    cancelled = p.read(2)
    cancelled.cancel()
    assert await p.read(10) == b"yy"  # the cancelled request still took its bytes
    os.write(p.write_fd, b"ok")
    with pytest.raises(ValueError):
        await p.read(-1)  # a refused read fails its reader, nothing else
    assert await p.read(2) == b"ok"


async def test_end_of_stream(pipes):
    p = pipes()
    p.setup(log=False)
    os.write(p.write_fd, b"\x05\x00\x00\x00abc")  # a frame cut short
    os.close(p.write_fd)
    p.write_fd = None
    with pytest.raises(asyncio.IncompleteReadError) as cut:
        await p.readActual()
    assert (cut.value.partial, cut.value.expected) == (b"abc", 5)
    assert await p.readActual() == b""  # at a frame boundary: an empty frame
    with pytest.raises(orjson.JSONDecodeError):
        await p.readPickle()
    assert await p.read(4) == b""


async def test_a_pipe_without_reader_fails_its_writers(pipes, each_loop):
    p = pipes()
    p.setup(log=False)
    os.close(p.read_fd)
    p.read_fd = os.open(os.devnull, os.O_RDONLY)  # keeps close() working
    with pytest.raises(BrokenPipeError):
        await p.write(b"x")
    with pytest.raises(BrokenPipeError):
        await p.writeWithHeader(b"payload")
    assert p._write_futures == []
    await asyncio.sleep(0.01)  # no writer registration left to spin on


async def test_close_fails_what_is_queued(pipes, each_loop):
    idle, full = pipes(), pipes()
    idle.setup(log=False)
    full.setup(log=False)
    reading = asyncio.ensure_future(idle.readActual())
    full.write(b"x" * (8 << 20))  # more than the pipe holds, and nobody reads
    queued = full.write(b"y")
    await asyncio.sleep(0.01)
    idle.close()
    full.close()
    for waiter in (reading, queued):
        with pytest.raises(OSError, match="Pipe closed"):
            await waiter
    assert (full.read_fd, full.write_fd) == (None, None)
    full.close()


async def test_an_adopted_blocking_descriptor_never_blocks_the_loop(each_loop):
    r, w = os.pipe()  # blocking ends
    p = AsyncPIPE(r)
    p.setup(log=False)
    reading = asyncio.ensure_future(p.readActual())
    await asyncio.sleep(0.01)  # the loop keeps running while the pipe is empty
    os.write(w, b"\x02\x00\x00\x00hi")
    assert await reading == b"hi"
    os.close(w)
    p.close()


def test_close_without_loop_and_finaliser():
    p = AsyncPIPE()
    fds = (p.read_fd, p.write_fd)
    del p
    for fd in fds:
        with pytest.raises(OSError):
            os.fstat(fd)


@pytest.mark.parametrize("width", [0, -1, 1.0, "4", True, None])
def test_a_header_width_must_be_a_positive_integer(width):
    with pytest.raises(ValueError, match="AsyncPIPE headerBytes must be a positive integer, not"):
        AsyncPIPE(headerBytes=width)


@pytest.mark.parametrize("width", [1, 3, 8, 9, 16])
async def test_any_positive_header_width_carries_frames(pipes, width):
    p = pipes(headerBytes=width)
    p.setup(log=False)
    await p.writeWithHeader(b"payload")
    assert os.read(p.read_fd, width + 7) == (7).to_bytes(width, "little") + b"payload"
    await p.writeWithHeader(b"back")
    assert await p.readActual() == b"back"


@pytest.mark.parametrize("width, header", [(9, b"\xff" * 9), (16, b"\0" * 8 + b"\1" + b"\0" * 7)])
async def test_a_header_announcing_more_than_can_be_held_is_refused(pipes, width, header):
    p = pipes(headerBytes=width)
    p.setup(log=False)
    os.write(p.write_fd, header)
    announced = int.from_bytes(header, "little")
    with pytest.raises(OverflowError, match=f"announces {announced} bytes, more than can be held"):
        await p.readActual()


async def test_the_stream_ending_inside_a_header_says_how_long_the_header_is(pipes):
    p = pipes(headerBytes=4)
    p.setup(log=False)
    os.write(p.write_fd, b"\x05\x00")
    os.close(p.write_fd)
    p.write_fd = None
    with pytest.raises(asyncio.IncompleteReadError) as ended:
        await p.readActual()
    assert (ended.value.partial, ended.value.expected) == (b"\x05\x00", 4)


async def test_closing_with_the_frame_of_a_cancelled_writer_queued_reports_nothing(pipes):
    reported = []
    asyncio.get_running_loop().set_exception_handler(lambda _, context: reported.append(context))
    p = pipes()
    p.setup(log=False)
    writer = asyncio.create_task(p.writeWithHeader(b"x" * (8 << 20)))  # more than the pipe holds
    await asyncio.sleep(0.01)
    writer.cancel()
    await asyncio.sleep(0.01)
    p.close()
    del writer
    gc.collect()
    await asyncio.sleep(0.01)
    assert reported == []


def fill(p) -> None:
    """Writes into the pipe until it takes no more."""
    for chunk in (65536, 1):
        try:
            while True:
                os.write(p.write_fd, b"x" * chunk)
        except BlockingIOError:
            pass


@pytest.mark.parametrize("reader", ["drains the pipe", "has gone"])
async def test_writes_queued_every_turn_still_reach_the_pipe(pipes, each_loop, reader):
    """A stage writes on every turn of its loop while its pipe is full. A write must not take
    away the readiness report already due to the writer: the queue is served once the reader
    makes room, and fails at once when the reader has gone."""
    from support.bounds import within

    p = pipes()
    p.setup(log=False)
    fill(p)
    first = p.write(b"first")

    def write_again():
        p.write(b"more")
        ticking.append(asyncio.get_running_loop().call_soon(write_again))

    ticking = [asyncio.get_running_loop().call_soon(write_again)]
    try:
        await asyncio.sleep(0.01)
        if reader == "has gone":
            os.close(p.read_fd)
            p.read_fd = os.open(os.devnull, os.O_RDONLY)  # keeps close() working
            with pytest.raises(BrokenPipeError):
                await within(first, "the writes to a pipe whose reader has gone to fail")
        else:

            async def drain():
                while not first.done():
                    with contextlib.suppress(BlockingIOError):
                        os.read(p.read_fd, 1 << 20)
                    await asyncio.sleep(0)

            await within(drain(), "the queued write to reach the pipe")
            assert first.result() is True
    finally:
        ticking[-1].cancel()
