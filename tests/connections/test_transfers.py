"""Files sent as frames and frames received into files, over real TCP sockets on 127.0.0.1."""

from __future__ import annotations

import asyncio
import os
import struct

import aiofiles.os
import pytest

import halvix.tellvane as tv

MiB = 1048576


async def cxn_pair(tcp_pair, **options):
    (r1, w1), (r2, w2) = await tcp_pair()
    return tv.PickleCxn(r1, w1, b"key", **options), tv.PickleCxn(r2, w2, b"key", **options)


def leftovers(directory):
    return sorted(p.name for p in directory.rglob("*") if p.is_file())


@pytest.fixture(params=[True, False], ids=["kernel-copy", "read-write"])
def sendfile_mode(request, monkeypatch):
    monkeypatch.setattr(tv, "VM_HAS_SENDFILE", request.param)
    return request.param


@pytest.mark.parametrize(
    "content, prefix",
    [(b"", b""), (b"", b"meta"), (b"abc", b""), (os.urandom(3 * MiB + 7), b"\x00prefix")],
    ids=["empty", "prefix-only", "small", "large"],
)
async def test_file_frame_on_the_wire(
    each_loop, tcp_pair, tmp_path, sendfile_mode, content, prefix
):
    a, b = await cxn_pair(tcp_pair)
    source = tmp_path / "source"
    source.write_bytes(content)
    sending = asyncio.create_task(a.writeFromFile(str(source), prefix))
    header = await b.reader.readexactly(4)
    assert struct.unpack("<I", header)[0] == len(prefix) + len(content)
    assert await b.reader.readexactly(len(prefix) + len(content)) == prefix + content
    await sending
    assert not a.isWriteLocked()


async def test_file_frames_never_interleave_with_other_frames(
    each_loop, tcp_pair, tmp_path, sendfile_mode
):
    a, b = await cxn_pair(tcp_pair)
    content = os.urandom(8 * MiB + 3)
    (tmp_path / "big").write_bytes(content)
    writers = [
        a.writeBytes(b"before" * 5000),
        a.writeFromFile(str(tmp_path / "big"), b"head"),
        a.writeObj("after"),
    ]
    for i in range(20):
        writers.append(a.writeBytes(bytes([i]) * (i * 1000)))

    async def read_all():
        return [await b.readBytes() for _ in writers]

    frames, *_ = await asyncio.gather(read_all(), *writers)
    # the file sender takes the lock after opening its file, so it may come later, but whole
    files = [f for f in frames if f.startswith(b"head")]
    assert len(files) == 1 and files[0] == b"head" + content
    frames.remove(files[0])
    assert frames == [b"before" * 5000, b'"after"'] + [bytes([i]) * (i * 1000) for i in range(20)]


async def test_cancelled_file_send_finishes_its_frame_before_releasing_the_lock(
    each_loop, tcp_pair, tmp_path
):
    a, b = await cxn_pair(tcp_pair)
    content = os.urandom(24 * MiB)
    (tmp_path / "big").write_bytes(content)
    sending = asyncio.create_task(a.writeFromFile(str(tmp_path / "big")))
    await b.reader.readexactly(4 + MiB)  # the kernel copy is under way and the socket is full
    sending.cancel()
    after = asyncio.create_task(a.writeBytes(b"after"))
    rest = await b.reader.readexactly(len(content) - MiB)
    with pytest.raises(asyncio.CancelledError):
        await sending
    await after
    assert rest == content[MiB:]
    assert await b.readBytes() == b"after"


async def test_a_file_that_shrinks_while_sent_fails_the_connection(
    each_loop, tcp_pair, tmp_path, sendfile_mode, monkeypatch
):
    """The header announces the size taken before the send; a file cut short meanwhile would let
    the next frame fall inside this one's payload and corrupt every frame after it."""
    a, b = await cxn_pair(tcp_pair)
    source = tmp_path / "shrinking"
    source.write_bytes(os.urandom(16 * MiB))
    real_stat = aiofiles.os.stat

    async def stat_then_cut(path, *args, **kwargs):
        status = await real_stat(path, *args, **kwargs)
        os.truncate(path, MiB)  # cut while the frame is under way
        return status

    monkeypatch.setattr(aiofiles.os, "stat", stat_then_cut)
    with pytest.raises(
        ConnectionAbortedError, match="shrank while it was sent: 1048576 of the 16777216"
    ):
        await asyncio.wait_for(a.writeFromFile(str(source)), 30)
    assert not a.isWriteLocked()
    with pytest.raises(asyncio.IncompleteReadError):
        await asyncio.wait_for(b.readBytes(), 30)  # the frame never completes: the stream ends
    assert a.writer.is_closing()  # nothing more goes out on the broken connection


