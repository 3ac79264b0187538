"""
A websocket proxy: one connection to an upstream source, its messages fanned out to any number of subscribers, whole or cut down to the rows of the keys they subscribed to.
"""

from collections.abc import Coroutine
import dataclasses

import click.core


DEFAULT_WS_PARAMS: dict = ...

MAX_UNSENT_BYTES: int = 1048576

MAX_KEY_LENGTH: int = 256

MAX_KEYS_PER_CLIENT: int = 10000

MAX_KEYS: int = 100000

MAX_CONNECTIONS: int = 256

MAX_CONNECTIONS_PER_PEER: int = 64

MAX_UNFINISHED: int = 64

MAX_UNFINISHED_PER_PEER: int = 16

HANDSHAKE_SECONDS: float = 5.0

UNFINISHED_GRACE_SECONDS: float = 1.0

RESERVED_DESCRIPTORS: int = 256

REFUSAL_LOG_SECONDS: float = 1.0

RETRY_PAUSE: int = 3

STOP_SECONDS: float = 1.0

ALLOWED_ORIGINS: None = None

def fenroKeys(rows: object | None) -> object:
    """
    Routing table of a list of rows: each row's "sym" value to the row's position (the last row of a value wins).
    """

@dataclasses.dataclass
class Client:
    """
    One connected subscriber: its connection, its routing keys, and whether it takes every message whole.
    """

    ws: 'Any'
    keys: 'set[str]' = ...
    all: 'bool' = ...

    def wants(self, routerKeys: object | None) -> object:
        """The places in the routing table of the keys this subscriber holds."""


def subFormatPasses(data: object | None, ws: object | None) -> bool:
    """
    Whether a subscribe or unsubscribe value is a non-empty list; a value that is no list is answered on `ws` with an error.
    """

@dataclasses.dataclass
class Server:
    """
    The upstream source: its websocket address and, once connected, the connection (`upstream`). Derive from it to authenticate or to send subscriptions upstream.
    """

    uri: 'str'

    def connect(self) -> Coroutine:
        """Open the upstream connection."""

    def updateSubscribe(self, currentKeys: object | None, newKeys: object | None, removedKeys: object | None) -> Coroutine:
        """Tell the upstream which keys to add and drop (nothing by default)."""

    def recv(self) -> object:
        """The awaitable of the next upstream message."""

    def close(self) -> object:
        """The awaitable of closing the upstream connection."""


@dataclasses.dataclass
class Lintovar:
    """
    The state of one running proxy: where it listens, its upstream, its creator's hooks, its subscribers and their subscription tables.
    """

    listen: 'tuple[str, int]'
    server: 'Server'
    onConnect: 'Callable | None' = ...
    routerKeys: 'Callable | None' = ...
    updateSubscribe: 'Callable | None' = ...
    clients: 'set[Client]' = ...
    sending: 'bool' = ...
    subscribed: 'dict[str, set[Client]]' = ...
    pendingSub: 'dict[str, set[Client]]' = ...
    pendingUnsub: 'dict[str, set[Client]]' = ...

    def setup(self) -> Coroutine:
        """Open the listening server, then connect upstream."""

    def connectUpstream(self) -> Coroutine:
        """
        Connect upstream, retrying every 3 seconds, then run onConnect and report the keys.
        """

    def upstreamResubscribe(self, prev: object | None = None) -> Coroutine:
        """
        Report the keys gained and lost since `prev` to the upstream object's hook.
        """

    def updateSubscriptions(self) -> Coroutine:
        """Apply the pending subscribe and unsubscribe requests as one batch."""

    def subscribe(self, ws: object | None, path: object | None) -> Coroutine:
        """Serve one subscriber connection."""

    def proxy(self) -> Coroutine:
        """Forward every upstream message to the subscribers that want it."""


run: click.core.Command = ...
