"""The websocket proxy's fan-out over loopback: the `lintovar` program (halvix.lintovar) against
a pure-Python `websockets` broadcast loop, in one run, for 1, 10 and 100 subscribers.
    .venv/bin/python bench/proxy_fanout.py [scale]

Each proxy runs as its own process on asyncio's default loop. An upstream server in this process
sends M text messages as fast as the proxy takes them; the subscribers, spread over up to four
processes, are raw sockets that only count the bytes of the frames they receive, so that the
proxy is the busy side. A figure is M over the time from the first send until every subscriber
has every message (messages/s fanned out; deliveries/s is that times the subscribers), the best
of a few runs, the two proxies alternating; beside it the proxy process's own CPU time per
delivered message (one message reaching one subscriber), which other processes' load hardly
moves. Prints the ratios lintovar / Python per count.

The proxy against an earlier build of itself:
    .venv/bin/python bench/proxy_fanout.py --before CHECKOUT [--rounds N] [scale]
runs the same traffic through this checkout's lintovar and CHECKOUT's (its .venv/bin/python),
alternating in rounds, and prints the median proxy CPU time per delivered message of each and
the speed-up (earlier CPU over current; above 1 is faster now). A subscriber the proxy dropped
receives less: CPU is counted per delivered message and the subscribers served in full are
printed, so that a build that drops subscribers is not flattered.
"""

from __future__ import annotations

import asyncio
import base64
import os
import signal
import socket
import subprocess
import sys
import time

import websockets
from harness import arguments, bounded

HOST = "127.0.0.1"
MESSAGE = b'[{"sym":"AAPL","bid":187.25,"ask":187.27,"last":187.26,"size":300,"ts":1700000000.123}]'
SUBSCRIBE = b'{"subscribe:all": 1}'

# The peer: the same serving and forwarding in plain Python on the websockets library.
PEER = """
import asyncio, sys, websockets
clients = set()
async def handler(ws, path):
    clients.add(ws)
    try:
        async for message in ws:
            await ws.send(message[:200])
    finally:
        clients.discard(ws)
async def main(port, uri):
    await websockets.serve(handler, "127.0.0.1", port)
    upstream = await websockets.connect(uri, ping_interval=300, ping_timeout=300, close_timeout=1,
                                        max_queue=256, read_limit=1048576)
    while True:
        message = await upstream.recv()
        for ws in list(clients):
            try:
                await ws.send(message)
            except Exception:
                pass
asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
"""

COUNTS = ((1, 20000), (10, 4000), (100, 600))  # subscribers, base messages

# Every subscriber comes from 127.0.0.1, so the proxy's bounds on connections (at once, and per
# peer address) are raised in its process to the most this bench opens; the program's defaults
# stay as they are. An earlier build without these settings ignores them.
MOST = max(count for count, _ in COUNTS)
LINTOVAR = (
    "import sys\nimport halvix.lintovar as lintovar\n"
    f"lintovar.MAX_CONNECTIONS = lintovar.MAX_CONNECTIONS_PER_PEER = {MOST}\n"
    "lintovar.run(['127.0.0.1', sys.argv[1], sys.argv[2]], prog_name='lintovar')\n"
)


def free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


# ---- subscriber processes --------------------------------------------------------------------


def frame(payload: bytes) -> bytes:
    mask = os.urandom(4)
    return (
        bytes([0x81, 0x80 | len(payload)])
        + mask
        + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    )


