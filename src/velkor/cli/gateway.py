"""The host's web gateway: a websocket endpoint at /ws whose clients receive the terminal's live
state as JSON messages.

    endpoint = GatewayEndpoint(host)
    await endpoint.start("127.0.0.1", 8765)     # the terminal: --gateway-port 8765
    ...
    await endpoint.stop()

Each connection enters the endpoint's `WsManager` through `connect`, gets its snapshot from the
streamer (`endpoint.streamer`), and leaves through `disconnect` once it has
closed. Whatever a client sends is read and discarded.

The gateway pushes the account's id, values, P&L and positions to whoever connects, so it binds
to loopback unless told otherwise, refuses browser pages from origins it does not allow
(`VELKOR_GATEWAY_ORIGINS`, comma-separated; by default its own loopback origins; a client that
sends no Origin, which no browser page can do, passes; a request with two is a bad request),
and takes incoming messages of at most 64 KiB (a larger one closes that connection with code
1009). A client leaves the set as soon as its connection stops carrying data, and stopping
cuts off, after `STOP_SECONDS`, a client that does not answer the close.

The endpoint shares the terminal's one event loop, so no client may hold it: a client's reader
gives the loop a turn after each frame it reads (a buffer full of small frames would otherwise
be read in one go), and a client's pings and pongs pass at `CONTROL_FRAMES_PER_SECOND` at most,
those past it waiting their turn (answered late, read late), so a ping flood costs the loop a
bounded share and a typed line is not held behind it.

No web client may take what the terminal needs, and none before its handshake what a served
client needs (`halvix.door`): the endpoint serves at most MAX_CONNECTIONS connections at once,
MAX_CONNECTIONS_PER_PEER of them from one peer address; a connection has HANDSHAKE_SECONDS to send
its request, and of those that have not, at most MAX_UNFINISHED are kept (MAX_UNFINISHED_PER_PEER
of one address), the oldest giving way to a newcomer once it has stood there for
UNFINISHED_GRACE_SECONDS; none is kept that would leave fewer than
RESERVED_DESCRIPTORS of the process's descriptors free (for the broker connection, orders, saves
and files). Whoever is turned away gets an HTTP 503 that says why, and the refusals are counted
in the log at most once per REFUSAL_LOG_SECONDS.
"""

from __future__ import annotations

import asyncio
import http
import ipaddress
import os

from loguru import logger
from websockets.exceptions import ConnectionClosed
from websockets.frames import CloseCode, Opcode
from websockets.legacy.server import WebSocketServer, WebSocketServerProtocol, serve
from websockets.protocol import State

from halvix.door import Door
from velkor.gateway.streamer import DataStreamer
from velkor.helpers import amountSetting, boundSetting, secondsSetting
from velkor.gateway.ws import WsManager

PATH = "/ws"
MAX_MESSAGE = 64 * 1024
ORIGINS_SETTING = "VELKOR_GATEWAY_ORIGINS"
STOP_SECONDS = 1.0  # how long stopping waits for the clients to answer the close (read at use)
# Pings and pongs a client may send per second (read at use; None: no bound); a second's worth
# may come at once.
CONTROL_FRAMES_PER_SECOND = 20.0
CONTROL_OPCODES = (Opcode.PING, Opcode.PONG)
# The door (`halvix.door`), each bound read at use: connections served at once (their request
# let in), and of them from one peer address; connections before their handshake, and of them
# from one peer address (past either the oldest gives way), and the seconds each has to finish
# it; the descriptors kept free below the process's limit; the least time between two log lines
# that count refused connections.
MAX_CONNECTIONS = 256
MAX_CONNECTIONS_PER_PEER = 64
MAX_UNFINISHED = 64
MAX_UNFINISHED_PER_PEER = 16
HANDSHAKE_SECONDS = 5.0
UNFINISHED_GRACE_SECONDS = 1.0  # before it, a connection never gives way to a newcomer
RESERVED_DESCRIPTORS = 256
REFUSAL_LOG_SECONDS = 1.0


class GatewayProtocol(WebSocketServerProtocol):
    """The endpoint's connection: its reader takes turns with the rest of the loop, and its
    pings and pongs are rate-limited (each ping is still answered, when its turn comes)."""

    _allowance = None  # control frames this client may still send now
    _counted_at = 0.0  # the loop time of the last refill

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in CONTROL_OPCODES:
            await self._control_turn()
        else:
            await asyncio.sleep(0)
        return frame

    async def _control_turn(self) -> None:
        """Waits until this client may have one more control frame handled."""
        rate = amountSetting(__name__, "CONTROL_FRAMES_PER_SECOND", none=True)
        if rate is None:  # no bound: the turn alone
            await asyncio.sleep(0)
            return
        rate = max(rate, 1e-3)
        now = self.loop.time()
        held = rate if self._allowance is None else self._allowance
        held = min(rate, held + (now - self._counted_at) * rate)
        self._counted_at = now
        if held >= 1:
            self._allowance = held - 1
            await asyncio.sleep(0)
            return
        # Its turn comes when a whole frame's allowance has built up; spent on arrival.
        self._allowance = held - 1
        await asyncio.sleep((1 - held) / rate)


