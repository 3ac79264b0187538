"""The simulated gateway against what no well-behaved client sends: versions it does not speak,
a client id in use, malformed messages. One bad connection never disturbs the others."""

import asyncio
import contextlib
import socket
import struct
import time

import pytest

from support.bounds import until
from support.doors import served_beside_idle
from support.simgateway import WAIT, RawClient, raw_client


async def started(gateway, clientId: int, **connection):
    raw = await raw_client(gateway.address, **connection)
    version, _ = await raw.greet()
    assert version == "178"
    raw.send(71, 2, clientId, "")
    assert (await raw.readUntil("9"))[2] == "1"  # the next valid order id
    while (await raw.readUntil("4"))[3] != "2158":  # the last of the data farms' greetings
        pass
    return raw


async def test_a_client_of_unsupported_versions_is_refused(sim_gateway):
    raw = await raw_client(sim_gateway.address)
    answer = await raw.greet("v100..150")
    assert answer[:4] == ["4", "2", "-1", "503"] and "v176 to v178" in answer[4]
    assert await raw.read() is None  # and the connection is closed


async def test_a_client_id_in_use_is_refused(sim_gateway, connect):
    await connect(1)
    raw = await raw_client(sim_gateway.address)
    await raw.greet()
    raw.send(71, 2, 1, "")
    assert (await raw.readUntil("4"))[3] == "326"
    assert await raw.read() is None


@pytest.mark.parametrize(
    "fields",
    [
        ["abc"],  # a message id that is no number
        ["9", "8", "17", "x"],  # a contract id that is no number, in a contract-details request
        ["1", "11", "5"],  # a market-data request that ends early
        ["999"],  # no such message
    ],
)
async def test_a_malformed_message_closes_only_its_connection(sim_gateway, connect, logs, fields):
    ib = await connect(2)
    raw = await started(sim_gateway, 1)
    raw.send(*fields)
    assert await raw.readUntil("never") is None
    warnings = logs.messages("WARNING")
    assert any("connection closed" in w for w in warnings), warnings
    # the gateway serves the other client on, and takes the closed one's id again
    assert (await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)).year == 2026
    again = await started(sim_gateway, 1)
    again.close()


async def test_bytes_that_are_no_text_or_too_long_close_the_connection(sim_gateway, monkeypatch):
    from velkor.sim.gateway import wire

    raw = await started(sim_gateway, 1)
    raw.sendBytes(b"49\0\xff\xfe\0")
    assert await raw.readUntil("never") is None
    monkeypatch.setattr(wire, "MAX_MESSAGE_BYTES", 64)
    raw = await started(sim_gateway, 1)
    raw.send("49", "1" * 100)
    assert await raw.readUntil("never") is None


async def test_requests_it_does_not_serve_are_answered_with_an_error(sim_gateway):
    raw = await started(sim_gateway, 1)
    raw.send(50, 3, 42, *[""] * 12, 5, "TRADES", 1, "")  # real-time bars
    error = await raw.readUntil("4")
    assert error[2:4] == ["42", "322"] and "real-time bars" in error[4]
    raw.send(49, 1)
    assert (await raw.readUntil("49"))[2] == "1767713400"  # and it serves on


# ---------------------------------------------------------------------------- hostile peers


async def test_a_peer_that_never_finishes_its_greeting_or_start_is_closed(
    sim_gateway, connect, monkeypatch
):
    from velkor.sim.gateway import session

    ib = await connect(2)  # before the bounds shrink: a busy machine's start may take 0.2 s
    monkeypatch.setattr(session, "GREETING_TIMEOUT", 0.2)
    monkeypatch.setattr(session, "START_TIMEOUT", 0.2)
    unfinished = await raw_client(sim_gateway.address)
    unfinished.writer.write(b"API\0" + struct.pack(">I", 20) + b"v176")  # 16 bytes never come
    silent = await raw_client(sim_gateway.address)
    await silent.greet()  # and never starts its API session
    assert await unfinished.read() is None
    assert await silent.readUntil("never") is None
    assert (await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)).year == 2026


async def started_from(gateway, clientId: int, address: str = "127.0.0.1"):
    """A client started from a loopback address of its own (each is a peer of its own)."""
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection(*gateway.address, local_addr=(address, 0)), WAIT
    )
    raw = RawClient(reader, writer)
    await raw.greet()
    raw.send(71, 2, clientId, "")
    assert (await raw.readUntil("9"))[2] == "1"
    return raw


