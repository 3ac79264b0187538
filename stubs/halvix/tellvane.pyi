"""
Length-framed, mutually authenticated connections over TCP and Unix-domain sockets, their servers and clients, file transfers, and websocket servers and clients.

One key, one program: the accepting side answers the peer's challenge before it sends its own, and refuses its own challenges coming back only within the processes forked from the one that imported this module (they share a register in memory). Two programs started apart share none, so a peer without the key could relay one's challenge to the other and pass as each to the other: give each program its own authKey.
"""

from collections.abc import AsyncGenerator
import dataclasses

import loguru._logger
import velkor


isLinux: bool = True

VM_HAS_SENDFILE: bool = True

CHALLENGE: bytes = ...

WELCOME: bytes = ...

FAILURE: bytes = ...

HASH_ALGO: str = 'blake2b'

DIGEST_LEN: int = 64

RANDBYTES_LEN: int = 128

CHALLENGE_SEND_LEN: int = 139

CHALLENGE_REPLY_LEN: int = 64

HANDSHAKE_TIMEOUT: int = 5

MAX_HANDSHAKES: int = 64

HANDSHAKE_STEP_SECONDS: float = 0.2

MAX_WAITING_HANDSHAKES: int = 1024

MAX_HANDSHAKES_PER_PEER: int = 8

HANDSHAKE_IDLE_SECONDS: int = 1

HANDSHAKE_LOG_LINES: int = 10

HANDSHAKE_LOG_SECONDS: int = 60

MAX_FRAME_BYTES: None = None

WEBSOCKET_MAX_SIZE: int = 1048576

WEBSOCKET_MAX_QUEUE: int = 8

WEBSOCKET_READ_LIMIT: int = 65536

WEBSOCKET_MAX_CONNECTIONS: int = 64

WEBSOCKET_MAX_QUEUED_BYTES: int = 268435456

WEBSOCKET_IDLE_SECONDS: int = 60

WEBSOCKET_ALLOWED_ORIGINS: None = None

class ConnectionClosedOK(Exception):
    """
    An async reader reached the end of the socket stream while waiting for the next frame.
    """

logger: loguru._logger.Logger = ...

@dataclasses.dataclass
class PickleCxn:
    """
    Frame encoding over several transports, for setting up and communicating across a connection on which both sides have authenticated.
    """

    reader: 'asyncio.StreamReader'
    writer: 'asyncio.StreamWriter'
    authKey: 'bytes'
    writerfd: 'int | None' = ...
    loads: 'Callable[..., Any]' = ...
    dumps: 'Callable[..., bytes]' = ...
    writeLock: 'asyncio.Lock' = ...
    headerBytes: 'int' = ...
    timeoutHeader: 'float | int | None' = ...
    timeoutBody: 'float | int | None' = ...

    def __post_init__(self) -> None: ...

    challengeSend: velkor.coroutine_function = ...

    challengeReply: velkor.coroutine_function = ...

    def isWriteLocked(self) -> bool:
        """Whether the write lock is held."""

    getHeaderSize: velkor.coroutine_function = ...

    writeEncodedBytes: velkor.coroutine_function = ...

    def tryWriteBytes(self, b: object | None) -> object:
        """
        Write `b` as a frame only when no write is in progress (heartbeats, pings).
        """

    writeBytes: velkor.coroutine_function = ...

    readBytes: velkor.coroutine_function = ...

    def readBytesStreaming(self) -> AsyncGenerator:
        """Yield one frame's payload in pieces of at most 1 MiB."""

    readIntoFile: velkor.coroutine_function = ...

    readIntoFileSendfile: velkor.coroutine_function = ...

    writeFromSendfile: velkor.coroutine_function = ...

    writeFromSendfileRange: velkor.coroutine_function = ...

    writeFromFile: velkor.coroutine_function = ...

    def preparePickleWithHeader(self, obj: object | None) -> object:
        """Encode an object with its length header, for broadcasting."""

    writeObj: velkor.coroutine_function = ...

    readObj: velkor.coroutine_function = ...


