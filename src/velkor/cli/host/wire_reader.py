"""Reading the broker connection a slice at a time.

    reader = WireReader(ReaderCalls(session))   # once per client; `reader.detach()` undoes it

The client library decodes at once everything one read of its socket brings, a market step's
burst of thousands of ticks being tens of milliseconds in one callback of the loop, and copies
what is left of its buffer after each message it takes. The host reads the connection for it: it
frames the messages by their length prefixes with an offset into a buffer of its own and hands
the library's decoder runs of whole messages, READ_SLICE seconds of them at a time. What is left
waits READ_PAUSE (only the loop's next turn when nothing else waits for it), the connection's
reading paused meanwhile (the gateway's bytes wait in the
socket, whose size `velkor.cli.READ_BUFFER_BYTES` bounds, rather than in the terminal's memory),
so that a typed line's turns, one after another, go between the slices.

It goes through the library's own events (the connection's `hasData` and `disconnected`, which
the client otherwise hears itself), replacing no method. Every message is decoded once, in the
order it came; what came before the connection dropped is decoded before the client hears of the
drop; a run whose decoding fails is logged and the reading goes on with the next.
"""

from __future__ import annotations

import asyncio
import functools
import struct
import time

from loguru import logger
from velkor.helpers import boundSetting, secondsSetting

# Seconds of decoding the broker connection's messages before the loop gets a turn, and the pause
# before the rest is decoded. Read at each slice.
READ_SLICE = 0.002
READ_PAUSE = 0.0005
# The most bytes of whole messages handed to the library's decoder at once (it copies what is
# left of what it is handed after each message).
READ_RUN_BYTES = 16 * 1024

_PREFIX = struct.Struct(">I")


def _resumed(loop: asyncio.AbstractEventLoop, pause: float, decode) -> asyncio.Handle:
    """The rest's turn: after `pause` when something else waits for the loop; at the loop's next
    turn (past its look at the sockets, a typed line's too) when nothing does. asyncio's own loop
    waits a whole millisecond of its poll for any timer: a pause nobody's turn fills stretched a
    large answer (a list of a thousand working orders) by half, reading paused."""
    ready = getattr(loop, "_ready", None)  # asyncio's own loop; others time a pause finely
    if ready is not None and not ready:
        return loop.call_soon(decode)
    return loop.call_later(pause, decode)


class WireReader:
    """Reads the connection of an ib_async client and feeds its decoder in slices, through the
    client's calls it makes (`ReaderCalls`)."""

    def __init__(self, calls):
        self.calls = calls
        self.buffer = bytearray()
        self.at = 0  # the first byte of `buffer` not handed to the decoder yet
        self.resuming: asyncio.Handle | None = None
        self.paused = False  # the connection's reading is paused
        # Held by the connection's events (which hold a bound method's owner weakly): the
        # client's own handlers are off, so this reader lives as long as the connection.
        self._handlers = (
            functools.partial(WireReader.received, self),
            functools.partial(WireReader.dropped, self),
        )
        calls.take(*self._handlers)

    def detach(self) -> None:
        """Gives the connection back to the client's own reading (what is buffered first)."""
        if self.resuming is not None:
            self.resuming.cancel()
            self.resuming = None
        self._decode(None)
        if self.paused:
            self.calls.resumeReading()
        self.paused = False
        self.calls.giveBack(*self._handlers)

    def received(self, data: bytes) -> None:
        self.buffer += data
        if self.resuming is None:  # else its turn comes
            self.decode()

    def decode(self) -> None:
        """Decodes a slice of what is buffered; what is left waits for its turn, reading paused."""
        self.resuming = None
        if self._decode(secondsSetting(__name__, "READ_SLICE")):
            pause = secondsSetting(__name__, "READ_PAUSE")
            self.resuming = _resumed(asyncio.get_running_loop(), pause, self.decode)
            if not self.paused:
                self.paused = self.calls.pauseReading()
        elif self.paused:
            self.paused = False
            self.calls.resumeReading()

    def _decode(self, seconds: float | None) -> bool:
        """Hands runs of whole messages to the decoder for `seconds` (None: all of them); true
        when whole messages are left."""
        ends = None if seconds is None else time.perf_counter() + seconds
        most = boundSetting(__name__, "READ_RUN_BYTES")
        while (end := self._run(most)) > self.at:
            run, self.at = bytes(memoryview(self.buffer)[self.at : end]), end
            try:
                self.calls.hand(run)
            except Exception:
                logger.opt(exception=True).error("The broker's messages could not be decoded")
            if ends is not None and time.perf_counter() >= ends and self._run(1) > self.at:
                self._compact()
                return True
        self._compact()
        return False

    def _run(self, most: int) -> int:
        """The end of the whole messages from `at` on, up to `most` bytes of them (one at least)."""
        buffer, end, size = self.buffer, self.at, len(self.buffer)
        while end + 4 <= size:
            following = end + 4 + _PREFIX.unpack_from(buffer, end)[0]
            if following > size or (following - self.at > most and end > self.at):
                break
            end = following
        return end

    def _compact(self) -> None:
        # What was decoded leaves the buffer once it is most of it (a cut costs what is left).
        if self.at and self.at * 2 >= len(self.buffer):
            del self.buffer[: self.at]
            self.at = 0

    def dropped(self, message: str) -> None:
        """The connection ended: what it brought is decoded first (unless the client itself was
        disconnected, when nothing more is read), then the client hears of it."""
        if self.resuming is not None:
            self.resuming.cancel()
            self.resuming = None
        self.paused = False
        if self.calls.isConnected():
            self._decode(None)
        self.buffer.clear()
        self.at = 0
        self.calls.dropped(message)
