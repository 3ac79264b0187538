"""A bare client that asks what the terminal's account asks (the account's updates, each
position's P&L), in a process of its own so that its reading costs the gateway's loop nothing:
`python -m support.account_follower HOST PORT` reads the conIds of the positions (one line,
space-separated) on its input, connects, asks for the account's updates and for each position's
P&L, prints "ready" once every P&L has come, then reads without decoding; at each line of its input
it prints the P&L messages read since the last, and it ends with its input."""

import asyncio
import struct
import sys

WAIT = 120.0
PNL_SINGLE = b"95\0"


def message(*fields) -> bytes:
    payload = "".join(f"{f}\0" for f in fields).encode()
    return struct.pack(">I", len(payload)) + payload


class Reader:
    """The gateway's messages, counted by whether they are a position's P&L."""

    def __init__(self, reader: asyncio.StreamReader):
        self.reader, self.buffered, self.pnls = reader, b"", 0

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
            self.pnls += self.buffered[at + 4 : at + 7] == PNL_SINGLE
            at += 4 + size
        self.buffered = self.buffered[at:]


async def main(host: str, port: int) -> None:
    conIds = (await asyncio.to_thread(sys.stdin.readline)).split()
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), WAIT)
    writer.write(b"API\0" + struct.pack(">I", 9) + b"v157..178")
    writer.write(message(71, 2, 50, ""))
    writer.write(message(6, 2, 1, ""))
    for reqId, conId in enumerate(conIds):
        writer.write(message(94, reqId, "", "", conId))
    messages = Reader(reader)
    while messages.pnls < len(conIds):
        await messages.more()
    print("ready", flush=True)
    messages.pnls = 0

    async def readOn():
        while True:
            await messages.more()

    reading = asyncio.ensure_future(readOn())
    while await asyncio.to_thread(sys.stdin.readline):
        print(messages.pnls, flush=True)
        messages.pnls = 0
    reading.cancel()
    writer.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
