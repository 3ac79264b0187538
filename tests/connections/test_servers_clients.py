"""The handshake, the stream servers and the stream clients, against an independently written
peer (plain asyncio and hmac) over TCP on 127.0.0.1 and Unix sockets in a temporary directory."""

from __future__ import annotations

import asyncio
import gc
import os
import socket
import sys

import pytest

import halvix.tellvane as tv
from support.bounds import free_port, refusing_port, until, within
from support.doors import served_beside_idle
from multiprocessing import AuthenticationError

KEY = b"shared secret"


@pytest.fixture
def tags(peer_type):
    import sys

    conf = sys.modules[peer_type.__module__]
    return conf.PEER_CHALLENGE, conf.PEER_WELCOME, conf.PEER_FAILURE


def test_module_tags_are_the_peers(tags):
    assert (tv.CHALLENGE, tv.WELCOME, tv.FAILURE) == tags


async def start_server(kind, cb, socket_path, key=KEY, **extra):
    if kind == "tcp":
        port = free_port()
        server = tv.ServerTCP(cb=cb, authKey=key, host="127.0.0.1", port=port, **extra)
        await server.listen()
        return server, lambda: asyncio.open_connection("127.0.0.1", port)
    server = tv.ServerUnix(cb=cb, authKey=key, path=socket_path, **extra)
    await server.listen()
    return server, lambda: asyncio.open_unix_connection(socket_path)


def make_client(kind, server_address, key=KEY, **extra):
    if kind == "tcp":
        return tv.ClientTCP(authKey=key, host="127.0.0.1", port=server_address, **extra)
    return tv.ClientUnix(authKey=key, path=server_address, **extra)


async def peer_server(kind, socket_path, handler):
    if kind == "tcp":
        server = await asyncio.start_server(handler, "127.0.0.1", 0)
        return server, server.sockets[0].getsockname()[1]
    server = await asyncio.start_unix_server(handler, socket_path)
    return server, socket_path


@pytest.mark.parametrize("kind", ["tcp", "unix"])
async def test_server_authenticates_the_peer_and_hands_over_the_connection(
    each_loop, kind, socket_path, peer_type
):
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    server, dial = await start_server(kind, cb, socket_path, headerBytes=4)
    peer = peer_type(*await dial(), KEY)
    assert await peer.challenge() is True
    assert await peer.answer() == tv.WELCOME
    cxn = await handed.get()
    assert isinstance(cxn, tv.PickleCxn) and (cxn.authKey, cxn.headerBytes) == (KEY, 4)
    assert (len(peer.sent), len(peer.received)) == (212, 212)
    await peer.send_frame(b'{"hello": 1}')
    assert await cxn.readObj() == {"hello": 1}
    await cxn.writeBytes(b"back")
    assert await peer.recv_frame() == b"back"
    assert server.shutdown() is None
    with pytest.raises(RuntimeError):
        await server.listen()
    peer.writer.close()


@pytest.mark.parametrize("kind", ["tcp", "unix"])
async def test_client_authenticates_against_the_peer(each_loop, kind, socket_path, peer_type):
    verdicts = asyncio.get_running_loop().create_future()

    async def handler(reader, writer):
        peer = peer_type(reader, writer, KEY)
        verdict = await peer.answer()
        ok = await peer.challenge()
        verdicts.set_result((verdict, ok, peer))

    server, address = await peer_server(kind, socket_path, handler)
    client = make_client(kind, address)
    assert await client.connect() is None
    verdict, ok, peer = await verdicts
    assert (verdict, ok) == (tv.WELCOME, True)
    await client.writeObj({"n": 1})
    assert await peer.recv_frame() == b'{"n": 1}'
    await peer.send_frame(b"raw")
    assert await client.cxn.readBytes() == b"raw"
    assert client.closed() is False
    peer.writer.close()
    assert await client.cxn.readBytes() is None and client.closed() is True
    server.close()


