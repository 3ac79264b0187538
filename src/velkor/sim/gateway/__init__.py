"""The simulated gateway: the market model behind the broker API's wire protocol.

    gateway = SimGateway(seed=7, clock=SimClock(start, frozen=True))
    host, port = await gateway.start("127.0.0.1", 0)
    ib = ib_async.IB()
    await ib.connectAsync(host, port, clientId=1)

The real client library connects to it over a socket, so everything a command does runs through
that library as against a real gateway. `python -m velkor.sim.gateway` (`scripts/simgateway`)
runs one alone. Modules: `wire` (framing and field reading), `requests` (what a client sends),
`messages` (what the gateway sends), `ticks` (a ticker as tick messages), `session` (one client),
`server` (`SimGateway`: the model, its clients and the routing of its events).

Settings (module attributes, read at use): `wire.MAX_MESSAGE_BYTES` (1 MiB: a larger message
closes its connection), `session.GREETING_TIMEOUT` (10 s for a new connection's greeting),
`session.MAX_UNSENT_BYTES` (8 MiB queued for a client that does not read before it is dropped).
"""

from .server import SimGateway

__all__ = ["SimGateway"]