async def test_connections_past_the_cap_are_refused_when_every_one_is_a_client(
    sim_gateway, monkeypatch, logs
):
    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 3)
    clients = [await started_from(sim_gateway, n) for n in (1, 2, 3)]
    for _ in range(3):
        refused = await raw_client(sim_gateway.address)
        assert await refused.read() is None  # closed at once
    refusals = [m for m in logs.messages("WARNING") if "refused" in m]
    assert len(refusals) == 1 and "MAX_CONNECTIONS" in refusals[0]
    assert len(sim_gateway.sessions) == 3  # the clients keep their places
    clients[0].close()
    await until(lambda: len(sim_gateway._connections) == 2)
    await started_from(sim_gateway, 4)


async def test_greeted_silent_connections_give_way_to_a_client(sim_gateway, connect, monkeypatch):
    """64 greeted, silent sockets once shut every client out until their start ran out (10 s)."""
    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 4)
    silent = []
    for _ in range(4):
        silent.append(await raw_client(sim_gateway.address))
        await silent[-1].greet()  # and never starts its API session
    ib = await connect(1)
    assert (await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)).year == 2026
    assert await silent[0].readUntil("never") is None  # the oldest gave way
    assert len(sim_gateway._connections) == 4


async def test_started_clients_that_say_nothing_give_way_and_one_that_trades_never(
    sim_gateway, monkeypatch, logs
):
    """At the cap, a started client silent for SILENT_SECONDS (here half a second) that holds no
    subscription gives way to a newcomer, said in the log; one that holds a subscription or has
    traded keeps its place, and the newcomer past them is refused."""
    from ib_async import IB, LimitOrder, Stock, StartupFetchNONE

    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 3)
    monkeypatch.setattr(server, "SILENT_SECONDS", 0.5)
    silent = await started_from(sim_gateway, 1)
    subscribed, trading, newcomer = IB(), IB(), IB()
    await subscribed.connectAsync(*sim_gateway.address, clientId=2, timeout=WAIT)
    await trading.connectAsync(
        *sim_gateway.address, clientId=3, timeout=WAIT, fetchFields=StartupFetchNONE
    )
    try:
        trading.client.cancelPositions()  # it holds nothing, and trades
        (spy,) = await trading.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
        trading.placeOrder(spy, LimitOrder("BUY", 1, 100.0))
        await asyncio.wait_for(trading.reqCurrentTimeAsync(), WAIT)
        await asyncio.sleep(0.6)
        await newcomer.connectAsync(*sim_gateway.address, clientId=4, timeout=WAIT)
        assert await silent.readUntil("never") is None  # it gave way
        (said,) = [m for m in logs.messages("INFO") if "gave way" in m]
        assert "client 1" in said and "sent nothing" in said and "SILENT_SECONDS" in said
        refused = await raw_client(sim_gateway.address)
        assert await refused.read() is None
        assert sorted(sim_gateway.sessions) == [2, 3, 4]
    finally:
        for ib in (subscribed, trading, newcomer):
            ib.disconnect()


async def test_a_peer_address_holds_a_share_of_the_cap(sim_gateway, monkeypatch):
    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 4)
    monkeypatch.setattr(server, "MAX_CONNECTIONS_PER_PEER", 2)
    held = [await started_from(sim_gateway, n, "127.0.0.2") for n in (1, 2)]
    reader, writer = await asyncio.open_connection(
        *sim_gateway.address, local_addr=("127.0.0.2", 0)
    )
    assert await RawClient(reader, writer).read() is None  # a third of that peer: refused
    other = await started_from(sim_gateway, 3, "127.0.0.3")  # another peer is served
    assert sorted(sim_gateway.sessions) == [1, 2, 3]
    for raw in (*held, other):
        raw.close()


async def test_a_connection_frees_every_client_id_it_held(sim_gateway, connect):
    raw = await started(sim_gateway, 5)
    raw.send(71, 2, 6, "")  # a second start, under another id: a protocol fault
    assert await raw.readUntil("never") is None
    await until(lambda: not sim_gateway.sessions)
    for clientId in (5, 6):
        assert (await connect(clientId)).isConnected()


async def test_one_answer_larger_than_the_unsent_bound_reaches_a_client_that_reads(
    sim_gateway, connect, monkeypatch
):
    """The bound drops a client that leaves earlier writes unread, not one whose single answer
    (a whole option chain's details) is large."""
    from ib_async import Option

    from velkor.sim.gateway import session

    monkeypatch.setattr(session, "MAX_UNSENT_BYTES", 64 * 1024)
    ib = await connect(1)
    details = await asyncio.wait_for(
        ib.reqContractDetailsAsync(Option("SPY", "20260116", exchange="SMART")), WAIT
    )
    assert len(details) > 100 and ib.isConnected()