async def test_file_send_errors(tcp_pair, tmp_path, logs):
    a, b = await cxn_pair(tcp_pair)
    with pytest.raises(FileNotFoundError):
        await a.writeFromFile(str(tmp_path / "missing"))
    with pytest.raises(
        TypeError, match="writeFromFile\\(\\) argument 'filepath' must be str, not PosixPath"
    ):
        a.writeFromFile(tmp_path / "x")
    with pytest.raises(TypeError, match="argument 'prefix' must be bytes, not bytearray"):
        a.writeFromFile("x", bytearray())
    with pytest.raises(TypeError, match="argument 'start' must be int, not bool"):
        a.writeFromSendfileRange(1, True, 2)
    narrow = tv.PickleCxn(a.reader, a.writer, b"k", headerBytes=1)
    (tmp_path / "256").write_bytes(b"x" * 256)
    with pytest.raises(OverflowError):
        await narrow.writeFromFile(str(tmp_path / "256"))
    assert not a.isWriteLocked() and not narrow.isWriteLocked()
    with pytest.raises(OSError):
        await a.writeFromSendfile(12345)
    a.writer.close()  # its descriptor number may be reused at once: no kernel copy may use it
    with open(tmp_path / "256", "rb") as f, pytest.raises(ConnectionResetError):
        await a.writeFromSendfile(f.fileno())
    assert [m for level, m, _ in logs.brief() if level == "ERROR"] == ["Other error?"] * 2


async def test_sendfile_range_sends_the_stretch(tcp_pair, tmp_path, logs):
    a, b = await cxn_pair(tcp_pair)
    (tmp_path / "f").write_bytes(b"0123456789")
    with open(tmp_path / "f", "rb") as f:
        await a.writeFromSendfileRange(f.fileno(), 0, 10)
        await a.writeFromSendfileRange(f.fileno(), 4, 7)
        assert await a.writeFromSendfile(f.fileno()) == 10
        fd = f.fileno()
    assert await b.reader.readexactly(23) == b"0123456789" + b"456" + b"0123456789"
    debug = [m for level, m, _ in logs.brief() if level == "DEBUG"]
    assert debug == [f"Sending sendfile: {fd} 0 10", "OS sendfile returned: 10"] + [
        f"Sending sendfile: {fd} 4 7",
        "OS sendfile returned: 3",
    ]
    assert not [m for level, m, _ in logs.brief() if level == "WARNING"]


@pytest.mark.parametrize("method", ["readIntoFile", "readIntoFileSendfile"])
@pytest.mark.parametrize("size", [1, 70_000, 5 * MiB + 3])
async def test_frame_into_file(each_loop, tcp_pair, tmp_path, method, size):
    a, b = await cxn_pair(tcp_pair)
    content = os.urandom(size)
    target = tmp_path / "deep" / "er" / "target.bin"
    writing = asyncio.gather(a.writeBytes(content), a.writeBytes(b"next frame"))
    assert await getattr(b, method)(target) == size
    await writing
    assert target.read_bytes() == content
    assert leftovers(tmp_path) == ["target.bin"]
    assert await b.readBytes() == b"next frame"


async def test_kernel_receive_takes_buffered_bytes_first(each_loop, tcp_pair, tmp_path):
    a, b = await cxn_pair(tcp_pair)
    content = os.urandom(2 * MiB)
    writing = asyncio.create_task(a.writeBytes(content))
    await b.reader._wait_for_data("test")  # part of the payload is in the reader's buffer
    buffered = len(b.reader._buffer)
    assert 0 < buffered < 4 + len(content)
    assert await b.readIntoFileSendfile(str(tmp_path / "t")) == len(content)
    await writing
    assert (tmp_path / "t").read_bytes() == content
    await a.writeBytes(b"still framed")
    assert await b.readBytes() == b"still framed"


async def test_empty_payload_into_file(tcp_pair, tmp_path):
    a, b = await cxn_pair(tcp_pair)
    target = tmp_path / "d1" / "t"
    await a.writeBytes(b"")
    assert await b.readIntoFile(target) == 0
    assert target.parent.is_dir() and leftovers(tmp_path) == []
    target.write_bytes(b"old")
    await a.writeBytes(b"")
    assert await b.readIntoFileSendfile(tmp_path / "d2" / "t") == 0
    assert not (tmp_path / "d2").exists() and target.read_bytes() == b"old"


