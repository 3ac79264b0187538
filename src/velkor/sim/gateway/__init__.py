"""The simulated gateway: the market model behind the broker API's wire protocol.

    gateway = SimGateway(seed=7, clock=SimClock(start, frozen=True))
    host, port = await gateway.start("127.0.0.1", 0)
    ib = ib_async.IB()
    await ib.connectAsync(host, port, clientId=1)

The real client library connects to it over a socket, so everything a command does runs through
that library as against a real gateway. `python -m velkor.sim.gateway` (`scripts/simgateway`)
runs one alone. Modules: `wire` (framing and field reading), `requests` (what a client sends),
`checks` (contract resolution and the orders a gateway refuses), `messages` (what the gateway
sends), `ticks` (a ticker as tick messages), `session` (one client: its request table, over
`connection`, the greeting, framing, slices and back-pressure, and the answers by kind,
`contracts`, `market_data`, `history`, `account` and `orders`), `lanes` (a client's order
path beside its data paths), `pacing` (of histories),
`offloop` (the worker for long answers), `server` (`SimGateway`: the model, its clients and the
routing of its events).

Settings (module attributes, read at use): `wire.MAX_MESSAGE_BYTES` (1 MiB: a larger message
closes its connection), `session.GREETING_TIMEOUT` (10 s for a new connection's whole greeting),
`session.START_TIMEOUT` (10 s from the greeting to the start of the API),
`session.MAX_UNSENT_BYTES` and `session.UNREAD_SECONDS` (a client that still leaves 8 MiB unread 5 s after passing it is dropped),
`session.SEND_BUFFER_BYTES` (64 KiB the system holds for a connection's socket; None: its own),
`session.MAX_MARKET_DATA_LINES` (100 quote lines across the clients, past which error 101),
`session.MAX_DEPTH_SUBSCRIPTIONS` (10 depth subscriptions a client, past which error 309),
`server.MAX_CONNECTIONS` (64 at once, kept `server.RESERVED_DESCRIPTORS`, 32, below the
descriptor limit) and `server.MAX_CONNECTIONS_PER_PEER` (16 of one peer address; at either bound a
connection that has not started its API session gives way, the oldest first, else a started
client without an order working that left more than `server.SILENT_UNREAD_BYTES`, 1 MiB, unread
at the last look, the one that has left its bytes longest first, else a started client silent for
`server.SILENT_SECONDS` that holds no subscription and never traded),
`server.UNREAD_CHECK_SECONDS` (1 s between two looks at what each started client left unread: one
that has taken none of what waits for it for `server.SILENT_SECONDS`, 20 s, is disconnected
whatever it has working, its orders working on; one that took some since the last look reads at
its own pace, however much waits),
`session.SLICE_SECONDS` (10 ms of a large answer's or a market step's work a turn of the loop,
the answers of every client and the step in turn; `SimGateway.tick` is the step in slices), `server.LOG_INTERVAL` (10 s between two reports of refused connections or
failed market steps), `pacing.HISTORY_REQUESTS` and `pacing.HISTORY_WINDOW` (600 histories per
600 s per client, past which error 162), `offloop.SWITCH_INTERVAL` (1 ms, in the gateway's own
process), `lanes.MAX_WAITING` (4,096 requests read and waiting in one of a client's lanes, past
which its connection is not read until the lane has answered some), `lanes.MAX_BESIDE` (16
contract look-ups of one client answered beside each other and the rest of their lane).
"""

from .server import SimGateway

__all__ = ["SimGateway"]