class GatewayClient:
    """One endpoint connection as the client set sees it. The set writes broadcast frames
    straight to `frame_transport` (None once the connection is no longer open)."""

    __slots__ = ("protocol",)

    def __init__(self, protocol: WebSocketServerProtocol):
        self.protocol = protocol

    async def accept(self) -> None:
        """The opening handshake is complete when the server hands the connection over."""

    async def send_text(self, text: str) -> None:
        await self.protocol.send(text)

    async def close(self) -> None:
        """Closes without waiting for the peer: a client whose send failed may not be reading."""
        self.protocol.fail_connection(CloseCode.TRY_AGAIN_LATER, "send failed")

    @property
    def frame_transport(self):
        protocol = self.protocol
        return protocol.transport if protocol.state is State.OPEN else None


def allowedOrigins(address: str, port: int) -> set[str]:
    """The setting's origins, else the endpoint's own loopback origins (and its bound host's)."""
    configured = os.environ.get(ORIGINS_SETTING, "")
    if configured.strip():
        return {o.strip().rstrip("/") for o in configured.split(",") if o.strip()}
    hosts = {"127.0.0.1", "localhost", "[::1]"}
    if address and address not in ("0.0.0.0", "::"):
        try:
            hosts.add(f"[{address}]" if ipaddress.ip_address(address).version == 6 else address)
        except ValueError:
            hosts.add(address)
    return {f"{scheme}://{h}:{port}" for scheme in ("http", "https") for h in hosts}


class GatewayEndpoint:
    def __init__(self, host, manager: WsManager | None = None, streamer=None):
        self.host = host
        self.manager = manager if manager is not None else WsManager()
        self.streamer = streamer if streamer is not None else DataStreamer(self.manager)
        self.server: WebSocketServer | None = None
        self.origins: set[str] = set()
        self.address: tuple[str, int] | None = None
        self._leaving: set[asyncio.Task] = set()
        self.door = Door(__name__, what="gateway")

    async def start(self, address: str = "127.0.0.1", port: int = 0) -> tuple[str, int]:
        """Listens on `address`:`port` (0: any free port); answers the bound address."""
        largest = boundSetting(__name__, "MAX_MESSAGE", least=1, none=True)
        self.door.check()  # its bounds refused by name now, not as the first client comes
        self.server = await serve(
            self._serve,
            address,
            port,
            compression=None,
            max_size=largest,
            process_request=self._screen,
            create_protocol=self.door.protocol(GatewayProtocol),
        )
        bound = self.server.sockets[0].getsockname()
        self.address = (bound[0], bound[1])
        self.origins = allowedOrigins(address, bound[1])
        return self.address

    async def stop(self) -> None:
        """Closes every client (going away) and stops listening; a client that has not answered
        within STOP_SECONDS is cut off, so that quitting never waits on a peer."""
        wait = secondsSetting(__name__, "STOP_SECONDS")
        server, self.server = self.server, None
        if server is None:
            return
        self.door.close()
        server.close()
        try:
            async with asyncio.timeout(wait):
                await server.wait_closed()
                return
        except TimeoutError:
            pass
        for protocol in list(server.websockets):
            protocol.transport.abort()
        try:
            async with asyncio.timeout(wait):
                await server.wait_closed()
        except TimeoutError:
            logger.warning("gateway: some client handlers had not ended when it stopped")

    async def _screen(self, path, headers):
        """Refuses other paths and browser pages of origins not allowed, before the handshake."""
        if path.split("?", 1)[0] != PATH:
            return http.HTTPStatus.NOT_FOUND, [], b"Not found\n"
        given = headers.get_all("Origin")
        if len(given) > 1:
            return http.HTTPStatus.BAD_REQUEST, [], b"One Origin only\n"
        if given and given[0].rstrip("/") not in self.origins:
            logger.warning("gateway refused a connection from origin {}", given[0])
            return http.HTTPStatus.FORBIDDEN, [], b"Origin not allowed\n"
        return None

    async def sendSnapshot(self, client: GatewayClient) -> None:
        """The new client's view of the current state: the streamer's snapshot."""
        await self.streamer.send_snapshot(client, self.host)

    async def _serve(self, protocol: WebSocketServerProtocol) -> None:
        client = GatewayClient(protocol)
        await self.manager.connect(client)
        # The client leaves the set as soon as its connection stops carrying data (closed,
        # failed, or closed by the server for an oversized message), not when the closing
        # handshake ends, which a peer that does not answer holds up for the close timeout.
        protocol.transfer_data_task.add_done_callback(lambda _: self._leave(client))
        try:
            await self.sendSnapshot(client)
            async for _ in protocol:
                pass  # what a client sends is read and dropped
        except ConnectionClosed:
            pass
        except Exception:
            logger.exception("gateway client failed")
        finally:
            await self.manager.disconnect(client)

    def _leave(self, client: GatewayClient) -> None:
        leaving = asyncio.ensure_future(self.manager.disconnect(client))
        self._leaving.add(leaving)
        leaving.add_done_callback(self._leaving.discard)