async def test_a_client_that_stops_reading_a_chain_is_dropped(sim_gateway, connect, monkeypatch):
    """A chain's details go at the pace the client reads them; one that reads nothing is
    dropped once UNREAD_SECONDS pass, what waited for it let go, and the others served on."""
    import socket

    from velkor.sim.gateway import session

    monkeypatch.setattr(session, "UNREAD_SECONDS", 0.5)
    ib = await connect(2)
    raw = await started(sim_gateway, 1)
    raw.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    # every SPX option's details (megabytes, past what the system buffers): never read
    raw.send(9, 8, 17, 0, "SPX", "OPT", "", 0, "", "", "SMART", "", "USD", "", "", 0, "", "", "")
    dropped = sim_gateway.sessions[1]
    await until(lambda: 1 not in sim_gateway.sessions)
    assert dropped.writer.transport.get_write_buffer_size() == 0  # nothing held for it
    assert (await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)).year == 2026
    raw.close()


async def test_a_client_that_reads_a_chain_slowly_is_served_to_its_end(sim_gateway, monkeypatch):
    """A chain's details go at the pace the client reads them, however slow: one that takes a
    little of the answer in every UNREAD_SECONDS is waited for, and has every contract. (Its
    socket buffers are small, so the gateway sees each little it takes.)"""
    import socket

    from ib_async import Option

    from velkor.sim.gateway import session

    monkeypatch.setattr(session, "UNREAD_SECONDS", 1.0)
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the window is offered
    sock.setblocking(False)
    loop = asyncio.get_running_loop()
    await asyncio.wait_for(loop.sock_connect(sock, sim_gateway.address), WAIT)
    raw = await started(sim_gateway, 1, sock=sock, limit=1024)  # the rest stays in the socket
    served = sim_gateway.sessions[1].writer.get_extra_info("socket")
    served.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    raw.send(9, 8, 17, 0, "SPY", "OPT", "", 0, "", "", "SMART", "", "USD", "", "", 0, "", "", "")
    # a message every 20 ms for three UNREAD_SECONDS: in none of them as much as the gateway's
    # writer holds past its high-water mark (48 KiB), a little in each
    slow = loop.time() + 3 * session.UNREAD_SECONDS
    conIds = []
    while (fields := await raw.read()) is not None and fields[0] != "52":
        if fields[0] == "10":
            conIds.append(int(fields[12]))
        if loop.time() < slow:
            await asyncio.sleep(0.02)
    assert fields is not None, f"dropped after {len(conIds)} contracts"
    expected = sim_gateway.model.contractDetailsOf(Option("SPY", "", exchange="SMART"))
    assert sorted(conIds) == sorted(d.contract.conId for d in expected)
    raw.close()


async def test_a_client_gone_in_the_middle_of_a_large_answer_is_one_line(sim_gateway, logs):
    """Once an ERROR with a broken pipe's traceback, as if the gateway had failed."""
    import socket

    raw = await started(sim_gateway, 1)
    raw.send(9, 8, 17, 0, "SPX", "OPT", "", 0, "", "", "SMART", "", "USD", "", "", 0, "", "", "")
    assert (await raw.read())[0] == "10"  # the answer has begun
    sock = raw.writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    raw.writer.transport.abort()  # gone at once, the rest unread
    await until(lambda: not sim_gateway.sessions)
    said = [(r.level, r.message, r.exception) for r in logs if r.name.startswith("velkor.sim")]
    assert [level for level, _, exception in said if level == "ERROR" or exception] == []
    assert sum("went away in the middle of an answer" in m for _, m, _ in said) == 1


async def hold_clock_requests(raw: RawClient, pause: float) -> None:
    """A clock request every `pause` seconds, none of the answers read."""
    while True:
        raw.send(49, 1)
        await asyncio.sleep(pause)


