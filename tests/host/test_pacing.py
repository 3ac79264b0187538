"""The terminal at a trader's pace: a line that sends more requests than the client library lets
out at once (45 a second), through the terminal's own process, its pacing on, to the simulated
gateway in a process of its own, and the terminal's host connecting to accounts of many option
positions, each position's P&L asked for. The library sends what it held back from a loop
callback of its own; a host that broke that path left every later request, the trader's order
among them, unsent for good, and never finished connecting to an account of 100 options."""

import asyncio
import os
import sys
import time

import pytest
from ib_async import IB

from support import bounds
from support.simgateway import WAIT, gateway_process, spy_options, working_orders

from velkor.cli import VUZADevovidEdi


@pytest.mark.long
async def test_an_order_after_a_line_of_a_hundred_requests_reaches_the_gateway(tmp_path, data_dir):
    """Long (about 13 s): the terminal and the gateway each start as a process, and the line's 200
    requests go out at the client library's pace, 45 a second."""
    options = spy_options(100)  # a quote each, and each looked up first: over 100 requests
    with gateway_process(sys.executable) as address:
        lines = f"add {' '.join(options)}\nbuy AAPL 7 LMT 100\n"
        done = bounds.run(
            [sys.executable, "-m", "velkor.cli", "--ibkr", address, "--data-dir", str(data_dir)],
            input=lines,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=dict(os.environ, NO_COLOR="1"),
        )
        assert "Exception in callback" not in done.stderr, done.stderr[-2000:]
        assert done.returncode == 0, done.stderr[-2000:]
        placed = [
            (t.contract.symbol, t.order.action, t.order.totalQuantity, t.order.lmtPrice)
            for t in await working_orders(address)
        ]
    assert ("AAPL", "BUY", 7, 100.0) in placed


async def timed_connect(connecting, who: str) -> float:
    """Seconds `connecting` took (it fails when it takes longer than WAIT)."""
    start = time.perf_counter()
    await bounds.within(connecting, f"{who} to connect")
    return time.perf_counter() - start


async def plain_connect(host: str, port: int, clientId: int, positions: int) -> float:
    plain = IB()
    try:
        connecting = plain.connectAsync(host, port, clientId=clientId, timeout=WAIT)
        seconds = await timed_connect(connecting, "a plain client")
        assert len(plain.positions()) == positions
        return seconds
    finally:
        plain.disconnect()


async def terminal_connect(host: str, port: int, clientId: int, positions: int, data_dir) -> float:
    terminal = VUZADevovidEdi.overTheWire(clientId=clientId, dataDir=data_dir / str(clientId))
    try:
        seconds = await timed_connect(terminal.connectGateway(host, port), "the terminal")
        assert len(terminal.ib.positions()) == positions and terminal.summary
        return seconds
    finally:
        terminal.close()
        terminal.exiting = True
        terminal.ib.disconnect()


@pytest.mark.parametrize("positions", [100, 1000])
async def test_the_terminal_connects_to_an_account_of_many_options_as_a_plain_client_does(
    data_dir, positions
):
    """The terminal's own host, the library's pacing on, connects to an account of many option
    positions within 10x a plain client's connect in the same run (healthy: within 3x), the best
    of rounds taken in turn, so that a moment of a busy machine counts for neither."""
    with gateway_process(sys.executable, options=positions) as address:
        host, port = address.split(":")
        plainly, connected = [], []
        for clientId in (1, 2, 3):
            plainly.append(await plain_connect(host, int(port), 10 + clientId, positions))
            connected.append(await terminal_connect(host, int(port), clientId, positions, data_dir))
    assert min(connected) <= 10 * min(plainly), (connected, plainly)
