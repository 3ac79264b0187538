"""A bare client that holds live quotes, in a process of its own so that its reading costs the
gateway's loop nothing: `python -m support.quote_follower HOST PORT` reads the contracts (one
line, JSON: a list of each contract's twelve request fields) on its input, connects, asks for a
live quote of each, prints "ready" once each has had its first ticks, then reads without
decoding; at each line of its input it prints the tick messages read since the last, and it ends
with its input."""

import asyncio
import json
import struct
import sys

from support.account_follower import WAIT, message

TICKS = (b"1\0", b"2\0", b"21\0", b"45\0", b"46\0")  # price, size, option Greeks, generic, text


class Reader:
    """The gateway's messages: the ticks counted, and the quotes that had any."""

    def __init__(self, reader: asyncio.StreamReader):
        self.reader, self.buffered, self.ticks, self.quoted = reader, b"", 0, set()

    async def more(self) -> None:
        chunk = await asyncio.wait_for(self.reader.read(1 << 20), WAIT)
        if not chunk:
            raise SystemExit("the gateway ended the connection")
        self.buffered += chunk
        at = 0
        while len(self.buffered) - at >= 4:
            size = struct.unpack_from(">I", self.buffered, at)[0]
            if len(self.buffered) - at - 4 < size:
                break
            payload = self.buffered[at + 4 : at + 4 + size]
            if payload.startswith(TICKS):
                self.ticks += 1
                # a tick's request id follows its version (the Greeks' carry none)
                fields = payload.split(b"\0", 3)
                self.quoted.add(fields[1] if payload.startswith(b"21\0") else fields[2])
            at += 4 + size
        self.buffered = self.buffered[at:]


async def main(host: str, port: int) -> None:
    contracts = json.loads(await asyncio.to_thread(sys.stdin.readline))
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), WAIT)
    writer.write(b"API\0" + struct.pack(">I", 9) + b"v157..178")
    writer.write(message(71, 2, 60, ""))
    for reqId, fields in enumerate(contracts, 1):
        writer.write(message(1, 11, reqId, *fields, 0, "", 0, 0, ""))
    messages = Reader(reader)
    while len(messages.quoted) < len(contracts):
        await messages.more()
    print("ready", flush=True)
    messages.ticks = 0

    async def readOn():
        while True:
            await messages.more()

    reading = asyncio.ensure_future(readOn())
    while await asyncio.to_thread(sys.stdin.readline):
        print(messages.ticks, flush=True)
        messages.ticks = 0
    reading.cancel()
    writer.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