async def subscriber(port: int, expected: int, ready: asyncio.Event, done: list):
    reader, writer = await asyncio.open_connection(HOST, port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(
        f"GET / HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode()
    )
    await reader.readuntil(b"\r\n\r\n")
    writer.write(frame(SUBSCRIBE))
    await reader.readexactly(2 + len(SUBSCRIBE))
    ready.set()
    received = 0
    while received < expected:
        chunk = await reader.read(1 << 16)
        if not chunk:
            break
        received += len(chunk)
    done.append(min(received, expected))
    writer.close()


async def subscribers(port: int, count: int, messages: int):
    expected = messages * (2 + len(MESSAGE))
    events = [asyncio.Event() for _ in range(count)]
    done: list = []
    tasks = [asyncio.create_task(subscriber(port, expected, e, done)) for e in events]
    for e in events:
        await e.wait()
    print("ready", flush=True)
    await asyncio.gather(*tasks)
    print("done", sum(done), sum(r == expected for r in done), flush=True)


# ---- one measurement -------------------------------------------------------------------------


def cpu_seconds(pid: int) -> float:
    """A process's CPU time so far, all its threads, to the nanosecond (the scheduler's count)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


class Run:
    def __init__(self, rate, cpu, served):
        self.rate = rate  # messages/s fanned out
        self.cpu = cpu  # proxy CPU seconds per delivered message
        self.served = served  # subscribers that got every message


async def measure(python: str, script: str, count: int, messages: int) -> Run:
    connections = []

    async def source(ws):
        connections.append(ws)
        await ws.wait_closed()

    upstream_port, port = free_port(), free_port()
    server = await websockets.serve(source, HOST, upstream_port)
    proxy = await asyncio.create_subprocess_exec(
        python,
        "-c",
        script,
        str(port),
        f"ws://{HOST}:{upstream_port}",
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    subs: list = []
    try:
        deadline = time.monotonic() + bounded.WAIT
        while not connections:
            if time.monotonic() > deadline or proxy.returncode is not None:
                raise SystemExit("bench: the proxy never connected upstream")
            await asyncio.sleep(0.01)
        processes = min(count, 4)
        shares = [count // processes + (i < count % processes) for i in range(processes)]
        subs = [
            await asyncio.create_subprocess_exec(
                sys.executable,
                __file__,
                "--subscribers",
                str(port),
                str(share),
                str(messages),
                stdout=subprocess.PIPE,
            )
            for share in shares
        ]
        for sub in subs:
            ready = await bounded.within(sub.stdout.readline(), "a subscriber process's start")
            assert ready.strip() == b"ready"
        upstream = connections[0]
        text = MESSAGE.decode()
        start, cpu = time.perf_counter(), cpu_seconds(proxy.pid)

        async def sent():
            for _ in range(messages):
                await upstream.send(text)

        await bounded.within(sent(), "the proxy taking the messages")
        received = served = 0
        for sub in subs:
            line = await bounded.within(sub.stdout.readline(), "a subscriber's count of messages")
            word, got, full = line.split()
            assert word == b"done"
            received, served = received + int(got), served + int(full)
        elapsed, cpu = time.perf_counter() - start, cpu_seconds(proxy.pid) - cpu
        for sub in subs:
            await bounded.finished(sub, "a subscriber process's end")
        proxy.send_signal(signal.SIGTERM)
        await bounded.finished(proxy, "the proxy's end")
    finally:
        await bounded.ended(proxy, *subs)
    server.close()
    await server.wait_closed()
    delivered = received // (2 + len(MESSAGE))
    return Run(messages / elapsed, cpu / delivered if delivered else float("inf"), served)


def micro(seconds: float) -> str:
    return f"{seconds * 1e6:.2f}" if seconds != float("inf") else "-"


async def main(scale: float):
    print(
        f"{'subscribers':>11}  {'lintovar msg/s':>14}  {'Python msg/s':>12}  {'deliveries/s':>12}  "
        f"{'CPU us/delivered':>16}  ratio msg/s, CPU"
    )
    kinds = {"lintovar": LINTOVAR, "python": PEER}
    for count, base in COUNTS:
        messages = max(50, int(base * scale))
        best = {kind: Run(0.0, float("inf"), 0) for kind in kinds}
        for _ in range(3):
            for kind, script in kinds.items():
                run = await measure(sys.executable, script, count, messages)
                best[kind].rate = max(best[kind].rate, run.rate)
                best[kind].cpu = min(best[kind].cpu, run.cpu)
        ours, peer = best["lintovar"], best["python"]
        print(
            f"{count:>11}  {ours.rate:>14,.0f}  {peer.rate:>12,.0f}  {ours.rate * count:>12,.0f}  "
            f"{micro(ours.cpu):>7} /{micro(peer.cpu):>7}  {ours.rate / peer.rate:.2f}x, "
            f"{times(peer.cpu, ours.cpu)}"
        )


def times(earlier: float, now: float) -> str:
    """`earlier` over `now`; a CPU time the scheduler counted as none (a few messages at the
    smallest size, their thread ended between the two reads) gives no ratio."""
    counted = all(0 < value < float("inf") for value in (earlier, now))
    return f"{earlier / now:.2f}x" if counted else "n/a (no CPU counted)"


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


async def compare(before_checkout: str, rounds: int, scale: float):
    builds = {
        "before": os.path.join(before_checkout, ".venv", "bin", "python"),
        "after": sys.executable,
    }
    print(
        f"lintovar CPU per delivered message, this build (after) against {before_checkout} "
        f"(before); {rounds} rounds alternating\n"
        f"{'subscribers':>11} {'messages':>9} {'before us':>10} {'after us':>9} "
        f"{'served b/a':>11} {'speed-up':>9}"
    )
    dropped = False
    for count, base in COUNTS:
        messages = max(50, int(base * scale))
        runs = {name: [] for name in builds}
        for n in range(rounds):
            for name in builds if n % 2 == 0 else reversed(builds):
                runs[name].append(await measure(builds[name], LINTOVAR, count, messages))
        cpu = {name: median([r.cpu for r in runs[name]]) for name in builds}
        served = {name: min(r.served for r in runs[name]) for name in builds}
        dropped = dropped or min(served.values()) < count
        print(
            f"{count:>11} {messages:>9} {micro(cpu['before']):>10} {micro(cpu['after']):>9} "
            f"{served['before']:>5}/{served['after']:<5} "
            f"{speed_up(cpu, served, count):>9}"
        )
    if dropped:
        print(
            "n/a: a build dropped subscribers, so its CPU per delivered message is not comparable"
        )


def speed_up(cpu, served, count):
    if min(served.values()) < count:
        return "n/a"
    return times(cpu["before"], cpu["after"])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--subscribers":
        port, count, messages = map(int, sys.argv[2:5])
        try:
            import uvloop

            uvloop.run(subscribers(port, count, messages))
        except ImportError:
            asyncio.run(subscribers(port, count, messages))
    else:
        parser = arguments.parser(__doc__)
        parser.add_argument(
            "scale",
            nargs="?",
            type=arguments.scale,
            default=1.0,
            help="factor on the messages sent",
        )
        arguments.earlier_build(parser, "lintovar")
        args = parser.parse_args()
        if args.before:
            asyncio.run(compare(args.before, args.rounds, args.scale))
        else:
            asyncio.run(main(args.scale))
