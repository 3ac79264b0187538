"""Broadcasting one JSON message to many websocket clients over loopback: the host's gateway
endpoint (`WsManager.broadcast_json`, frames written natively to each client's transport)
against a Python websockets server that encodes the message once and awaits `ws.send(text)` per
client, with the websockets library's own `broadcast()` beside it.

In one run:
    .venv/bin/python bench/gateway_broadcast.py [--uvloop] [scale]

Clients live in other processes and read raw frames (counting bytes: every server sends the
same frames). For 1, 10 and 100 clients, prints messages/s (a message counts once it has
reached every client), the server's CPU time per delivered message (one message reaching one
client; the server process's own CPU time, so other processes' load hardly moves it) and the
ratios, twice: messages sent back to back (the gateway hands a burst to each client's transport
in few large writes), and one message per turn of the event loop (each message is its own write
to every client); then server memory per client with a few hundred idle clients connected
(Python heap by tracemalloc, and resident size), for each server.

The gateway against an earlier build of itself:
    .venv/bin/python bench/gateway_broadcast.py --before CHECKOUT [--rounds N] [--unsent BYTES] [scale]
runs the same bursts, each server in a process of its own (CHECKOUT/.venv/bin/python for the
earlier build, this checkout's for the current one), the two alternating in rounds, and prints
the median server CPU time per delivered message of each, the clients each still had at the end
and the speed-up (earlier CPU over current; above 1 is faster now).

The gateway's bound on unsent bytes (`MAX_UNSENT_BYTES`) is raised to 1 GiB so that no client is
dropped while the server sends without pause; `--unsent` sets another bound (e.g. the default
1048576) for both builds alike. A dropped client receives less: CPU is counted per delivered
message, and the clients left are printed, so that a build that drops clients is not flattered.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import subprocess
import sys
import time
import tracemalloc
from pathlib import Path

import websockets
from websockets.legacy.server import serve

from harness import arguments, bounded

from velkor.cli import gateway
from velkor.cli.gateway import GatewayEndpoint

MESSAGE = {
    "type": "quote_update",
    "data": {
        "symbol": "SPY",
        "name": "SPY",
        "bid": 581.23,
        "ask": 581.25,
        "last": 581.24,
        "bidSize": 300.0,
        "askSize": 500.0,
        "volume": 51234567.0,
        "high": 583.1,
        "low": 579.02,
        "open": 580.0,
        "close": 579.88,
        "halted": False,
        "iv": None,
    },
}


# The client processes' program: it loads nothing of the server's.
CLIENTS = str(Path(__file__).resolve().parent / "harness" / "ws_clients.py")


# ---- the server side --------------------------------------------------------------------------


class Clients:
    """Client processes holding `total` connections between them."""

    def __init__(self, port, total):
        share = [total // PROCESSES + (1 if i < total % PROCESSES else 0) for i in range(PROCESSES)]
        self.procs = [
            subprocess.Popen(
                [sys.executable, CLIENTS, str(port), str(n)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                text=True,
            )
            for n in share
            if n
        ]

    async def expect_line(self, word):
        loop = asyncio.get_running_loop()
        for p in self.procs:
            line = await loop.run_in_executor(None, bounded.readline, p, f"the clients' {word!r}")
            assert line.strip() == word, line

    async def received(self):
        """Waits for every process's "done" line: the bytes all its clients received."""
        loop = asyncio.get_running_loop()
        lines = await loop.run_in_executor(
            None,
            lambda: [bounded.readline(p, "the bytes the clients received") for p in self.procs],
        )
        assert all(line.startswith("done ") for line in lines), lines
        return sum(int(line.split()[1]) for line in lines)

    async def arm(self, total_bytes):
        for p in self.procs:
            p.stdin.write(f"expect {total_bytes}\n")
            p.stdin.flush()
        await self.expect_line("armed")

    def close(self):
        for p in self.procs:
            p.stdin.close()
            bounded.wait(p, "a client process's end")


def frame_size(text):
    n = len(text.encode())
    return n + (2 if n < 126 else 4 if n < 65536 else 10)


class Gateway:
    name = "velkor broadcast_json"

    class Quiet:
        async def send_snapshot(self, ws, zimo):
            pass

    async def start(self):
        # Every client comes from 127.0.0.1: the gateway's bounds on connections (at once, and
        # per peer address) are raised in this process to the most the bench opens, its
        # defaults left as they are. An earlier build without these settings ignores them.
        gateway.MAX_CONNECTIONS = gateway.MAX_CONNECTIONS_PER_PEER = MOST_CLIENTS
        self.endpoint = GatewayEndpoint(None, streamer=self.Quiet())
        self.endpoint.manager.MAX_UNSENT_BYTES = UNSENT  # the benchmark sends without pause
        return (await self.endpoint.start("127.0.0.1", 0))[1]

    def connected(self):
        return self.endpoint.manager.count

    async def send(self, count, paced):
        manager = self.endpoint.manager
        for _ in range(count):
            await manager.broadcast_json(dict(MESSAGE))
            if paced:
                await asyncio.sleep(0)

    async def stop(self):
        await self.endpoint.stop()


