"""Clients with the key, connecting one after another to a TCP server and a Unix-domain server of
another process, an object going each way. Run by the churn test as a child process, so that a
client answers each step of its handshake as promptly as a process of its own does, not when the
server's loop, busy with the churn, gets round to it:

    python keyed_clients.py PORT SOCKET_PATH COUNT SECONDS

reads the key on its input; SECONDS is each connect's bound (its HANDSHAKE_TIMEOUT). Prints
"N tcp" and "N unix" for each round N whose object came back, and exits 1, saying why, at the
first connect or echo that failed."""

import asyncio
import sys

import halvix.tellvane as tv


async def main(port: int, path: str, count: int, key: bytes) -> None:
    for n in range(count):
        for kind, client in (
            ("tcp", tv.ClientTCP(authKey=key, host="127.0.0.1", port=port)),
            ("unix", tv.ClientUnix(authKey=key, path=path)),
        ):
            try:
                await client.connect()  # bounded by HANDSHAKE_TIMEOUT
                await client.writeObj({"n": n})
                echoed = await asyncio.wait_for(client.cxn.readObj(), 60)
            except Exception as error:
                sys.exit(f"round {n} over {kind}: {type(error).__name__}: {error}")
            if echoed != {"n": n}:
                sys.exit(f"round {n} over {kind}: {echoed!r} came back")
            client.cxn.writer.close()
            print(n, kind, flush=True)


if __name__ == "__main__":
    port, path, count, seconds = sys.argv[1:]
    tv.HANDSHAKE_TIMEOUT = float(seconds)
    asyncio.run(main(int(port), path, int(count), sys.stdin.buffer.read()))
