"""Every bound setting of halvix.tellvane, halvix.lintovar and halvix.brelline, each given the
values it cannot hold, at the place it is used: each is refused with an error that names the
setting, so that no value turns a bound off (an overflow, NaN, an infinity) or breaks it with
a bare conversion error."""

from __future__ import annotations

import asyncio
import math
import subprocess
import sys
import textwrap

import pytest

import halvix.lintovar as lintovar
import halvix.tellvane as tv
from support.bounds import WAIT, free_port

COUNT = [2**62, 10**30, math.nan, math.inf, 1.5, "x", -1, True]
SECONDS = [2**62, 10**30, math.nan, math.inf, -math.inf, "x", -1, True]


class Stage:
    state: dict = {}


async def listen(module):
    record = tv.ServerTCP(cb=None, authKey=b"k", host="127.0.0.1", port=free_port())
    try:
        await record.listen()
    finally:
        record.server.close()  # the start it refused to make


async def start_websocket_server(module):
    server = await tv.ServerWebSocket(host="127.0.0.1", port=free_port()).server(Stage())()
    server.close()


async def read_a_frame(module):
    server = await asyncio.start_server(lambda r, w: w.write(b"\x01\x00\x00\x00x"), "127.0.0.1", 0)
    reader, writer = await asyncio.open_connection(*server.sockets[0].getsockname()[:2])
    cxn = tv.PickleCxn(reader, writer, b"k")
    try:
        await cxn.readBytes()
    finally:
        writer.close()
        server.close()


class Ws:
    """A subscriber's connection that says one thing and ends."""

    def __init__(self, message):
        self.message = message

    async def __aiter__(self):
        yield self.message

    async def send(self, data):
        pass


async def subscribe(module):
    proxy = lintovar.Lintovar(("127.0.0.1", 0), lintovar.Server("ws://upstream"))
    await proxy.subscribe(Ws('{"subscribe": ["A"]}'), "/")


class OneMessage(lintovar.Server):
    async def connect(self):
        pass

    def recv(self):
        return asyncio.sleep(0, "[]")


async def fan_out(module):
    proxy = lintovar.Lintovar(("127.0.0.1", 0), OneMessage("ws://upstream"))
    proxy.clients.add(lintovar.Client(Ws("{}"), all=True))
    await asyncio.wait_for(proxy.proxy(), WAIT)


class Unreachable(lintovar.Server):
    async def connect(self):
        raise OSError("unreachable")


async def connect_upstream(module):
    proxy = lintovar.Lintovar(("127.0.0.1", 0), Unreachable("ws://upstream"))
    await asyncio.wait_for(proxy.connectUpstream(), WAIT)


HANDSHAKE = [
    ("MAX_HANDSHAKES", COUNT),
    ("MAX_HANDSHAKES_PER_PEER", COUNT),
    ("MAX_WAITING_HANDSHAKES", COUNT),
    ("HANDSHAKE_LOG_LINES", COUNT),
    ("HANDSHAKE_STEP_SECONDS", [*SECONDS, None]),
    ("HANDSHAKE_IDLE_SECONDS", [*SECONDS, None]),
    ("HANDSHAKE_LOG_SECONDS", [*SECONDS, None]),
    ("HANDSHAKE_TIMEOUT", SECONDS),
]
WEBSOCKET = [
    ("WEBSOCKET_MAX_SIZE", COUNT),
    ("WEBSOCKET_MAX_QUEUE", [*COUNT, 0]),
    ("WEBSOCKET_READ_LIMIT", [*COUNT, 0, None]),
    ("WEBSOCKET_MAX_CONNECTIONS", COUNT),
    ("WEBSOCKET_MAX_QUEUED_BYTES", COUNT),
    ("WEBSOCKET_IDLE_SECONDS", SECONDS),
    ("WEBSOCKET_ALLOWED_ORIGINS", [5, "http://127.0.0.1:8000", ["http://a", 1], True]),
]
PROXY = [
    ("MAX_KEY_LENGTH", COUNT, subscribe),
    ("MAX_KEYS_PER_CLIENT", COUNT, subscribe),
    ("MAX_KEYS", COUNT, subscribe),
    ("MAX_UNSENT_BYTES", COUNT, fan_out),
    ("RETRY_PAUSE", [*SECONDS, None], connect_upstream),
]
CASES = [
    *[(tv, name, bad, listen) for name, values in HANDSHAKE for bad in values],
    *[(tv, name, bad, start_websocket_server) for name, values in WEBSOCKET for bad in values],
    *[(tv, "MAX_FRAME_BYTES", bad, read_a_frame) for bad in COUNT],
    *[(lintovar, name, bad, use) for name, values, use in PROXY for bad in values],
]