async def test_tcp_client_reader_limit(peer_type):
    async def handler(reader, writer):
        peer = peer_type(reader, writer, KEY)
        await peer.answer()
        await peer.challenge()

    server, port = await peer_server("tcp", None, handler)
    client = make_client("tcp", port)
    await client.connect()
    assert client.cxn.reader._limit == 16777216
    server.close()


@pytest.mark.parametrize("kind", ["tcp", "unix"])
async def test_a_started_server_listens_after_its_record_is_gone(each_loop, kind, socket_path):
    # The record and the server object its start returned are dropped: the socket must not
    # close with them (a collected server closes its socket under some loops).
    reached = []

    async def cb(cxn):
        reached.append(cxn)

    server, _ = await start_server(kind, cb, socket_path)
    address = server.port if kind == "tcp" else socket_path
    del server
    gc.collect()
    client = make_client(kind, address)
    await within(client.connect(), "the handshake")
    await until(lambda: reached)


@pytest.mark.parametrize("kind", ["tcp", "unix"])
async def test_wrong_key_fails_both_sides_and_closes(each_loop, kind, socket_path, logs):
    reached = []

    async def cb(cxn):
        reached.append(cxn)

    server, dial = await start_server(kind, cb, socket_path)
    address = server.port if kind == "tcp" else socket_path
    client = make_client(kind, address, key=b"wrong")
    with pytest.raises(AuthenticationError, match="digest received didn't verify?"):
        await client.connect()
    assert await client.cxn.reader.read() == b""  # the server closed its side
    assert client.cxn.writer.is_closing()
    await until(lambda: logs.messages("WARNING"))
    assert reached == []
    lines = logs.messages("WARNING")
    assert len(lines) == 1, lines
    (line,) = lines
    peer = "127.0.0.1:" if kind == "tcp" else socket_path
    assert line.startswith(f"Handshake with {peer}")
    # (a test before may have left failures unlogged, which this line then counts)
    assert "failed: AuthenticationError: digest sent was rejected" in line


async def test_client_rejecting_the_server_digest(peer_type):
    async def handler(reader, writer):
        peer = peer_type(reader, writer, KEY)
        await peer.answer()
        peer.key = b"not the key"
        random = b"\1" * 128
        await peer.send(tv.CHALLENGE + random)
        await peer.recv(64)
        await peer.send(tv.FAILURE)

    server, port = await peer_server("tcp", None, handler)
    client = make_client("tcp", port)
    with pytest.raises(AuthenticationError, match="digest sent was rejected"):
        await client.connect()
    assert client.cxn.writer.is_closing()
    server.close()


async def test_server_sends_failure_for_a_wrong_answer_and_malformed_challenges(
    socket_path, peer_type
):
    reached = []

    async def cb(cxn):
        reached.append(cxn)

    asyncio.get_running_loop().set_exception_handler(lambda *_: None)
    server, dial = await start_server("unix", cb, socket_path)
    peer = peer_type(*await dial(), KEY)
    await peer.challenge()
    await peer.recv(139)
    await peer.send(b"\0" * 64)
    assert await peer.recv(9) == tv.FAILURE
    assert await peer.reader.read() == b""

    peer = peer_type(*await dial(), KEY)
    await peer.send(b"NOT A CHALLENGE" + b"\0" * 124)
    assert await peer.reader.read() == b""  # no digest, and the connection is closed
    assert reached == []


async def test_handshake_wait_is_bounded(each_loop, socket_path, peer_type, monkeypatch):
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    asyncio.get_running_loop().set_exception_handler(lambda *_: None)
    server, dial = await start_server("unix", cb, socket_path)
    waiting_reader, waiting_writer = await dial()  # silent, within the default bound
    peer = peer_type(*await dial(), KEY)
    await peer.challenge()
    await peer.answer()
    assert isinstance(await handed.get(), tv.PickleCxn)
    monkeypatch.setattr(tv, "HANDSHAKE_TIMEOUT", 0.2)  # read as each connection starts
    silent_reader, silent_writer = await dial()
    assert await silent_reader.read() == b""  # dropped at its bound
    assert not waiting_reader.at_eof()
    waiting_writer.close()

    async def mute(reader, writer):
        await reader.read()

    monkeypatch.setattr(tv, "HANDSHAKE_TIMEOUT", 0.2)
    mute_server, port = await peer_server("tcp", None, mute)
    client = make_client("tcp", port)
    with pytest.raises(TimeoutError):
        await client.connect()
    assert client.cxn.writer.is_closing()
    mute_server.close()


