"""A connection whose stream breaks in the middle of a message: what the gateway read whole before
it is still answered (an order in the order lane is placed, as a broker places an order it has
read), and the terminal's host, connected through a relay that cuts the stream, says the loss,
connects again and shows the order as the gateway holds it."""

import asyncio
import io
import struct

import pytest
from loguru import logger

from support.bounds import until
from support.simgateway import WAIT
from velkor.cli import VUZADevovidEdi, reconnection
from velkor.cli import __main__ as terminal_module
from velkor.sim.gateway import session


class CuttingRelay:
    """A relay to the gateway; on its first connection, the client's first message after an
    order goes through cut in half, and both sides are closed: the gateway reads a broken frame.
    Later connections are relayed whole."""

    def __init__(self, target):
        self.target = target
        self.cut = asyncio.Event()
        self.connections = 0

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[:2]

    async def _serve(self, reader, writer):
        self.connections += 1
        first = self.connections == 1
        up_reader, up_writer = await asyncio.open_connection(*self.target)
        down = asyncio.ensure_future(self._pipe(up_reader, writer))
        try:
            if first:
                await self._cutting(reader, up_writer)
                writer.transport.abort()
            else:
                await self._pipe(reader, up_writer)
        finally:
            up_writer.close()
            down.cancel()

    async def _cutting(self, reader, up):
        up.write(await reader.readexactly(4))  # the greeting
        ordered = False
        while True:
            prefix = await reader.readexactly(4)
            payload = await reader.readexactly(struct.unpack(">I", prefix)[0])
            if ordered:
                up.write(prefix + payload[: len(payload) // 2])
                await up.drain()
                up.transport.abort()  # the frame ends half way: the gateway's read fails
                self.cut.set()
                return
            up.write(prefix + payload)
            ordered = payload.split(b"\0", 1)[0] == b"3"

    @staticmethod
    async def _pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
        except ConnectionError:
            pass
        finally:
            writer.close()

    def close(self):
        self.server.close()


@pytest.fixture
def order_held_past_the_break(monkeypatch):
    """The gateway places an order only once its reading of that connection has failed (the
    order read whole, still in its lane when the next message breaks)."""
    failed = asyncio.Event()
    read, place = session.Session._read, session.HANDLERS[3]

    async def reading(self):
        try:
            return await read(self)
        except (asyncio.IncompleteReadError, ConnectionError):
            failed.set()
            raise

    async def placeAfter(self, f):
        await asyncio.wait_for(failed.wait(), WAIT)
        await place(self, f)

    monkeypatch.setattr(session.Session, "_read", reading)
    monkeypatch.setitem(session.HANDLERS, 3, placeAfter)
    return failed


async def test_an_order_read_before_a_broken_frame_is_placed_and_shown_after_the_reconnect(
    sim_gateway, data_dir, order_held_past_the_break, monkeypatch
):
    monkeypatch.setattr(reconnection, "RECONNECT_DELAY", 0.2)
    relay = CuttingRelay(sim_gateway.address)
    address = await relay.start()
    said = []
    sink = logger.add(lambda m: said.append(m.record["message"]), level="INFO")
    host = await asyncio.wait_for(
        VUZADevovidEdi.gateway(*address, clientId=3, dataDir=data_dir), WAIT
    )
    terminal = terminal_module.Terminal(host, out=io.StringIO())
    terminal_module.keepConnected(host, terminal)
    try:
        assert host._broker.client.MaxRequests > 0  # the library's pacing on
        line = asyncio.ensure_future(host.runop("buy", "AAPL 1 LMT 100"))
        placed = asyncio.get_running_loop().create_future()
        host._broker.newOrderEvent += lambda trade: placed.done() or placed.set_result(trade)
        trade = await asyncio.wait_for(placed, WAIT)
        host.gatewayClock.ask()  # the next message, which the relay cuts
        await asyncio.wait_for(relay.cut.wait(), WAIT)
        await asyncio.wait_for(line, WAIT)

        # the gateway placed the order it had read whole
        held = sim_gateway.model.orderOf(3, trade.order.orderId)
        assert held is not None and held.order.lmtPrice == 100.0

        # the host said the loss, connected again and holds the order as the gateway does
        orderId = trade.order.orderId
        await until(lambda: host.connected and relay.connections >= 2)
        await until(lambda: any(t.order.orderId == orderId for t in host._broker.openTrades()))
        assert any(m.startswith("Disconnected from the broker gateway") for m in said)
        (again,) = [t for t in host._broker.openTrades() if t.order.orderId == orderId]
        assert again.orderStatus.status == held.orderStatus.status
        assert again.order.lmtPrice == 100.0
    finally:
        logger.remove(sink)
        host.exiting = True
        host.ib.disconnect()
        relay.close()
