"""How long a line typed at the terminal waits while web clients flood its gateway endpoint with
small frames (pings by default). The terminal runs as a process on the simulated broker with
its gateway on a free port; the flooding clients live in another process, each writing empty
masked frames as fast as its connection takes them and reading whatever comes back. Printed:
the wait of `math (+ 1 2)` (typed, to its answer in the log) with no flood, then during the
flood, several times.
    .venv/bin/python bench/gateway_ping_flood.py [CLIENTS] [--frame HEX]
The frame is a whole client frame in hex: 898001020304 a ping (the default), 8a8001020304 an
unsolicited pong, 818001020304 an empty text message.
"""

from __future__ import annotations

import argparse
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from harness import arguments, bounded  # noqa: E402
from support.sim import GatewayTerminal  # noqa: E402

HANDSHAKE = (
    b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)
LINE = "math (+ 1 2)"
ANSWER = "[(+ 1 2)]: 3"


def flood(port: int, clients: int, frame: bytes) -> None:
    """The flooding clients, in this process: runs until killed."""
    burst = frame * 10_000
    selector = selectors.DefaultSelector()
    for _ in range(clients):
        conn = socket.create_connection(("127.0.0.1", port))
        conn.sendall(HANDSHAKE)
        conn.setblocking(False)
        selector.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    print("flooding", flush=True)
    while selector.get_map():
        for key, events in selector.select(1):
            conn = key.fileobj
            try:
                if events & selectors.EVENT_READ and not conn.recv(1 << 20):
                    selector.unregister(conn)
                    continue
                if events & selectors.EVENT_WRITE:
                    conn.send(burst)
            except BlockingIOError:
                pass
            except OSError:
                selector.unregister(conn)


def frame(text: str) -> str:
    try:
        bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not bytes in hex") from None
    return text


def main() -> None:
    parser = arguments.parser(__doc__)
    parser.add_argument(
        "clients", nargs="?", type=arguments.count, default=20, help="web clients flooding"
    )
    parser.add_argument(
        "--frame", type=frame, default="898001020304", help="the frame each client sends, in hex"
    )
    parser.add_argument("--flood-port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.flood_port:
        flood(args.flood_port, args.clients, bytes.fromhex(args.frame))
        return

    home = tempfile.mkdtemp()
    os.environ["HOME"] = home
    with GatewayTerminal(Path(home), "--clock", "2026-01-06T10:30") as terminal:
        port = int(terminal.address.split(":")[1].split("/")[0])

        def typed(label: str) -> None:
            started = time.monotonic()
            terminal.type(LINE)
            terminal.errors.until(lambda line: ANSWER in line)
            print(f"{label:<8} {LINE!r} answered in {(time.monotonic() - started) * 1000:8.1f} ms")

        typed("warm-up")
        typed("idle")
        flooder = subprocess.Popen(
            [
                sys.executable,
                __file__,
                str(args.clients),
                "--frame",
                args.frame,
                "--flood-port",
                str(port),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        try:
            bounded.readline(flooder, "the flooding clients' start")
            time.sleep(1.0)
            print(f"{args.clients} clients flooding with {args.frame}:")
            for _ in range(6):
                typed("flood")
                time.sleep(0.2)
        finally:
            bounded.stop(flooder)
        terminal.quit()


if __name__ == "__main__":
    main()