async def test_server_without_callback_keeps_accepting(peer_type):
    failures = []
    asyncio.get_running_loop().set_exception_handler(
        lambda _, ctx: failures.append(ctx.get("exception"))
    )
    port = free_port()
    server = tv.ServerTCP(authKey=KEY, host="127.0.0.1", port=port)
    assert "authKey" not in repr(server)
    with pytest.raises(ConnectionRefusedError):
        await asyncio.open_connection("127.0.0.1", port)
    await server.listen()
    for _ in range(2):
        peer = peer_type(*await asyncio.open_connection("127.0.0.1", port), KEY)
        await peer.challenge()
        await peer.answer()
        peer.writer.close()
    await until(lambda: len(failures) == 2)
    assert [type(e) for e in failures] == [TypeError, TypeError]


async def test_callback_replaced_on_a_listening_server(socket_path, peer_type):
    first, second = [], []

    async def cb_first(cxn):
        first.append(cxn)

    async def cb_second(cxn):
        second.append(cxn)

    server, dial = await start_server("unix", cb_first, socket_path)
    server.cb = cb_second
    peer = peer_type(*await dial(), KEY)
    await peer.challenge()
    await peer.answer()
    await until(lambda: second)
    assert (first, len(second)) == ([], 1)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: tv.ServerTCP(host="127.0.0.1", port=1), "Need an auth key to auth!"),
        (lambda: tv.ServerUnix(cb=print, authKey=b"", path="/x"), "Need an auth key to auth!"),
        (lambda: tv.Server(), "Need an auth key to auth!"),
        (lambda: tv.ServerUnix(cb=print, authKey=b"k"), ""),
        (lambda: tv.ServerUnix(authKey=b"k", path="/x"), ""),
    ],
)
def test_server_construction_refusals(make, message):
    with pytest.raises(AssertionError) as err:
        make()
    assert str(err.value) == message


def test_record_field_orders():
    import dataclasses

    names = lambda cls: [f.name for f in dataclasses.fields(cls)]  # noqa: E731
    assert names(tv.ServerTCP) == ["cb", "headerBytes", "authKey", "host", "port"]
    assert names(tv.ServerUnix) == ["cb", "headerBytes", "authKey", "path", "server"]
    assert names(tv.ServerWebSocket) == ["cb", "headerBytes", "authKey", "host", "port", "server"]
    assert names(tv.ClientTCP) == ["cxn", "headerBytes", "authKey", "host", "port"]
    assert names(tv.ClientUnix) == ["cxn", "headerBytes", "authKey", "path"]
    assert names(tv.ClientWebSocket) == ["cxn", "headerBytes", "authKey", "uri"]
    client = tv.ClientTCP(None, 4, b"secret", "h", 1)
    assert "secret" not in repr(client) and client != tv.ClientTCP(None, 4, b"other", "h", 1)


async def test_client_refusals_and_forwarders(socket_path):
    client = tv.ClientUnix(authKey=KEY)
    with pytest.raises(AssertionError):
        await client.connect()
    with pytest.raises(AssertionError):
        await tv.ClientTCP(authKey=KEY, host="127.0.0.1").connect()
    with pytest.raises(AssertionError):
        client.closed()
    with pytest.raises(AttributeError):
        client.writeBytes(b"x")
    with pytest.raises(
        TypeError, match="writeBytes\\(\\) argument 'b' must be bytes, not bytearray"
    ):
        client.writeBytes(bytearray(b"x"))
    with pytest.raises(TypeError, match="tryWriteBytes\\(\\) argument 'b' must be bytes, not str"):
        client.tryWriteBytes("x")
    with pytest.raises(TypeError):
        client.writeObj(obj=1)
    with refusing_port() as port, pytest.raises(ConnectionRefusedError):
        await tv.ClientTCP(authKey=KEY, host="127.0.0.1", port=port).connect()
    assert client.cxn is None


