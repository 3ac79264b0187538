"""A bare client that asks what the terminal's account asks (the account's updates, each
position's P&L), in a process of its own so that its reading costs the gateway's loop nothing:
`python -m support.account_follower HOST PORT` reads the conIds of the positions (one line,
space-separated) on its input, connects, asks for the account's updates and for each position's
P&L, prints "ready" once every P&L has come, then reads without decoding; at each line of its input
it prints the P&L messages read since the last, and it ends with its input. `Reader`, `connect`
and `follow` serve the other bare followers too."""

import asyncio
import struct
import sys

WAIT = 120.0
PNL_SINGLE = b"95\0"


def message(*fields) -> bytes:
    payload = "".join(f"{f}\0" for f in fields).encode()
    return struct.pack(">I", len(payload)) + payload


class Reader:
    """The gateway's messages, `count` of them those `counts` takes (a position's P&L here)."""

    def __init__(self, reader: asyncio.StreamReader):
        self.reader, self.buffered, self.count = reader, b"", 0

    def counts(self, payload: bytes) -> bool:
        return payload.startswith(PNL_SINGLE)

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
            self.count += self.counts(self.buffered[at + 4 : at + 4 + size])
            at += 4 + size
        self.buffered = self.buffered[at:]


async def connect(host: str, port: int, clientId: int):
    """(reader, writer) of a connection greeted and started as client `clientId`."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), WAIT)
    writer.write(b"API\0" + struct.pack(">I", 9) + b"v157..178")
    writer.write(message(71, 2, clientId, ""))
    return reader, writer


async def follow(messages: Reader, writer: asyncio.StreamWriter, ready) -> None:
    """Reads until `ready()`, prints "ready", then reads on; at each line of the input prints
    the messages counted since the last; closes the connection at the input's end."""
    while not ready():
        await messages.more()
    print("ready", flush=True)
    messages.count = 0

    async def readOn():
        while True:
            await messages.more()

    reading = asyncio.ensure_future(readOn())
    while await asyncio.to_thread(sys.stdin.readline):
        print(messages.count, flush=True)
        messages.count = 0
    reading.cancel()
    writer.close()


async def main(host: str, port: int) -> None:
    conIds = (await asyncio.to_thread(sys.stdin.readline)).split()
    reader, writer = await connect(host, port, 50)
    writer.write(message(6, 2, 1, ""))
    for reqId, conId in enumerate(conIds):
        writer.write(message(94, reqId, "", "", conId))
    messages = Reader(reader)
    await follow(messages, writer, lambda: messages.count >= len(conIds))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