@pytest.mark.parametrize(
    "module, name, bad, use",
    CASES,
    ids=[f"{m.__name__.split('.')[-1]}.{name}={bad!r}" for m, name, bad, _ in CASES],
)
async def test_a_value_a_bound_cannot_hold_is_refused_by_name(monkeypatch, module, name, bad, use):
    monkeypatch.setattr(module, name, bad)
    with pytest.raises(
        (TypeError, ValueError), match=rf"^setting {module.__name__}\.{name} must be .*, not "
    ):
        await use(module)


async def test_a_setting_is_read_as_each_connection_arrives(monkeypatch):
    """Changed on a listening server, a setting the handshakes cannot use ends each newcomer's
    connection and is said, by name, to the loop's handler; set right, the server serves again."""
    failures = []
    asyncio.get_running_loop().set_exception_handler(lambda _, context: failures.append(context))
    port = free_port()
    handed = asyncio.Queue()
    await tv.ServerTCP(cb=handed.put, authKey=b"k", host="127.0.0.1", port=port).listen()
    monkeypatch.setattr(tv, "MAX_HANDSHAKES", 1e30)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    assert await asyncio.wait_for(reader.read(), WAIT) == b""  # closed at once
    writer.close()
    assert "setting halvix.tellvane.MAX_HANDSHAKES must be" in str(failures[0]["exception"])
    monkeypatch.setattr(tv, "MAX_HANDSHAKES", 64)
    client = tv.ClientTCP(authKey=b"k", host="127.0.0.1", port=port)
    await client.connect()
    assert isinstance(await asyncio.wait_for(handed.get(), WAIT), tv.PickleCxn)
    client.cxn.writer.close()


async def test_a_client_whose_handshake_bound_is_refused_leaves_nothing_unawaited(
    monkeypatch, recwarn
):
    port = free_port()
    server = tv.ServerTCP(cb=None, authKey=b"k", host="127.0.0.1", port=port)
    await server.listen()
    monkeypatch.setattr(tv, "HANDSHAKE_TIMEOUT", "x")
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)  # the server's
    with pytest.raises(TypeError, match="^setting halvix.tellvane.HANDSHAKE_TIMEOUT must be"):
        await asyncio.wait_for(
            tv.ClientTCP(authKey=b"k", host="127.0.0.1", port=port).connect(), WAIT
        )
    server.server.close()
    import gc

    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def run_child(code: str, cwd) -> str:
    """`code`'s output, run in a process of its own in `cwd` (a pipeline's log file is written
    where it runs)."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=WAIT,
        cwd=cwd,
    )
    return done.stdout + done.stderr


def test_the_pipeline_and_the_proxy_program_refuse_them_before_they_start(tmp_path):
    """MAX_QUEUED_BYTES as a pipeline starts (before any worker is launched), STOP_SECONDS as the
    proxy program starts: each value is refused by name, in a process of its own."""
    values = repr([*COUNT])
    said = run_child(
        f"""
        from math import inf, nan
        import halvix.brelline as b
        for bad in {values}:
            b.MAX_QUEUED_BYTES = bad
            try:
                b.Brelline("p", [b.Runner(target=print)]).start()
            except (TypeError, ValueError) as e:
                print("refused:", e)
        """,
        tmp_path,
    )
    assert said.count("refused: setting halvix.brelline.MAX_QUEUED_BYTES must be") == len(COUNT), (
        said
    )
    assert "Launching" not in said
    said = run_child(
        f"""
        from math import inf, nan
        import halvix.lintovar as l
        for bad in {repr([*SECONDS, None])}:
            l.STOP_SECONDS = bad
            try:
                l.run.main(["127.0.0.1", "{free_port()}", "ws://127.0.0.1:1"], standalone_mode=False)
            except SystemExit as e:
                print("status", e.code)
        """,
        tmp_path,
    )
    assert said.count("setting halvix.lintovar.STOP_SECONDS must be") == len(SECONDS) + 1, said
    assert "Listening on" not in said
    said = run_child(
        f"""
        import halvix.lintovar as l
        l.ALLOWED_ORIGINS = 5
        try:
            l.run.main(["127.0.0.1", "{free_port()}", "ws://127.0.0.1:1"], standalone_mode=False)
        except SystemExit as e:
            print("status", e.code)
        """,
        tmp_path,
    )
    assert (
        "setting halvix.lintovar.ALLOWED_ORIGINS must be None or a list of origins, not 5" in said
    )
    assert "Listening on" not in said