async def test_client_without_key_closes_the_new_stream(socket_path):
    closed = asyncio.get_running_loop().create_future()

    async def handler(reader, writer):
        closed.set_result(await reader.read())

    server, address = await peer_server("unix", socket_path, handler)
    with pytest.raises(AssertionError):
        await tv.ClientUnix(path=address).connect()
    assert await closed == b""
    server.close()


async def test_reconnect_replaces_and_closes_the_old_connection(each_loop, socket_path):
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    server, _ = await start_server("unix", cb, socket_path)
    client = make_client("unix", socket_path)
    await client.connect()
    old = client.cxn
    old_far = await handed.get()
    pending = client.writeBytes(b"bound to the old connection")
    await client.connect()
    new_far = await handed.get()
    assert client.cxn is not old and old.writer.is_closing()
    assert await old_far.readBytes() is None
    with pytest.raises((ConnectionError, RuntimeError)):
        await pending
    await client.writeBytes(b"new")
    assert await new_far.readBytes() == b"new"
    server.shutdown()


async def test_client_file_and_stream_forwarders(socket_path, tmp_path):
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    await start_server("unix", cb, socket_path)
    client = make_client("unix", socket_path)
    await client.connect()
    far = await handed.get()
    source = tmp_path / "src.bin"
    source.write_bytes(b"file body")
    await client.writeFromFile(str(source), prefix=b"P:")
    assert await far.readBytes() == b"P:file body"
    await far.writeBytes(b"streamed")
    assert [x async for x in client.readBytesStreaming()] == [(8, b"streamed")]
    await far.writeBytes(b"stored")
    assert await client.readIntoFile(tmp_path / "out" / "f") == 6
    assert (tmp_path / "out" / "f").read_bytes() == b"stored"
    await client.tryWriteBytes(b"t")
    assert await far.readBytes() == b"t"


async def test_a_peer_without_the_key_cannot_reflect_the_servers_challenge(each_loop, logs):
    """The accepting side answers first, so it signs what it is handed: its own challenge,
    presented back on a second connection, must not be signed."""
    reached = []

    async def cb(cxn):
        reached.append(cxn)

    server, dial = await start_server("tcp", cb, None)
    r1, w1 = await dial()
    w1.write(tv.CHALLENGE + os.urandom(128))
    await r1.readexactly(64)  # an answer to anyone's challenge
    w1.write(tv.WELCOME)
    theirs = await r1.readexactly(139)  # the server's own challenge, waiting on an answer

    r2, w2 = await dial()
    w2.write(theirs)  # ... presented back to it as a second peer's challenge
    relayed = await r2.read(64)
    w1.write(relayed.ljust(64, b"\0"))  # and its answer handed back on the first
    verdict = await within(r1.read(9), "the verdict on the relayed answer")
    await asyncio.sleep(0.05)
    assert reached == [] and verdict in (tv.FAILURE, b"")
    assert (
        relayed == b"" and await within(r2.read(), "the relay connection to end") == b""
    )  # refused unanswered, closed
    assert await within(r1.read(), "the first connection to end") == b""
    w1.close(), w2.close()
    await until(lambda: len(logs.messages("WARNING")) == 2)
    assert any("one of ours" in line for line in logs.messages("WARNING"))


async def test_a_client_refuses_its_own_challenge_coming_back(peer_type):
    async def handler(reader, writer):
        peer = peer_type(reader, writer, KEY)
        message = await peer.recv(139)
        await peer.send(peer.digest(message[11:]))
        await peer.recv(9)
        await peer.send(message)  # the client's challenge as the server's own

    server, port = await peer_server("tcp", None, handler)
    client = make_client("tcp", port)
    with pytest.raises(AuthenticationError, match="one of ours"):
        await client.connect()
    server.close()


