"""Peers without the key that hold handshakes open, each socket from its own loopback address and
reopened the moment the server drops it. Run as a child process by the tests:

    python churn.py PORT MODE FIRST COUNT

MODE: `silent` (say nothing), `junk` (a few bytes that begin no challenge, then nothing), `stall`
(a well-formed challenge, then nothing once the server has answered it), `drip` (a well-formed
challenge a byte every 50 ms, sooner than the server's step). Sockets FIRST to
FIRST+COUNT-1 use the addresses 127.1.x.y of those numbers. Prints "attacking" once every socket
has been opened, then runs until it is killed."""

import asyncio
import os
import sys

CHALLENGE = b"TV:CHALLNGE"


def address(i: int) -> str:
    return f"127.1.{i // 250}.{i % 250 + 1}"


async def hold(port: int, mode: str, source: str, opened: list) -> None:
    counted = False
    while True:
        try:
            reader, writer = await asyncio.open_connection(
                "127.0.0.1", port, local_addr=(source, 0)
            )
        except OSError:
            await asyncio.sleep(0.01)
            continue
        if not counted:
            counted = True
            opened.append(source)
        try:
            if mode == "junk":
                writer.write(b"junk" * 5)
            elif mode == "drip":
                challenge = CHALLENGE + os.urandom(128)
                for i in range(len(challenge)):
                    if writer.is_closing():  # dropped: open the next at once
                        break
                    writer.write(challenge[i : i + 1])
                    await asyncio.sleep(0.05)
            elif mode == "stall":
                writer.write(CHALLENGE + os.urandom(128))
                await reader.readexactly(64)  # answered: now say nothing more
            await reader.read()  # until the server drops it
        except (OSError, asyncio.IncompleteReadError):
            pass
        writer.close()


async def main(port: int, mode: str, first: int, count: int) -> None:
    opened: list = []
    tasks = [
        asyncio.create_task(hold(port, mode, address(first + i), opened)) for i in range(count)
    ]
    while len(opened) < count:
        await asyncio.sleep(0.01)
    print("attacking", flush=True)
    await asyncio.gather(*tasks)


if __name__ == "__main__":
    port, mode, first, count = sys.argv[1:]
    asyncio.run(main(int(port), mode, int(first), int(count)))
