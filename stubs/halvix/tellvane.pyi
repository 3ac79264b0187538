"""
Length-framed, mutually authenticated connections over TCP and Unix-domain sockets, their servers and clients, file transfers, and websocket servers and clients.

One key, one program: the accepting side answers the peer's challenge before it sends its own, and refuses its own challenges coming back only within the processes forked from the one that imported this module (they share a register in memory). Two programs started apart share none, so a peer without the key could relay one's challenge to the other and pass as each to the other: give each program its own authKey.
"""

from collections.abc import AsyncGenerator, Coroutine
import dataclasses

import loguru._logger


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

WEBSOCKET_MAX_UNFINISHED: int = 64

WEBSOCKET_MAX_UNFINISHED_PER_PEER: int = 16

WEBSOCKET_HANDSHAKE_SECONDS: float = 5.0

WEBSOCKET_UNFINISHED_GRACE_SECONDS: float = 1.0

WEBSOCKET_RESERVED_DESCRIPTORS: int = 256

WEBSOCKET_REFUSAL_LOG_SECONDS: float = 1.0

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

    def challengeSend(self) -> Coroutine:
        """The side that connects sends its challenge to the server."""

    def challengeReply(self) -> Coroutine:
        """The server replies to the client's challenge."""

    def isWriteLocked(self) -> bool:
        """Whether the write lock is held."""

    def getHeaderSize(self) -> Coroutine:
        """Read the next length header."""

    def writeEncodedBytes(self, b: object | None) -> Coroutine:
        """
        Write bytes that already carry their length headers (one encoding broadcast to many peers).
        """

    def tryWriteBytes(self, b: object | None) -> object:
        """
        Write `b` as a frame only when no write is in progress (heartbeats, pings).
        """

    def writeBytes(self, b: object | None) -> Coroutine:
        """Write raw bytes as one frame."""

    def readBytes(self) -> Coroutine:
        """Read one whole frame's payload (None at end of stream)."""

    def readBytesStreaming(self) -> AsyncGenerator:
        """Yield one frame's payload in pieces of at most 1 MiB."""

    def readIntoFile(self, targetPath: object | None) -> Coroutine:
        """Receive the next frame into a file."""

    def readIntoFileSendfile(self, targetPath: object | None) -> Coroutine:
        """
        Receive the next frame into a file, the kernel moving the bytes from the socket.
        """

    def writeFromSendfile(self, filefd: object | None, totalSize: object | None = 0) -> Coroutine:
        """Send a whole open file with the kernel's copy."""

    def writeFromSendfileRange(self, filefd: object | None, start: object | None, end: object | None) -> Coroutine:
        """Send a byte range of an open file."""

    def writeFromFile(self, filepath: object | None, prefix: object | None = ...) -> Coroutine:
        """Send a file, after optional prefix bytes, as one frame."""

    def preparePickleWithHeader(self, obj: object | None) -> object:
        """Encode an object with its length header, for broadcasting."""

    def writeObj(self, obj: object | None) -> Coroutine:
        """Encode and send one object as a frame."""

    def readObj(self) -> Coroutine:
        """Read and decode one frame."""


@dataclasses.dataclass
class Server:
    """
    Server(cb: 'Callable | None' = None, headerBytes: 'int' = 4, authKey: 'bytes' = b'')
    """

    cb: 'Callable | None' = ...
    headerBytes: 'int' = ...
    authKey: 'bytes' = ...

    def __post_init__(self) -> None: ...

    def listen(self) -> Coroutine:
        """Start the server held in `server`."""

    def shutdown(self) -> None: ...

    def newClientCB(self, reader: object, writer: object) -> Coroutine:
        """
        Receive each new client, wait for its challenge, then run the handler `cb` with the connection.
        """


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

    def newServerCB(self, reader: object, writer: object) -> Coroutine:
        """
        Runs on connecting: send the client's challenge, then answer the server's.
        """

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

    def connect(self) -> Coroutine:
        """Connect to the server."""


@dataclasses.dataclass
class ClientUnix(Client):
    """
    ClientUnix(cxn: 'PickleCxn | None' = None, headerBytes: 'int' = 4, authKey: 'bytes | None' = None, path: 'str | None' = None)
    """

    path: 'str | None' = ...

    def connect(self) -> Coroutine:
        """Connect to the server."""


@dataclasses.dataclass
class ClientWebSocket(Client):
    """
    ClientWebSocket(cxn: 'PickleCxn | None' = None, headerBytes: 'int' = 4, authKey: 'bytes | None' = None, uri: 'str | None' = None)
    """

    uri: 'str | None' = ...

    def __post_init__(self) -> None: ...

    def becomeWebSocketClient(self, state: object | None, worker: object | None) -> Coroutine:
        """Connect to server."""
