"""
Hierarchical multi-process pipelines: layers of worker processes and network endpoints joined by framed OS pipes.
"""

from collections.abc import Coroutine
import dataclasses
import enum

import loguru._logger

from halvix import tellvane as tellvane
from halvix.perpetra import Perpetra as Perpetra
from halvix.sultreme import AsyncPIPE as AsyncPIPE


logger: loguru._logger.Logger = ...

isLinux: bool = True

fmt: str = ...

MAX_QUEUED_BYTES: int = 16777216

class NetworkMode(str, enum.Enum):
    Listen = 'Listen'

    Connect = 'Connect'

    Worker = 'Worker'

class Server(enum.Enum):
    WebSocket = 1

    Python = 2

    PythonWebSocket = 3

class Forward(enum.Enum):
    Hash = 1

    Broadcast = 2

@dataclasses.dataclass
class NetworkCxn:
    """
    One network endpoint of a network layer: where it listens or connects, and what its worker runs.
    """

    host: 'str | None' = ...
    port: 'int | None' = ...
    path: 'str | None' = ...
    proto: 'Server | None' = ...
    mode: 'NetworkMode | None' = ...
    auth: 'str | Callable | None' = ...
    pipes: 'list[AsyncPIPE] | None' = ...
    filter: 'Callable | None' = ...
    forwardFromClient: 'Callable | None' = ...
    forwardFromInternal: 'Callable | None' = ...
    startup: 'Callable | None' = ...
    cxn: 'Callable | None' = ...


@dataclasses.dataclass
class PythonCxn(NetworkCxn):
    """
    PythonCxn(host: 'str | None' = None, port: 'int | None' = None, path: 'str | None' = None, proto: 'Server' = <Server.Python: 2>, mode: 'NetworkMode | None' = None, auth: 'str | Callable | None' = None, pipes: 'list[AsyncPIPE] | None' = None, filter: 'Callable | None' = None, forwardFromClient: 'Callable | None' = None, forwardFromInternal: 'Callable | None' = None, startup: 'Callable | None' = None, cxn: 'Callable | None' = None)
    """

    proto: 'Server' = ...


@dataclasses.dataclass
class WebSocketCxn(NetworkCxn):
    """
    WebSocketCxn(host: 'str | None' = None, port: 'int | None' = None, path: 'str | None' = None, proto: 'Server' = <Server.WebSocket: 1>, mode: 'NetworkMode | None' = None, auth: 'str | Callable | None' = None, pipes: 'list[AsyncPIPE] | None' = None, filter: 'Callable | None' = None, forwardFromClient: 'Callable | None' = None, forwardFromInternal: 'Callable | None' = None, startup: 'Callable | None' = None, cxn: 'Callable | None' = None, uri: 'str | None' = None)
    """

    proto: 'Server' = ...
    uri: 'str | None' = ...


@dataclasses.dataclass
class Pipe:
    """A framed OS pipe between two stages, with the filter of its reader."""

    pipe: 'AsyncPIPE'
    filter: 'Callable | None' = ...

    def asyncSendWithFilter(self, what: object | None) -> Coroutine:
        """
        Send `what` as JSON when the filter lets it through, and wait until it is written.
        """

    def sendWithFilter(self, what: object | None) -> None:
        """Send `what` as JSON in a new task when the filter lets it through."""

    def asyncSendJSONStringAlways(self, what: object | None) -> Coroutine:
        """Send `what`, bytes already holding JSON, and wait until it is written."""

    def asyncSendAlways(self, what: object | None) -> Coroutine:
        """Send `what` as JSON, and wait until it is written."""

    def sendAlways(self, what: object | None) -> None:
        """Send `what` as JSON in a new task."""


@dataclasses.dataclass
class Runner:
    """A processing layer: `target` runs in `howMany` worker processes."""

    target: 'Callable | None' = ...
    howMany: 'int | None' = ...
    filter: 'Callable | None' = ...
    startup: 'Callable | None' = ...
    readPipes: 'list[int] | None' = ...
    pipesByWorker: 'list[list[AsyncPIPE]] | None' = ...
    pipesByTarget: 'list[list[AsyncPIPE]]' = ...

    def setupPipes(self, inboundCount: object | None = 0) -> None:
        """
        Create the pipes that feed this layer's workers from `inboundCount` workers before it.
        """

    def setup(self, inboundCount: object | None = 0) -> None:
        """Set the layer up once."""

    def __post_init__(self) -> None: ...


@dataclasses.dataclass
class Network:
    """A layer of network endpoints."""

    networks: 'Sequence[NetworkCxn] | None' = ...
    pipesByWorker: 'list[list[AsyncPIPE]] | None' = ...

    def newClientCB(self, reader: object | None, writer: object | None) -> None:
        """Per-client callback of the framed servers: does nothing."""

    def setupPipes(self, inboundCount: object | None = 0) -> None:
        """
        Create each endpoint's inbound pipes from `inboundCount` workers before it.
        """

    def setup(self, inboundCount: object | None = 0) -> None:
        """Create each endpoint and its pipes, once."""


@dataclasses.dataclass
class NetworkRunner(Network, Runner):
    """A layer of network endpoints, one worker process each."""

    def __post_init__(self) -> None: ...


@dataclasses.dataclass
class Process:
    """
    One worker process of a pipeline: its pipes, its endpoint and its functions.
    """

    id: 'int' = ...
    mode: 'NetworkMode | None' = ...
    server: 'Network | None' = ...
    forwardFromInternal: 'Callable | None' = ...
    forwardFromClient: 'Callable | None' = ...
    inbound: 'Iterable[AsyncPIPE] | None' = ...
    outbound: 'Iterable[AsyncPIPE] | None' = ...
    beforeConnect: 'Callable | None' = ...
    afterConnect: 'Callable | None' = ...
    startup: 'Callable | None' = ...
    state: 'dict[Any, Any]' = ...


def brellineProcess(p: object | None) -> None:
    """
    Entry point of a worker process: run the stage of the Process record `p` on a loop of its own.
    """

@dataclasses.dataclass
class Brelline:
    """
    A whole pipeline: its layers, laid out at construction, and one Process record per worker.
    """

    name: 'str'
    topology: 'Sequence[Network | Runner]'
    processMap: 'list' = ...

    def setupTopology(self) -> None:
        """
        Set every layer up and append one Process record per worker to processMap.
        """

    def __post_init__(self) -> None: ...

    def start(self) -> None:
        """
        Start one process per record, then supervise them; ends the program with its exit code.
        """
