"""A plain client of the client library connecting as it does by default (positions, orders,
the account's updates, executions), in a process of its own so that its reading costs the
gateway's loop nothing: `python -m support.account_connector HOST PORT` prints "ready", then, for each
line of its input (a client id), connects under that id, prints the positions and portfolio lines
it then holds ("POSITIONS LINES") and disconnects; it ends with its input."""

import asyncio
import sys

from ib_async import IB

WAIT = 120.0


async def main(host: str, port: int) -> None:
    print("ready", flush=True)
    while clientId := await asyncio.to_thread(sys.stdin.readline):
        ib = IB()
        await ib.connectAsync(host, port, clientId=int(clientId), timeout=WAIT)
        print(len(ib.positions()), len(ib.portfolio()), flush=True)
        ib.disconnect()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