@pytest.mark.parametrize("mode", ["silent", "positions", "clock", "unread bytes"])
async def test_a_client_that_does_not_read_gives_way_before_those_that_read_or_trade(
    sim_gateway, connect, monkeypatch, logs, mode
):
    """One request once walked around the rule: a client that asked for its positions, or sent a
    clock request now and then, and read nothing kept its place for good. A client that leaves
    what it is sent unread is gone by the time a newcomer comes (disconnected at the gateway's
    look, or giving way at the cap), one that sends nothing gives way at the cap, and neither a
    client that reads (with a subscription) nor one with an order working that was sent
    nothing does."""
    from ib_async import IB, LimitOrder, Stock

    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 3)
    monkeypatch.setattr(server, "UNREAD_CHECK_SECONDS", 0.05)
    if mode == "unread bytes":  # past the bytes bound it gives way at once
        monkeypatch.setattr(server, "SILENT_UNREAD_BYTES", 4096)
    else:
        monkeypatch.setattr(server, "SILENT_SECONDS", 0.5)
    reading = await connect(2)  # it holds the account's subscriptions, and reads them
    trading = await connect(3)
    (spy,) = await trading.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    trading.placeOrder(spy, LimitOrder("BUY", 1, 100.0))  # far below the market: working
    await asyncio.wait_for(trading.reqCurrentTimeAsync(), WAIT)
    trading.client.conn.transport.pause_reading()  # and it reads no more
    stuck = await started(sim_gateway, 1)
    stuck.writer.transport.pause_reading()  # its socket is read no more
    clocking = None
    if mode == "positions":
        stuck.send(61, 1)
    elif mode == "clock":
        clocking = asyncio.create_task(hold_clock_requests(stuck, 0.1))
    elif mode == "unread bytes":  # every SPX option's details: megabytes, none read
        stuck.send(
            9, 8, 17, 0, "SPX", "OPT", "", 0, "", "", "SMART", "", "USD", "", "", 0, "", "", ""
        )
    if mode == "unread bytes":  # the gateway's look has seen it
        await until(lambda: sim_gateway.sessions[1].unreadSeen is not None)
    else:  # the first look (a second in), then looks that see it take nothing past the bound
        await asyncio.sleep(1.0 + 2 * server.SILENT_SECONDS)
    newcomer = IB()
    try:
        await newcomer.connectAsync(*sim_gateway.address, clientId=4, timeout=WAIT)
        assert sorted(sim_gateway.sessions) == [2, 3, 4]  # the one that did not read is gone
        (said,) = [m for m in logs.messages() if "gave way" in m or "disconnected:" in m]
        assert "client 1" in said and ("sent nothing" if mode == "silent" else "unread") in said
        refused = await raw_client(sim_gateway.address)  # no other gives way: refused
        assert await refused.read() is None
        assert reading.isConnected() and sorted(sim_gateway.sessions) == [2, 3, 4]
    finally:
        if clocking is not None:
            clocking.cancel()
        newcomer.disconnect()
        trading.client.conn.transport.resume_reading()


async def test_a_client_that_stops_reading_goes_whatever_it_has_working(
    sim_gateway, connect, monkeypatch, logs
):
    """64 clients that each kept one order working and stopped reading once held the gateway's
    connections for good: one that leaves what it was sent unread past SILENT_SECONDS is
    disconnected, and its order keeps working, as at a broker."""
    from ib_async import Contract, LimitOrder, Stock

    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "SILENT_SECONDS", 0.3)
    monkeypatch.setattr(server, "UNREAD_CHECK_SECONDS", 0.05)
    reading = await connect(2)
    trading = await connect(3)
    (spy,) = await trading.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    trading.placeOrder(spy, LimitOrder("BUY", 1, 1.0))  # far below the market: working
    await asyncio.wait_for(trading.reqCurrentTimeAsync(), WAIT)
    trading.client.conn.transport.pause_reading()  # it reads no more, and asks for megabytes
    chain = Contract(symbol="SPX", secType="OPT", exchange="SMART", currency="USD")
    trading.client.reqContractDetails(7, chain)
    try:
        await until(lambda: 3 not in sim_gateway.sessions)
        (said,) = [m for m in logs.messages("WARNING") if "disconnected:" in m]
        assert "client 3" in said and "unread" in said and "orders keep working" in said
        assert [t.order.clientId for t in sim_gateway.model.openTrades()] == [3]
        assert reading.isConnected() and sorted(sim_gateway.sessions) == [2]
    finally:
        trading.client.conn.transport.resume_reading()


def test_what_a_client_on_this_host_has_not_read_is_counted_once():
    """A client reading into a small buffer (as the terminal does, `READ_BUFFER_BYTES`) leaves
    the bytes it holds unacknowledged while its window is full: counted in the gateway's socket
    and again in the client's, they once came to tens of kilobytes more than it had not read,
    and so more than it had been sent since its last idle stretch (a client idle 66 s was then
    dropped as one that had read nothing for 66 s). Each byte counts once, never more."""
    from velkor.sim.gateway import unread

    with socket.create_server(("127.0.0.1", 0)) as server:
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        client.connect(server.getsockname())
        gateway, _ = server.accept()
        with client, gateway:
            gateway.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
            gateway.setblocking(False)
            client.setblocking(False)
            sent = taken = 0
            for _ in range(8):
                with contextlib.suppress(BlockingIOError):
                    sent += gateway.send(bytes(600_000))
                left = sent - taken
                counted = [unread.unread(gateway, 0) for _ in range(3)]
                assert max(counted) <= left, (counted, left)  # never more than it left
                deadline = time.monotonic() + WAIT  # bytes on their way are counted once there
                while unread.unread(gateway, 0) != left:
                    assert time.monotonic() < deadline, (unread.unread(gateway, 0), left)
                    time.sleep(0.001)
                with contextlib.suppress(BlockingIOError):
                    taken += len(client.recv(20_000))