async def test_failed_handshakes_log_one_line_each_and_are_bounded(
    socket_path, peer_type, logs, monkeypatch
):
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    server, dial = await start_server("tcp", cb, socket_path)
    failures = []
    asyncio.get_running_loop().set_exception_handler(lambda _, ctx: failures.append(ctx))
    for key in (b"wrong", b"other"):
        peer = peer_type(*await dial(), key)
        await peer.challenge()
        assert await peer.reader.read() == b""
    await until(lambda: len(logs.messages("WARNING")) == 2)
    assert all(
        line.startswith("Handshake with 127.0.0.1:") and "AuthenticationError" in line
        for line in logs.messages("WARNING")
    )
    assert not any(r.exception for r in logs) and failures == []

    monkeypatch.setattr(tv, "MAX_HANDSHAKES", 2)  # read as each connection arrives
    silent = [await dial() for _ in range(2)]
    newest = await dial()  # let in: the oldest silent one gives way
    assert await within(silent[0][0].read(), "the oldest to give way") == b""
    peer = peer_type(*await dial(), KEY)  # and again for a client that answers
    await peer.challenge()
    await peer.answer()
    assert isinstance(await handed.get(), tv.PickleCxn)
    assert not newest[0].at_eof() or not silent[1][0].at_eof()
    await until(lambda: len(logs.messages("WARNING")) == 4)
    assert sum("gave way to newer connections" in line for line in logs.messages("WARNING")) == 2
    for _, writer in [*silent, newest]:
        writer.close()


async def test_one_address_keeps_a_few_silent_handshakes(monkeypatch):
    monkeypatch.setattr(tv, "MAX_HANDSHAKES_PER_PEER", 2)
    monkeypatch.setattr(tv, "HANDSHAKE_IDLE_SECONDS", 0)
    server, _ = await start_server("tcp", None, None)

    async def dial(address):
        return await asyncio.open_connection("127.0.0.1", server.port, local_addr=(address, 0))

    first, second = await dial("127.0.0.2"), await dial("127.0.0.2")
    elsewhere = await dial("127.0.0.1")
    third = await dial("127.0.0.2")  # the address's oldest silent one gives way
    assert await within(first[0].read(), "the oldest of the address to give way") == b""
    await asyncio.sleep(0.05)
    assert not any(reader.at_eof() for reader, _ in (second, elsewhere, third))
    for _, writer in (first, second, elsewhere, third):
        writer.close()


async def test_failed_handshakes_are_logged_at_a_bounded_rate(peer_type, logs, monkeypatch):
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_LINES", 3)
    server, dial = await start_server("tcp", None, None)

    async def fail_once():
        peer = peer_type(*await dial(), b"wrong")
        await peer.challenge()
        assert await within(peer.reader.read(), "the refused connection to end") == b""

    # The window is read at each failure: 0 opens a new one, a long one keeps it.
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_SECONDS", 0)
    await fail_once()
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_SECONDS", 3600)
    for _ in range(11):
        await fail_once()
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_SECONDS", 0)
    await fail_once()
    await until(lambda: len(logs.messages("WARNING")) == 4)
    await asyncio.sleep(0.05)
    lines = logs.messages("WARNING")
    assert len(lines) == 4 and lines[3].endswith("(9 more failed handshakes were not logged)")


@pytest.mark.parametrize(
    "attacker", ["127.0.0.1", "127.0.0.2"], ids=["same-address", "other-address"]
)
async def test_sockets_held_open_do_not_lock_a_client_out(each_loop, attacker, logs, monkeypatch):
    """64 sockets that never say a word, each renewed as soon as the server drops it, while a
    client with the key connects again and again: every connect gets through, at once."""
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_LINES", 5)
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    server, _ = await start_server("tcp", cb, None)
    port = server.port
    opened = 0

    async def hold_a_socket():
        nonlocal opened
        while True:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, local_addr=(attacker, 0)
            )
            opened += 1
            await reader.read()  # silent until the server drops it
            writer.close()

    holders = [asyncio.create_task(hold_a_socket()) for _ in range(64)]
    try:
        await until(lambda: opened >= 64)  # the table is full
        for _ in range(10):
            client = make_client("tcp", port)
            await within(client.connect(), "a client's handshake during the attack")
            await client.writeObj({"order": "legit"})
            cxn = await within(handed.get(), "the connection handed over")
            assert await cxn.readObj() == {"order": "legit"}
            client.cxn.writer.close()
    finally:
        for holder in holders:
            holder.cancel()
        await asyncio.gather(*holders, return_exceptions=True)
    assert len(logs.messages("WARNING")) <= 5  # thousands of failures, a few lines