class PeerServer:
    """A websockets server keeping its clients in a set."""

    async def start(self):
        self.sockets = set()

        async def handler(ws):
            self.sockets.add(ws)
            try:
                await ws.wait_closed()
            finally:
                self.sockets.discard(ws)

        self.server = await serve(handler, "127.0.0.1", 0, compression=None)
        return self.server.sockets[0].getsockname()[1]

    def connected(self):
        return len(self.sockets)

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()


class AwaitEach(PeerServer):
    name = "websockets await ws.send"

    async def send(self, count, paced):
        for _ in range(count):
            msg = dict(MESSAGE)
            msg["ts"] = int(time.time() * 1000)
            text = json.dumps(msg, default=str)
            for ws in list(self.sockets):
                try:
                    await ws.send(text)
                except websockets.ConnectionClosed:
                    self.sockets.discard(ws)
            if paced:
                await asyncio.sleep(0)


class LibraryBroadcast(PeerServer):
    name = "websockets broadcast()"

    async def send(self, count, paced):
        for _ in range(count):
            msg = dict(MESSAGE)
            msg["ts"] = int(time.time() * 1000)
            websockets.broadcast(self.sockets, json.dumps(msg, default=str))
            if paced:
                await asyncio.sleep(0)


async def until(condition, what):
    async def polled():
        while not condition():
            await asyncio.sleep(0.01)

    await bounded.within(polled(), what)


class Figures:
    """One server's best of REPEATS bursts."""

    def __init__(self):
        self.rate = 0.0  # messages/s, a message counting once it reached every client
        self.cpu = float("inf")  # server CPU seconds per delivered message
        self.left = None  # the clients still registered after the last burst
        self.delivered = 1.0  # the smallest share of the messages that reached the clients


async def rate(server_class, clients, messages, paced):
    server = server_class()
    server.clients = clients
    port = await server.start()
    procs = Clients(port, clients)
    await procs.expect_line("ready")
    await until(lambda: server.connected() == clients, "the clients' connections")
    msg = dict(MESSAGE)
    msg["ts"] = int(time.time() * 1000)
    each = frame_size(json.dumps(msg, default=str))
    figures = Figures()
    for _ in range(REPEATS):
        await procs.arm(each * messages)
        received = asyncio.ensure_future(procs.received())
        start, cpu = time.perf_counter(), time.process_time()
        await server.send(messages, paced)
        total = await received
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
        delivered = total // each
        figures.rate = max(figures.rate, messages / elapsed)
        if delivered:
            figures.cpu = min(figures.cpu, cpu / delivered)
        figures.delivered = min(figures.delivered, delivered / (messages * clients))
    figures.left = server.connected()
    procs.close()
    await server.stop()
    return figures


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def memory(server_class, clients):
    gc.collect()
    server = server_class()
    server.clients = clients
    port = await server.start()
    await asyncio.sleep(0.1)
    gc.collect()
    before_heap, before_rss = tracemalloc.get_traced_memory()[0], rss()
    procs = Clients(port, clients)
    await procs.expect_line("ready")
    await until(lambda: server.connected() == clients, "the clients' connections")
    await asyncio.sleep(0.2)
    gc.collect()
    heap, resident = tracemalloc.get_traced_memory()[0] - before_heap, rss() - before_rss
    procs.close()
    await until(lambda: server.connected() == 0, "the clients' leaving")
    await server.stop()
    return heap / clients, resident / clients


SIZES = ((1, 20000), (10, 5000), (100, 1000))  # clients, messages per burst
IDLE_CLIENTS = 300  # connected at once for the memory per client
MOST_CLIENTS = max(IDLE_CLIENTS, *(clients for clients, _ in SIZES))
MODES = (
    (False, "messages sent back to back (a burst)"),
    (True, "one message per turn of the event loop"),
)


def micro(seconds):
    return f"{seconds * 1e6:.2f}" if seconds != float("inf") else "-"


