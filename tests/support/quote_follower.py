"""A bare client that holds live quotes, in a process of its own so that its reading costs the
gateway's loop nothing: `python -m support.quote_follower HOST PORT` reads the contracts (one
line, JSON: a list of each contract's twelve request fields) on its input, connects, asks for a
live quote of each, prints "ready" once each has had its first ticks, then reads without
decoding; at each line of its input it prints the tick messages read since the last, and it ends
with its input."""

import asyncio
import json
import sys

from support import account_follower
from support.account_follower import connect, follow, message

TICKS = (b"1\0", b"2\0", b"21\0", b"45\0", b"46\0")  # price, size, option Greeks, generic, text


class Reader(account_follower.Reader):
    """The gateway's messages: the ticks counted, and the quotes that had any."""

    def __init__(self, reader: asyncio.StreamReader):
        super().__init__(reader)
        self.quoted = set()

    def counts(self, payload: bytes) -> bool:
        if not payload.startswith(TICKS):
            return False
        # a tick's request id follows its version (the Greeks' carry none)
        fields = payload.split(b"\0", 3)
        self.quoted.add(fields[1] if payload.startswith(b"21\0") else fields[2])
        return True


async def main(host: str, port: int) -> None:
    contracts = json.loads(await asyncio.to_thread(sys.stdin.readline))
    reader, writer = await connect(host, port, 60)
    for reqId, fields in enumerate(contracts, 1):
        writer.write(message(1, 11, reqId, *fields, 0, "", 0, 0, ""))
    messages = Reader(reader)
    await follow(messages, writer, lambda: len(messages.quoted) >= len(contracts))


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
