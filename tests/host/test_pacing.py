"""The terminal at a trader's pace: a line that sends more requests than the client library lets
out at once (45 a second), through the terminal's own process, its pacing on, to the simulated
gateway in a process of its own. The library sends what it held back from a loop callback of its
own; a host that broke that path left every later request, the trader's order among them, unsent
for good."""

import os
import sys

from support import bounds
from support.simgateway import gateway_process, spy_options, working_orders


async def test_an_order_after_a_line_of_a_hundred_requests_reaches_the_gateway(tmp_path, data_dir):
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
