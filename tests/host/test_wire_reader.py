"""The host reads its broker connection a slice at a time: a burst never holds the loop in one
callback, and the client library still decodes every message once, in order, before it hears of
a connection that dropped."""

import asyncio
import struct
import time
from types import SimpleNamespace

import pytest
from eventkit import Event
from ib_async import Option

from support.simgateway import WAIT
from velkor.cli import VUZADevovidEdi
from velkor.cli.host import wire_reader
from velkor.cli.host.broker_calls import BrokerSession, ReaderCalls
from velkor.cli.host.wire_reader import WireReader


def framed(*messages: bytes) -> bytes:
    return b"".join(struct.pack(">I", len(m)) + m for m in messages)


class Transport:
    def __init__(self):
        self.reading = True

    def pause_reading(self):
        self.reading = False

    def resume_reading(self):
        self.reading = True

    def is_closing(self):
        return False


class Client:
    """What the reader needs of a client: its connection's events and its two handlers, which
    note what they were handed."""

    def __init__(self):
        self.conn = type("Conn", (), {})()
        self.conn.hasData, self.conn.disconnected = Event("hasData"), Event("disconnected")
        self.conn.transport = Transport()
        self.conn.hasData += self._onSocketHasData
        self.conn.disconnected += self._onSocketDisconnected
        self.heard = []

    def _onSocketHasData(self, data):
        at = 0
        while at < len(data):
            size = struct.unpack_from(">I", data, at)[0]
            self.heard.append(data[at + 4 : at + 4 + size])
            at += 4 + size
        assert at == len(data)  # whole messages only

    def _onSocketDisconnected(self, message):
        self.heard.append(("dropped", message))

    def isConnected(self):
        return True


async def test_a_burst_is_decoded_in_order_a_run_a_turn_and_all_of_it_before_a_drop(monkeypatch):
    monkeypatch.setattr(wire_reader, "READ_SLICE", 0.0)  # a run, then the loop's turn
    monkeypatch.setattr(wire_reader, "READ_RUN_BYTES", 100)
    client = Client()
    WireReader(ReaderCalls(BrokerSession(SimpleNamespace(client=client))))
    messages = [b"%d\0tick\0" % k for k in range(300)]
    data = framed(*messages)
    for at in range(0, len(data), 1000):  # as reads of the socket cut it, mid-message too
        client.conn.hasData.emit(data[at : at + 1000])
    turns = 0
    while len(client.heard) < 150:
        await asyncio.sleep(0)
        turns += 1
    assert not client.conn.transport.reading  # the gateway's bytes wait in the socket
    assert turns > 10  # the loop turned between the runs
    client.conn.disconnected.emit("gone")
    assert client.heard == [*messages, ("dropped", "gone")]


async def test_an_answer_read_while_nothing_else_waits_takes_no_pause(monkeypatch):
    """With nothing else waiting for the loop, the rest of an answer is read at its next turn:
    a pause would only leave the loop idle (asyncio's own loop waits a whole millisecond of its
    poll for any timer), reading paused, and stretch a list of a thousand working orders."""
    monkeypatch.setattr(wire_reader, "READ_SLICE", 0.0)  # a run, then the loop's turn
    monkeypatch.setattr(wire_reader, "READ_RUN_BYTES", 100)
    monkeypatch.setattr(wire_reader, "READ_PAUSE", 3600.0)  # a pause taken at all never ends
    if not hasattr(asyncio.get_running_loop(), "_ready"):
        pytest.skip("a loop that times a pause finely")
    client = Client()
    WireReader(ReaderCalls(BrokerSession(SimpleNamespace(client=client))))
    messages = [b"%d\0tick\0" % k for k in range(300)]
    client.conn.hasData.emit(framed(*messages))
    deadline = time.monotonic() + WAIT
    while len(client.heard) < len(messages) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)  # a timer: nothing of this test waits for a turn meanwhile
    assert client.heard == messages
    assert client.conn.transport.reading


async def test_a_large_answer_reads_whole_and_the_loop_turns_meanwhile(
    sim_gateway, data_dir, monkeypatch
):
    """A chain's thousands of contract details over the wire, read a slice at a time: a turn
    of the loop comes between runs of whole messages."""
    from velkor.sim.gateway import session

    monkeypatch.setattr(wire_reader, "READ_SLICE", 0.0)
    monkeypatch.setattr(wire_reader, "READ_RUN_BYTES", 4096)
    # Held to a small run a turn, in the gateway's own loop, the reader takes 0.1-0.4 s to
    # decode a socket-full at a load of 30, which the socket waits for: on a busier machine that
    # nears the gateway's bound on a client that takes nothing, which is not what is tested here.
    monkeypatch.setattr(session, "UNREAD_SECONDS", WAIT)
    host = await VUZADevovidEdi.gateway(*sim_gateway.address, clientId=7, dataDir=data_dir)
    turns = 0

    async def turning():
        nonlocal turns
        while True:
            await asyncio.sleep(0)
            turns += 1

    counting = asyncio.ensure_future(turning())
    try:
        await asyncio.sleep(0)
        details = await asyncio.wait_for(
            host.ib.reqContractDetailsAsync(Option("SPY", "", exchange="SMART")), WAIT
        )
        read = host._broker.client.connectionStats().numBytesRecv
    finally:
        counting.cancel()
        host.exiting = True
        host.ib.disconnect()
    expected = list(sim_gateway.model.contractDetailsOf(Option("SPY", "", exchange="SMART")))
    assert sorted(d.contract.conId for d in details) == sorted(d.contract.conId for d in expected)
    assert len(details) > 1000
    assert turns > read // (2 * 4096)  # (read as the library reads it: a turn every 128 KiB)


async def test_a_long_answer_is_handed_back_after_what_waited_for_the_loop_meanwhile():
    """Years of bars come in one message, decoded in one long callback: a task whose timer fell
    due meanwhile (a scheduled line, a quote's wait) runs before the asker's work on the answer,
    so the two are never one stall."""
    from velkor.cli.host.broker_port import BrokerPort

    loop = asyncio.get_running_loop()
    seen = []

    def request(*args, **kwargs):
        answered = loop.create_future()

        def decoded():
            # The waiting task sleeps as asyncio.sleep does (a timer that answers its future); its
            # timer is set here so that it falls due during the decoding however late a loaded
            # machine runs this callback.
            loop.call_later(0.001, woken.set_result, None)
            time.sleep(0.005)  # the decoding, while the waiting task's timer falls due
            seen.append("decoded")
            answered.set_result("bars")

        loop.call_later(0.05, decoded)
        return answered

    class Lane:
        async def ask(self, make):
            return await make()

    async def waiting():
        await woken
        seen.append("waited")

    client = SimpleNamespace(reqHistoricalDataAsync=request, reqFundamentalDataAsync=request)
    face = BrokerPort(BrokerSession(client), Lane())
    for name in ("reqHistoricalDataAsync", "reqFundamentalDataAsync"):
        seen.clear()
        woken = loop.create_future()
        waiter = asyncio.ensure_future(waiting())
        assert await getattr(face, name)("SPY") == "bars"
        seen.append("asker")
        await waiter
        assert seen == ["decoded", "waited", "asker"], name
