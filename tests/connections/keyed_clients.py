"""Clients with the key, connecting one after another to a TCP server and a Unix-domain server of
another process, an object going each way. Run by the churn test as a child process, so that a
client answers each step of its handshake as promptly as a process of its own does, not when the
server's loop, busy with the churn, gets round to it:

    python keyed_clients.py PORT SOCKET_PATH COUNT SECONDS STEP

reads the key on its input; SECONDS is each connect's bound (its HANDSHAKE_TIMEOUT), STEP the
server's HANDSHAKE_STEP_SECONDS. Prints "N tcp" and "N unix" for each round N whose object came
back, and exits 1, saying why, at the first connect or echo that failed.

A client that gives way was either dropped by the server while it answered at once (the fault the
churn test looks for), or was itself held off its core past the step, which the server's rule
cannot tell from a stalled attacker. This process tells them apart by its loop's longest lapse
between two turns meanwhile: only when that lapse reached half the step (the client could then
have answered a step late) is the connect tried again, said on the standard error, within the
same bound; otherwise the drop is the failure."""

import asyncio
import sys
import time

import halvix.tellvane as tv

TURN = 0.01  # seconds between two turns of the lapse watch


class Lapses:
    """The longest this process's loop went without a turn, in seconds, since `reset()`."""

    def __init__(self):
        self.longest = 0.0
        self._task = asyncio.ensure_future(self._watch())

    async def _watch(self) -> None:
        last = time.monotonic()
        while True:
            await asyncio.sleep(TURN)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    def reset(self) -> None:
        self.longest = 0.0


async def connected(make, bound: float, step: float, lapses: Lapses, what: str):
    """A client from `make()` through its handshake; again while it gave way only after this
    process was held (see the module's text), until `bound` seconds have passed."""
    deadline = time.monotonic() + bound
    while True:
        client = make()
        lapses.reset()
        try:
            tv.HANDSHAKE_TIMEOUT = max(deadline - time.monotonic(), 0.001)
            await client.connect()
            return client
        except (EOFError, ConnectionError) as error:
            held = lapses.longest
            if held < step / 2 or time.monotonic() >= deadline:
                cause = f"{type(error).__name__}: {error}"
                raise ConnectionError(
                    f"{cause} (this process was held at most {held:.3f} s)"
                ) from None
            print(
                f"{what}: gave way after this process was held {held:.3f} s; again", file=sys.stderr
            )


async def main(port: int, path: str, count: int, key: bytes, bound: float, step: float) -> None:
    lapses = Lapses()
    for n in range(count):
        for kind, make in (
            ("tcp", lambda: tv.ClientTCP(authKey=key, host="127.0.0.1", port=port)),
            ("unix", lambda: tv.ClientUnix(authKey=key, path=path)),
        ):
            try:
                client = await connected(make, bound, step, lapses, f"round {n} over {kind}")
                await client.writeObj({"n": n})
                echoed = await asyncio.wait_for(client.cxn.readObj(), 60)
            except Exception as error:
                sys.exit(f"round {n} over {kind}: {type(error).__name__}: {error}")
            if echoed != {"n": n}:
                sys.exit(f"round {n} over {kind}: {echoed!r} came back")
            client.cxn.writer.close()
            print(n, kind, flush=True)


if __name__ == "__main__":
    port, path, count, seconds, step = sys.argv[1:]
    key = sys.stdin.buffer.read()
    asyncio.run(main(int(port), path, int(count), key, float(seconds), float(step)))