async def test_bare_file_name_goes_to_the_working_directory(tcp_pair, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a, b = await cxn_pair(tcp_pair)
    await a.writeBytes(b"here")
    assert await b.readIntoFile("bare") == 4
    assert (tmp_path / "bare").read_bytes() == b"here"


async def test_receive_failures_keep_the_target_and_clean_up(each_loop, tcp_pair, tmp_path, logs):
    target = tmp_path / "t"
    target.write_bytes(b"old")
    for method in ("readIntoFile", "readIntoFileSendfile"):
        a, b = await cxn_pair(tcp_pair)
        a.writer.write(struct.pack("<I", 100) + b"x" * 40)
        a.writer.close()
        if method == "readIntoFile":
            assert await b.readIntoFile(target) == 0
        else:
            with pytest.raises(OSError) as err:
                await b.readIntoFileSendfile(target)
            assert err.value.args == ((60, "Incomplete write? Got EOF with 60 bytes remaining"),)
        assert target.read_bytes() == b"old" and leftovers(tmp_path) == ["t"]
    errors = [(m, e) for level, m, e in logs.brief() if level == "ERROR"]
    assert len(errors) == 1 and errors[0][0].startswith("Problem writing? totalSize: 0 tmpFile: ")


async def test_receive_at_end_of_stream_and_into_a_directory(tcp_pair, tmp_path, logs):
    a, b = await cxn_pair(tcp_pair)
    a.writer.close()
    assert await b.readIntoFile(tmp_path / "t") == 0
    assert isinstance(logs.brief()[-1][2].value, tv.ConnectionClosedOK)
    with pytest.raises(asyncio.IncompleteReadError):
        await b.readIntoFileSendfile(tmp_path / "t")
    assert leftovers(tmp_path) == []

    a, b = await cxn_pair(tcp_pair)
    (tmp_path / "dir").mkdir()
    await a.writeBytes(b"abc")
    await a.writeBytes(b"def")
    assert await b.readIntoFile(tmp_path / "dir") == 0
    with pytest.raises(IsADirectoryError):
        await b.readIntoFileSendfile(tmp_path / "dir")
    assert leftovers(tmp_path) == []


async def test_receive_time_limit_and_cancellation(each_loop, tcp_pair, tmp_path, logs):
    a, b = await cxn_pair(tcp_pair, timeoutBody=0.1)
    a.writer.write(struct.pack("<I", 10) + b"12")
    assert await b.readIntoFile(tmp_path / "t") == 0
    assert isinstance(logs.brief()[-1][2].value, TimeoutError)
    assert leftovers(tmp_path) == []

    a, b = await cxn_pair(tcp_pair)
    a.writer.write(struct.pack("<I", 10) + b"12")
    receiving = asyncio.create_task(b.readIntoFileSendfile(tmp_path / "t"))
    while not leftovers(tmp_path):  # the temporary file is open and the copy waits for bytes
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    receiving.cancel()
    with pytest.raises(asyncio.CancelledError):
        await receiving
    assert len(leftovers(tmp_path)) == 1  # a cancelled kernel receive leaves its temporary file
    assert b.writer.transport.is_reading()


async def test_receive_without_socket_descriptor(tcp_pair, tmp_path):
    a, b = await cxn_pair(tcp_pair)
    b.writerfd = None
    await a.writeBytes(b"z" * (3 * MiB))
    with pytest.raises(AssertionError):
        await b.readIntoFileSendfile(tmp_path / "t")
    assert leftovers(tmp_path) == []


async def test_flush_buffer_up_to():
    reader = asyncio.StreamReader()
    assert reader.flushBufferUpTo(10) == (0, None)
    reader.feed_data(b"abcdef")
    assert reader.flushBufferUpTo(4) == (4, b"abcd")
    assert tv.flushBufferUpTo(reader, 2) == (2, b"ef")
    assert bytes(reader._buffer) == b""


async def test_flush_buffer_resumes_a_paused_transport_only_when_bytes_remain():
    class Transport:
        def __init__(self):
            self.calls = []

        def pause_reading(self):
            self.calls.append("pause")

        def resume_reading(self):
            self.calls.append("resume")

    reader = asyncio.StreamReader(limit=2)
    reader.set_transport(transport := Transport())
    reader.feed_data(b"abcdef")
    assert transport.calls == ["pause"]
    assert reader.flushBufferUpTo(5) == (5, b"abcde")
    assert transport.calls == ["pause", "resume"]
    reader.feed_data(b"ghijk")
    assert reader.flushBufferUpTo(100) == (6, b"fghijk")
    assert transport.calls == ["pause", "resume", "pause"]
