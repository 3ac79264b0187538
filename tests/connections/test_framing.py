"""PickleCxn: the record, whole-frame writes and reads, streamed reads, on real TCP sockets."""

from __future__ import annotations

import asyncio
import json
import struct

import orjson
import pytest

import halvix.tellvane as tv

MiB = 1048576


async def cxn_pair(tcp_pair, **options):
    (r1, w1), (r2, w2) = await tcp_pair()
    return tv.PickleCxn(r1, w1, b"key", **options), tv.PickleCxn(r2, w2, b"key", **options)


def record_writes(cxn):
    calls = []
    real = cxn.writer.write

    def write(data):
        calls.append(bytes(data))
        real(data)

    cxn.writer.write = write
    return calls


def test_module_constants():
    assert (tv.DIGEST_LEN, tv.RANDBYTES_LEN, tv.CHALLENGE_SEND_LEN, tv.CHALLENGE_REPLY_LEN) == (
        64,
        128,
        139,
        64,
    )
    assert tv.HASH_ALGO == "blake2b"
    assert (len(tv.CHALLENGE), len(tv.WELCOME), len(tv.FAILURE)) == (11, 9, 9)
    assert tv.WELCOME != tv.FAILURE
    assert tv.isLinux is True and tv.VM_HAS_SENDFILE is True
    assert tv.AuthenticationError is __import__("multiprocessing").AuthenticationError
    assert issubclass(tv.ConnectionClosedOK, Exception) and not issubclass(
        tv.ConnectionClosedOK, ConnectionError
    )


async def test_record_form(tcp_pair):
    (r, w), _ = await tcp_pair()
    with pytest.raises(TypeError):
        tv.PickleCxn(r, w)
    a = tv.PickleCxn(r, w, "clé", writerfd=99)
    b = tv.PickleCxn(reader=r, writer=w, authKey=b"other")
    assert a.authKey == "clé".encode() and b.authKey == b"other"
    assert a.writerfd == w.get_extra_info("socket").fileno()
    assert "authKey" not in repr(a) and "clé" not in repr(a)
    assert a != b and a.writeLock is not b.writeLock
    assert (a.loads, a.dumps) == (b.loads, b.dumps) and a.loads is json.loads
    assert a.dumps({"a": "é"}) == json.dumps({"a": "é"}).encode()
    assert (a.headerBytes, a.timeoutHeader, a.timeoutBody) == (4, None, 5)
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    fast = tv.PickleCxn(r, w, b"k", loads=None, dumps=None)
    assert (fast.loads, fast.dumps) == (orjson.loads, orjson.dumps)
    half = tv.PickleCxn(r, w, b"k", loads=None)
    assert half.loads is None and half.dumps is a.dumps


@pytest.mark.parametrize(
    "payload, writes",
    [
        (b"", [b"\0\0\0\0"]),
        (b"x" * 16384, [struct.pack("<I", 16384) + b"x" * 16384]),
        (b"y" * 16385, [struct.pack("<I", 16385), b"y" * 16385]),
    ],
)
async def test_write_bytes_on_the_wire(tcp_pair, payload, writes):
    a, b = await cxn_pair(tcp_pair)
    calls = record_writes(a)
    await a.writeBytes(payload)
    assert calls == writes
    assert await b.reader.readexactly(4 + len(payload)) == b"".join(writes)


