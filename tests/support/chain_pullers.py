"""Clients that pull whole option chains from a simulated gateway, in a process of their own so
that their reading costs the gateway's loop nothing: `python -m support.chain_pullers HOST PORT
CLIENTS` waits for a line on its input (so that starting it holds nothing of what is measured),
then connects CLIENTS clients, each asks for the SPY options of three months at once, reads
every answer to its end without decoding it, and prints the messages read."""

import asyncio
import struct
import sys

MONTHS = ("202601", "202602", "202603")
WAIT = 120.0


def message(*fields) -> bytes:
    payload = "".join(f"{f}\0" for f in fields).encode()
    return struct.pack(">I", len(payload)) + payload


async def pull(host: str, port: int, clientId: int) -> int:
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), WAIT)
    writer.write(b"API\0" + struct.pack(">I", 9) + b"v157..178")
    writer.write(message(71, 2, clientId, ""))
    for reqId, month in enumerate(MONTHS):
        contract = (0, "SPY", "OPT", month, 0, "", "", "SMART", "", "USD", "", "")
        writer.write(message(9, 8, reqId, *contract, 0, "", "", ""))
    buffered, ended, read = b"", 0, 0
    while ended < len(MONTHS):
        chunk = await asyncio.wait_for(reader.read(1 << 20), WAIT)
        if not chunk:
            raise SystemExit(f"client {clientId}: the gateway ended the connection")
        buffered += chunk
        at = 0
        while len(buffered) - at >= 4:
            size = struct.unpack_from(">I", buffered, at)[0]
            if len(buffered) - at - 4 < size:
                break
            ended += buffered[at + 4 : at + 7] == b"52\0"  # the end of one request's details
            read += 1
            at += 4 + size
        buffered = buffered[at:]
    writer.close()
    return read


async def main(host: str, port: int, clients: int) -> None:
    await asyncio.to_thread(sys.stdin.readline)
    pulls = [pull(host, port, 100 + n) for n in range(clients)]
    print(sum(await asyncio.gather(*pulls)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