async def main():
    print(
        f"gateway broadcast over loopback, {PROCESSES} client processes, "
        f"loop {type(asyncio.get_running_loop()).__module__}"
    )
    servers = (Gateway, AwaitEach, LibraryBroadcast)
    for paced, title in MODES:
        print(
            f"\n{title}\n{'clients':>8} {'server':<26} {'messages/s':>12} {'CPU us/delivered':>17}"
        )
        for clients, messages in SIZES:
            ours, each, library = [await rate(s, clients, burst(messages), paced) for s in servers]
            for server, figures in zip(servers, (ours, each, library)):
                print(
                    f"{clients:>8} {server.name:<26} {figures.rate:>12,.0f} {micro(figures.cpu):>17}"
                )
            print(
                f"{'':>8} messages/s over await ws.send: {ours.rate / each.rate:.2f}x; over "
                f"broadcast(): {ours.rate / library.rate:.2f}x; CPU (peer over ours): "
                f"{each.cpu / ours.cpu:.2f}x, {library.cpu / ours.cpu:.2f}x"
            )
    clients = IDLE_CLIENTS
    tracemalloc.start()
    print(f"\nserver memory per client, {clients} idle clients (Python heap / resident)")
    figures = {}
    for server_class in (Gateway, AwaitEach):
        heap, resident = await memory(server_class, clients)
        figures[server_class] = heap
        print(f"  {server_class.name:<26} {heap / 1024:8.1f} KiB / {resident / 1024:8.1f} KiB")
    tracemalloc.stop()
    print(f"  ratio (peer over ours, heap): {figures[AwaitEach] / figures[Gateway]:.2f}x")


# ---- this build against an earlier one ----------------------------------------------------------


def serve_main(clients, messages, paced):
    """One gateway run in this process's build: its figures as one JSON line."""
    figures = asyncio.run(rate(Gateway, clients, messages, paced))
    print(json.dumps(vars(figures)), flush=True)


def served(python, clients, messages, paced):
    args = [python, __file__, "--serve", str(clients), str(messages), str(int(paced))]
    args += ["--unsent", str(UNSENT), "--repeats", str(REPEATS)]
    out = bounded.run(args, f"the burst of {python}", capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def compare(before_checkout, rounds):
    builds = {
        "before": os.path.join(before_checkout, ".venv", "bin", "python"),
        "after": sys.executable,
    }
    print(
        f"gateway server CPU per delivered message, this build (after) against {before_checkout} "
        f"(before); {rounds} rounds alternating, best of {REPEATS} bursts each; MAX_UNSENT_BYTES {UNSENT}"
    )
    dropped = False
    for paced, title in MODES:
        print(
            f"\n{title}\n{'clients':>8} {'messages':>9} {'before us':>10} {'after us':>9} "
            f"{'left b/a':>9} {'delivered b/a':>14} {'speed-up':>9}"
        )
        for clients, messages in SIZES:
            runs = {name: [] for name in builds}
            for n in range(rounds):
                order = list(builds) if n % 2 == 0 else list(reversed(builds))
                for name in order:
                    runs[name].append(served(builds[name], clients, burst(messages), paced))
            cpu = {name: median([r["cpu"] for r in runs[name]]) for name in builds}
            left = {name: min(r["left"] for r in runs[name]) for name in builds}
            delivered = {name: min(r["delivered"] for r in runs[name]) for name in builds}
            dropped = dropped or min(delivered.values()) < 1
            print(
                f"{clients:>8} {burst(messages):>9} {micro(cpu['before']):>10} {micro(cpu['after']):>9} "
                f"{left['before']:>4}/{left['after']:<4} "
                f"{delivered['before']:>6.0%}/{delivered['after']:<7.0%} "
                f"{speed_up(cpu, delivered):>9}"
            )
    if dropped:
        print("\nn/a: a build dropped clients, so its CPU per delivered message is not comparable")


def speed_up(cpu, delivered):
    if min(delivered.values()) < 1:
        return "n/a"
    return f"{cpu['before'] / cpu['after']:.2f}x"


PROCESSES = 4
REPEATS = 3
SCALE = 1.0


def burst(messages: int) -> int:
    """The messages of a burst at SCALE."""
    return max(1, int(messages * SCALE))


UNSENT = 1 << 30

if __name__ == "__main__":
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "scale",
        nargs="?",
        type=arguments.scale,
        default=SCALE,
        help="factor on the messages a burst",
    )
    parser.add_argument("--uvloop", action="store_true", help="the servers on uvloop's loop")
    arguments.earlier_build(parser, "gateway")
    parser.add_argument(
        "--unsent",
        type=arguments.count,
        default=UNSENT,
        metavar="BYTES",
        help="the gateway's bound on unsent bytes a client (MAX_UNSENT_BYTES)",
    )
    parser.add_argument(
        "--repeats", type=arguments.count, default=REPEATS, help="bursts a server, the best kept"
    )
    parser.add_argument("--serve", nargs=3, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    UNSENT, REPEATS, SCALE = args.unsent, args.repeats, args.scale
    if args.serve:
        serve_main(args.serve[0], args.serve[1], bool(args.serve[2]))
        sys.exit(0)
    if args.before:
        compare(args.before, args.rounds)
    elif args.uvloop:
        import uvloop

        uvloop.run(main())
    else:
        asyncio.run(main())