async def test_newcomers_wait_their_turn_in_a_line_of_bounded_length(peer_type, logs, monkeypatch):
    """Every place held by a peer that sent its challenge and then stalls: newcomers wait in line
    and take a place once a stalled one has kept the server waiting past the step. A full line
    lets a newcomer in when one of its waiting has sent nothing valid, and closes it otherwise."""
    monkeypatch.setattr(tv, "MAX_HANDSHAKES", 1)
    monkeypatch.setattr(tv, "MAX_WAITING_HANDSHAKES", 2)
    monkeypatch.setattr(tv, "HANDSHAKE_STEP_SECONDS", 0.1)
    handed = asyncio.Queue()
    server, dial = await start_server("tcp", handed.put, None)

    async def stall():
        reader, writer = await dial()
        writer.write(tv.CHALLENGE + os.urandom(128))
        return reader, writer

    stalled = await stall()
    await within(stalled[0].readexactly(64), "the stalled peer's digest")
    junk = await dial()
    junk[1].write(b"junk" * 5)
    silent = await dial()  # the line is full: junk and silent wait behind the stalled one
    client = make_client("tcp", server.port)
    connecting = asyncio.create_task(client.connect())
    assert await within(junk[0].read(), "the junk to give way in the line") == b""
    await within(connecting, "the client's turn")  # the stalled one gave way past the step
    assert isinstance(await within(handed.get(), "the connection"), tv.PickleCxn)
    assert await within(stalled[0].read(), "the stalled one to give way") == b""

    monkeypatch.setattr(tv, "HANDSHAKE_STEP_SECONDS", 60)  # now nobody gives way in time
    others = [await stall() for _ in range(3)]  # the place and the line: three that have spoken
    await asyncio.sleep(0.05)
    refused = await dial()
    assert await within(refused[0].read(), "the newcomer to be closed") == b""
    await until(lambda: any("nor in the line" in m for m in logs.messages("WARNING")))
    for _, writer in [junk, silent, *others, refused]:
        writer.close()
    client.cxn.writer.close()


async def test_a_challenge_sent_a_byte_at_a_time_gives_way(monkeypatch):
    """The one place is held by a peer that sends its challenge a byte at a time, each byte
    sooner than the step: a byte is no step. It gives way to a client with the key once it has
    kept the server waiting past the step, long before its challenge is whole."""
    monkeypatch.setattr(tv, "MAX_HANDSHAKES", 1)
    monkeypatch.setattr(tv, "HANDSHAKE_STEP_SECONDS", 0.1)
    handed = asyncio.Queue()
    server, dial = await start_server("tcp", handed.put, None)
    challenge = tv.CHALLENGE + os.urandom(tv.RANDBYTES_LEN)

    async def drip():
        reader, writer = await dial()
        dropped = asyncio.create_task(reader.read())  # ends when the server drops it
        sent = 0
        while not dropped.done() and sent < len(challenge):
            writer.write(challenge[sent : sent + 1])
            sent += 1
            await asyncio.sleep(0.02)
        await within(asyncio.gather(dropped, return_exceptions=True), "the dripping peer's end")
        writer.close()
        return sent

    dripping = asyncio.create_task(drip())
    await asyncio.sleep(0.3)  # past the step, a byte in every 20 ms
    client = make_client("tcp", server.port)
    await client.connect()  # bounded by HANDSHAKE_TIMEOUT
    assert isinstance(await within(handed.get(), "the connection"), tv.PickleCxn)
    assert await within(dripping, "the dripping peer") < len(challenge)
    client.cxn.writer.close()