@dataclasses.dataclass
class Server:
    """
    Server(cb: 'Callable | None' = None, headerBytes: 'int' = 4, authKey: 'bytes' = b'')
    """

    cb: 'Callable | None' = ...
    headerBytes: 'int' = ...
    authKey: 'bytes' = ...

    def __post_init__(self) -> None: ...

    listen: velkor.coroutine_function = ...

    def shutdown(self) -> None: ...

    newClientCB: velkor.coroutine_function = ...


@dataclasses.dataclass
class ServerTCP(Server):
    """
    ServerTCP(cb: 'Callable | None' = None, headerBytes: 'int' = 4, authKey: 'bytes' = b'', host: 'str | None' = None, port: 'int | None' = None)
    """

    host: 'str | None' = ...
    port: 'int | None' = ...

    def __post_init__(self) -> None: ...


def defaultWebSocketEchoCallback(state: object | None, msg: object | None, websocket: object | None) -> None:
    """
    Answer a text message with "Default reply: " and its first 64 characters.
    """

@dataclasses.dataclass
class ServerWebSocket(Server):
    """
    ServerWebSocket(cb: 'Callable | None' = None, headerBytes: 'int' = 4, authKey: 'bytes' = b'', host: 'str | None' = None, port: 'int | None' = None, server: 'Any' = None)
    """

    host: 'str | None' = ...
    port: 'int | None' = ...
    server: 'Any' = ...

    def __post_init__(self) -> None: ...

    def becomeWebSocket(self, state: object | None = None, forward: object | None = ...) -> object:
        """Set up the websocket server with a message handler."""


@dataclasses.dataclass
class ServerUnix(Server):
    """
    ServerUnix(cb: 'Callable | None' = None, headerBytes: 'int' = 4, authKey: 'bytes' = b'', path: 'str | None' = None, server: 'Any' = None)
    """

    path: 'str | None' = ...
    server: 'Any' = ...

    def __post_init__(self) -> None: ...


@dataclasses.dataclass
class Client:
    """
    A client holds in `cxn` the connection that its owner reads from and writes to.
    """

    cxn: 'PickleCxn | None' = ...
    headerBytes: 'int' = ...
    authKey: 'bytes | None' = ...

    def closed(self) -> bool:
        """Whether the connection's input has ended."""

    newServerCB: velkor.coroutine_function = ...

    def writeObj(self, *args) -> object:
        """Hand the arguments on to the connection's writeObj."""

    def tryWriteBytes(self, b: object | None) -> object: ...

    def writeBytes(self, b: object | None) -> object: ...

    def writeFromFile(self, *args, **kwargs) -> object:
        """Hand the arguments on to the connection's writeFromFile."""

    def readBytesStreaming(self) -> object: ...

    def readIntoFile(self, targetPath: object | None) -> object: ...


@dataclasses.dataclass
class ClientTCP(Client):
    """
    ClientTCP(cxn: 'PickleCxn | None' = None, headerBytes: 'int' = 4, authKey: 'bytes | None' = None, host: 'str | None' = None, port: 'int | None' = None)
    """

    host: 'str | None' = ...
    port: 'int | None' = ...

    connect: velkor.coroutine_function = ...


@dataclasses.dataclass
class ClientUnix(Client):
    """
    ClientUnix(cxn: 'PickleCxn | None' = None, headerBytes: 'int' = 4, authKey: 'bytes | None' = None, path: 'str | None' = None)
    """

    path: 'str | None' = ...

    connect: velkor.coroutine_function = ...


@dataclasses.dataclass
class ClientWebSocket(Client):
    """
    ClientWebSocket(cxn: 'PickleCxn | None' = None, headerBytes: 'int' = 4, authKey: 'bytes | None' = None, uri: 'str | None' = None)
    """

    uri: 'str | None' = ...

    def __post_init__(self) -> None: ...

    becomeWebSocketClient: velkor.coroutine_function = ...