async def test_a_client_that_reads_a_large_book_at_its_own_pace_stays_and_one_that_stops_goes(
    sim_gateway, monkeypatch, logs
):
    """Two clients, idle past SILENT_SECONDS, ask for the account's working orders (1,500 of
    them: about a megabyte, written at once): one reads them slowly into a small buffer and
    takes a few times SILENT_SECONDS to read them all, the other reads nothing. The first was
    once dropped as one that does not read (what waited for it had been written SILENT_SECONDS
    before, and its idle stretch counted too); it stays and reads every order. The second goes,
    said in the log with the cause."""
    from ib_async import LimitOrder, Stock

    from velkor.sim.gateway import server

    monkeypatch.setattr(server, "SILENT_SECONDS", 1.0)
    monkeypatch.setattr(server, "UNREAD_CHECK_SECONDS", 0.05)
    model = sim_gateway.model
    model.cash = 10_000_000.0  # what carries every order's margin
    (aapl,) = await model.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    for _ in range(1500):
        model.placeOrder(aapl, LimitOrder("BUY", 1, 1.0))  # far below the market: working
    await model.settle()
    assert len(model.openTrades()) == 1500

    async def small_buffered(clientId: int):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, sim_gateway.address)
        # what its reader holds is a few orders: it reads its socket every few orders it takes
        return await started(sim_gateway, clientId, sock=sock, limit=4 * 1024)

    slow, stopped = await small_buffered(2), await small_buffered(3)  # the book is client 1's
    await asyncio.sleep(1.5)  # idle, past SILENT_SECONDS: no look drops either
    assert sorted(sim_gateway.sessions) == [2, 3]
    stopped.writer.transport.pause_reading()
    stopped.send(16, 1)
    slow.send(16, 1)
    began, orders = time.monotonic(), 0
    while (fields := await slow.read()) is not None and fields[0] != "53":
        orders += fields[0] == "5"
        if orders % 2 == 0:
            await asyncio.sleep(0.003)  # a slow reader: 700 orders a second at most
    assert orders == 1500 and fields is not None  # read to the list's end, connected
    assert time.monotonic() - began > 2 * server.SILENT_SECONDS  # it read slowly indeed
    await until(lambda: 3 not in sim_gateway.sessions)
    assert 2 in sim_gateway.sessions
    (said,) = [m for m in logs.messages("WARNING") if "disconnected:" in m]
    assert "client 3" in said and "does not read" in said and "SILENT_SECONDS" in said
    stopped.writer.transport.resume_reading()


async def test_a_connection_refused_at_the_cap_asks_no_socket(sim_gateway, monkeypatch):
    """A refusal at the cap once asked every session's socket queues (about 4 ms of the loop
    each, at 64 clients): it now decides on the last look, and asks none."""
    from velkor.sim.gateway import server, unread

    monkeypatch.setattr(server, "MAX_CONNECTIONS", 4)
    monkeypatch.setattr(server, "UNREAD_CHECK_SECONDS", 3600.0)  # no look meanwhile
    clients = [await started(sim_gateway, clientId) for clientId in range(1, 5)]
    asked = []
    monkeypatch.setattr(unread, "peerQueue", lambda sock: asked.append(sock) or 0)
    for _ in range(20):
        refused = await raw_client(sim_gateway.address)
        assert await refused.read() is None
    assert asked == [] and sorted(sim_gateway.sessions) == [1, 2, 3, 4]
    for client in clients:
        client.writer.close()


async def test_connections_that_never_start_never_keep_a_client_out(sim_gateway):
    """Idle connections (64 of one address, 256 over four, 256 that never send) beside the
    client library: it is served past them all, the oldest of them giving way."""
    from ib_async import IB

    async def serve_one():
        ib = IB()
        try:
            await ib.connectAsync(*sim_gateway.address, clientId=9, timeout=WAIT)
            assert (await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)).year == 2026
        finally:
            ib.disconnect()
        await until(lambda: 9 not in sim_gateway.sessions)

    await served_beside_idle(sim_gateway.address[1], serve_one)
