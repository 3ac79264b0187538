"""
Framed, non-blocking OS pipes served by the event loop of the process that uses them (AsyncPIPE).
"""

from collections.abc import Coroutine
import dataclasses


@dataclasses.dataclass
class AsyncPIPE:
    """
    One OS pipe whose non-blocking ends are served by the event loop of the process using it.
    """

    readFromFd: 'int | None' = ...
    headerBytes: 'int' = ...
    read_fd: 'int | None' = ...
    write_fd: 'int | None' = ...

    @staticmethod
    def create_pipe() -> tuple:
        """Make a pipe pair with non-blocking ends: (read end, write end)."""

    def __post_init__(self) -> None: ...

    def setup(self, log: object | None = True) -> None:
        """
        Bind the pipe to this process's event loop and, on Linux, enlarge its buffer towards the system maximum.
        """

    def on_read(self) -> None:
        """Reader readiness: serve the oldest queued read."""

    def on_write(self) -> None:
        """Writer readiness: write the oldest queued bytes."""

    def __del__(self) -> None: ...

    def close(self) -> None:
        """
        Unregister from the loop and close both ends; a second call does nothing.
        """

    def closeEnd(self, which: object | None) -> None:
        """
        Close the "read" or "write" end, one this process will not use (before setup).
        """

    def queued(self) -> int:
        """Bytes queued for writing and not yet written."""

    def held(self) -> int:
        """
        Memory the queued writes hold, in bytes: their unwritten bytes and what each costs besides.
        """

    def waitHeld(self, most: int) -> Coroutine:
        """Wait until the queued writes hold at most `most` bytes of memory."""

    def write(self, data: object | None) -> object:
        """
        Queue `data` (bytes) for writing; the future answers True once it is all written.
        """

    def writeWithHeader(self, data: object | None) -> Coroutine:
        """Write `data` (bytes) as one frame: its length header, then the bytes."""

    def readWithHeader(self) -> Coroutine:
        """Read one frame and answer its payload."""

    def read(self, size: object | None) -> object:
        """
        Queue a read of at most `size` bytes; the future answers the bytes of one read.
        """

    def writePickle(self, p: object | None) -> Coroutine:
        """Write `p` as one frame of JSON."""

    def writeJSONString(self, p: object | None) -> Coroutine:
        """Write `p`, bytes already holding JSON, as one frame."""

    def readPickle(self) -> Coroutine:
        """Read one frame and answer its JSON value."""

    def readActual(self) -> Coroutine:
        """Read one frame and answer its payload unchanged."""