async def test_frames_round_trip_both_codecs(each_loop, tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    await a.writeObj({"k": [1, "é"]})
    assert await b.reader.readexactly(4 + 20) == struct.pack("<I", 20) + b'{"k": [1, "\\u00e9"]}'
    await a.writeBytes(b"\x10")
    assert await b.getHeaderSize() == 1 and await b.reader.readexactly(1) == b"\x10"
    fast_a = tv.PickleCxn(a.reader, a.writer, b"k", loads=None, dumps=None)
    await fast_a.writeObj({"k": [1, "é"]})
    assert await b.readBytes() == '{"k":[1,"é"]}'.encode()
    await a.writeObj([1, 2])
    assert await b.readObj() == [1, 2]


async def test_header_width_and_overflow(tcp_pair):
    a, b = await cxn_pair(tcp_pair, headerBytes=2)
    with pytest.raises(OverflowError):
        await a.writeBytes(b"z" * 65536)
    with pytest.raises(OverflowError):
        await a.writeObj("z" * 65534)
    assert not a.isWriteLocked()
    await a.writeBytes(b"z" * 65535)
    assert await b.reader.readexactly(2) == b"\xff\xff"
    assert len(await b.reader.readexactly(65535)) == 65535


@pytest.mark.parametrize("reader", ["readBytes", "readObj"])
async def test_a_frame_over_the_cap_closes_the_connection_unread(tcp_pair, monkeypatch, reader):
    assert tv.MAX_FRAME_BYTES is None  # no cap unless a program sets one
    a, b = await cxn_pair(tcp_pair)
    monkeypatch.setattr(tv, "MAX_FRAME_BYTES", 1000)  # read at each read
    await a.writeBytes(b"[" + b"1," * 498 + b"10]")  # exactly at the cap
    assert len(await b.readBytes() if reader == "readBytes" else await b.readObj()) in (1000, 499)
    a.writer.write(struct.pack("<I", 2**32 - 1) + b"only this")  # 4 GiB announced
    message = "a frame of 4294967295 bytes is over MAX_FRAME_BYTES \\(1000\\): the connection"
    with pytest.raises(ConnectionAbortedError, match=message):
        await getattr(b, reader)()
    assert b.writer.is_closing() and len(b.reader._buffer) < 1000


async def test_streamed_reads_are_never_capped_and_wide_headers_say_what_they_announce(
    tcp_pair, monkeypatch
):
    monkeypatch.setattr(tv, "MAX_FRAME_BYTES", 10)
    a, b = await cxn_pair(tcp_pair)
    await a.writeBytes(b"a" * 100)
    assert [x async for x in b.readBytesStreaming()] == [(100, b"a" * 100)]
    a, b = await cxn_pair(tcp_pair, headerBytes=9)
    a.writer.write(b"\0" * 8 + b"\1")  # 2**64 bytes announced
    assert await b.getHeaderSize() == 2**64
    monkeypatch.setattr(tv, "MAX_FRAME_BYTES", None)
    a.writer.write(b"\0" * 8 + b"\1")
    with pytest.raises(OverflowError, match="announces 18446744073709551616 bytes, more than"):
        await b.readBytes()


@pytest.mark.parametrize("method", ["writeBytes", "writeEncodedBytes", "tryWriteBytes"])
@pytest.mark.parametrize(
    "value", [bytearray(b"a"), memoryview(b"a"), type("B", (bytes,), {})(b"a"), "a", None]
)
async def test_byte_arguments_must_be_bytes(tcp_pair, method, value):
    a, b = await cxn_pair(tcp_pair)
    calls = record_writes(a)
    with pytest.raises(TypeError, match=rf"{method}\(\) argument 'b' must be bytes, not"):
        getattr(a, method)(value)
    assert calls == []


@pytest.mark.parametrize(
    "sent, expected",
    [
        (b"", None),
        (b"\x10\x00", None),
        (b"\x00\x00\x00\x00", b""),
    ],
)
async def test_read_bytes_at_end_of_stream(tcp_pair, sent, expected):
    a, b = await cxn_pair(tcp_pair)
    a.writer.write(sent)
    a.writer.close()
    assert await b.readBytes() == expected


@pytest.mark.parametrize("announced, sent", [(16, 10), (3 * MiB, 3 * MiB - 7)])
async def test_end_of_stream_inside_payload_and_for_strict_readers(tcp_pair, announced, sent):
    a, b = await cxn_pair(tcp_pair)
    partial = bytes(range(256)) * (sent // 256) + b"p" * (sent % 256)
    a.writer.write(struct.pack("<I", announced) + partial)
    a.writer.close()
    with pytest.raises(asyncio.IncompleteReadError) as err:
        await b.readBytes()
    assert (err.value.partial == partial, err.value.expected) == (True, announced)
    for reader in ("readObj", "getHeaderSize"):
        a, b = await cxn_pair(tcp_pair)
        a.writer.close()
        with pytest.raises(asyncio.IncompleteReadError) as err:
            await getattr(b, reader)()
        assert err.value.partial == b""


async def test_decoder_error_consumes_only_its_frame(tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    await a.writeBytes(b"")
    await a.writeBytes(b"{nope")
    await a.writeObj({"next": True})
    with pytest.raises(json.JSONDecodeError):
        await b.readObj()
    with pytest.raises(json.JSONDecodeError):
        await b.readObj()
    assert await b.readObj() == {"next": True}


async def test_prepared_frame_goes_to_many_connections(tcp_pair):
    a1, b1 = await cxn_pair(tcp_pair)
    a2, b2 = await cxn_pair(tcp_pair)
    frame = a1.preparePickleWithHeader({"tick": 1})
    assert frame == struct.pack("<I", 11) + b'{"tick": 1}'
    await a1.writeEncodedBytes(frame + frame)
    await a2.writeEncodedBytes(b=frame)
    assert [await b1.readObj(), await b1.readObj(), await b2.readObj()] == [{"tick": 1}] * 3


async def test_writers_are_serialised_whole_frames_in_lock_order(tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    big = ["a" * 700_000, "b" * 600_000, "c" * 500_000]
    await asyncio.gather(*(a.writeObj(x) for x in big))
    assert [await b.readObj() for _ in big] == big


async def test_try_write_drops_a_frame_while_the_lock_is_held(tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    await a.writeLock.acquire()
    assert a.isWriteLocked()
    dropped = a.tryWriteBytes(b"beat")
    a.writeLock.release()
    assert await dropped is None
    await a.tryWriteBytes(b"sent")
    await a.writeBytes(b"last")
    assert [await b.readBytes(), await b.readBytes()] == [b"sent", b"last"]


async def test_cancelled_writers_leave_whole_frames_and_free_the_lock(each_loop, tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    payload = b"q" * (32 * MiB)
    draining = asyncio.create_task(a.writeBytes(payload))
    while not a.isWriteLocked():
        await asyncio.sleep(0)
    waiting = asyncio.create_task(a.writeBytes(b"never"))
    await asyncio.sleep(0.05)
    assert not draining.done()
    waiting.cancel()
    draining.cancel()
    await asyncio.gather(draining, waiting, return_exceptions=True)
    assert not a.isWriteLocked()

    async def read_two():
        return await b.readBytes(), await b.readBytes()

    (first, second), _ = await asyncio.gather(read_two(), a.writeBytes(b"after"))
    assert (first == payload, second) == (True, b"after")


@pytest.mark.parametrize(
    "size, pieces",
    [
        (0, [0]),
        (MiB - 1, [MiB - 1]),
        (MiB, [MiB]),
        (MiB + 1, [MiB, 1]),
        (3 * MiB + 10, [MiB, MiB, MiB, 10]),
    ],
)
async def test_streamed_reads_in_pieces(each_loop, tcp_pair, size, pieces):
    a, b = await cxn_pair(tcp_pair)
    payload = bytes(range(256)) * (size // 256) + b"t" * (size % 256)
    await asyncio.gather(a.writeBytes(payload), a.writeBytes(b"next"))
    items = [item async for item in b.readBytesStreaming()]
    assert [total for total, _ in items] == [size] * len(pieces)
    assert [len(piece) for _, piece in items] == pieces
    assert b"".join(piece for _, piece in items) == payload
    assert [item async for item in b.readBytesStreaming()] == [(4, b"next")]


@pytest.mark.parametrize("sent", [b"", b"\x05\x00"])
async def test_streamed_read_reports_a_clean_close(tcp_pair, sent):
    a, b = await cxn_pair(tcp_pair)
    a.writer.write(sent)
    a.writer.close()
    with pytest.raises(tv.ConnectionClosedOK) as err:
        async for _ in b.readBytesStreaming():
            pass
    assert err.value.args == ()


async def test_streamed_read_end_inside_payload(tcp_pair):
    a, b = await cxn_pair(tcp_pair)
    a.writer.write(struct.pack("<I", MiB + 5) + b"r" * (MiB + 2))
    a.writer.close()
    pieces = []
    with pytest.raises(asyncio.IncompleteReadError) as err:
        async for _, piece in b.readBytesStreaming():
            pieces.append(piece)
    assert [len(p) for p in pieces] == [MiB] and len(err.value.partial) == 2


async def test_streamed_read_time_limits(each_loop, tcp_pair):
    a, b = await cxn_pair(tcp_pair, timeoutHeader=0.1, timeoutBody=0.1)
    with pytest.raises(TimeoutError):
        await anext(b.readBytesStreaming())
    a.writer.write(b"\x08\x00")
    with pytest.raises(TimeoutError):
        await anext(b.readBytesStreaming())
    # the partial header stayed in the reader: a new iterator reads the frame from its start
    a.writer.write(b"\x00\x00" + b"12345678")
    assert [x async for x in b.readBytesStreaming()] == [(8, b"12345678")]
    a.writer.write(b"\x05\x00\x00\x00ab")
    with pytest.raises(TimeoutError):
        async for _ in b.readBytesStreaming():
            pass


async def test_slow_consumer_is_not_timed_out(tcp_pair):
    a, b = await cxn_pair(tcp_pair, timeoutBody=1)
    writing = asyncio.create_task(a.writeBytes(b"s" * (MiB + 1)))
    seen = []
    async for _, piece in b.readBytesStreaming():
        seen.append(len(piece))
        await asyncio.sleep(1.2)  # longer than timeoutBody: only the reads are timed
    await writing
    assert seen == [MiB, 1]