CHURN = os.path.join(os.path.dirname(__file__), "churn.py")
KEYED_CLIENTS = os.path.join(os.path.dirname(__file__), "keyed_clients.py")


@pytest.mark.long
@pytest.mark.parametrize("attack", ["silent", "junk", "stall", "drip"])
async def test_clients_get_through_a_churn_from_many_addresses(
    attack, socket_path, logs, monkeypatch
):
    """300 sockets without the key, each from its own loopback address, held open (silent, a
    few junk bytes, a challenge whose verdict never comes, or one sent a byte at a time) and
    reopened the moment the server drops them, from three processes. Clients with the key, over
    TCP and over the Unix socket of the same process, connect one after another from a process
    of their own (which answers each step of the handshake at once, as the rule asks of a client
    that keeps its place; the server's loop, busy with the churn, would answer for it late):
    every connect gets through within its own bound (HANDSHAKE_TIMEOUT, as the test sets it in
    their process), and an object goes both ways. The server's own bound is set far past theirs:
    only an attacker giving way, never one timed out, can let a client through. A client that
    gives way fails the test, unless its process was itself held off its core for half the step
    meanwhile (the rule's own case: it connects again within the same bound; see
    keyed_clients.py). Long: 10-15 s of churn for each attack."""
    monkeypatch.setattr(tv, "HANDSHAKE_LOG_LINES", 5)
    monkeypatch.setattr(tv, "HANDSHAKE_TIMEOUT", 60)
    # "At once" depends on the machine: an answer takes under a millisecond, tens of them on a
    # loaded machine, and a client process held off its core past the default step (0.2 s)
    # gives way as a stalled attacker does. A step of half a second keeps that far off. A
    # newcomer waits in line behind the attackers waiting for a place, about four steps (2 s)
    # here, so the clients' bound is 15 s.
    step, bound = 0.5, 15.0
    monkeypatch.setattr(tv, "HANDSHAKE_STEP_SECONDS", step)

    async def echo(cxn):
        try:
            await cxn.writeObj(await cxn.readObj())
        finally:
            cxn.writer.close()

    tcp, _ = await start_server("tcp", echo, None)
    await start_server("unix", echo, socket_path)
    attackers = [
        await asyncio.create_subprocess_exec(
            sys.executable,
            CHURN,
            str(tcp.port),
            attack,
            str(first),
            "100",
            stdout=asyncio.subprocess.PIPE,
        )
        for first in (0, 100, 200)
    ]
    try:
        for attacker in attackers:
            assert await within(attacker.stdout.readline(), "the attack to start") == b"attacking\n"
        clients = await asyncio.create_subprocess_exec(
            *(
                sys.executable,
                KEYED_CLIENTS,
                str(tcp.port),
                socket_path,
                "6",
                str(bound),
                str(step),
            ),
            stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE,
        )
        out, err = await within(clients.communicate(KEY), "the clients with the key")
    finally:
        for attacker in attackers:
            attacker.kill()
            await attacker.wait()
    assert clients.returncode == 0, err.decode()
    assert out.decode().splitlines() == [
        f"{n} {kind}" for n in range(6) for kind in ("tcp", "unix")
    ]
    assert len(logs.messages("WARNING")) <= 5  # thousands of failures, a few lines


async def test_connections_that_never_answer_never_keep_a_client_out():
    """Idle connections (64 of one address, 256 over four, 256 that never send) beside a client
    that holds the key: it is served past them all."""
    handed = asyncio.Queue()

    async def cb(cxn):
        await handed.put(cxn)

    server, _ = await start_server("tcp", cb, None)

    async def serve_one():
        client = make_client("tcp", server.port)
        await client.connect()
        assert isinstance(await handed.get(), tv.PickleCxn)
        client.cxn.writer.close()

    await served_beside_idle(server.port, serve_one)
