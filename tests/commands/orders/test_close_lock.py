"""Closes sent by several terminals of one account on one machine at the same moment: each is
judged and sent under the account's close lock, so that the terminals together close a holding
once. Real terminal processes over the wire to one simulated gateway process, each with a data
directory of its own; the final position is read from the gateway's side."""

from __future__ import annotations

import asyncio
import os
import sys

import pytest
from ib_async import IB, MarketOrder, Stock

from support import bounds
from support.session import Launch, Terminal
from support.simgateway import WAIT, gateway_process

pytestmark = pytest.mark.long


async def holding(address: str, clientId: int, buy: float = 0) -> float:
    """The account's AAPL position as the gateway reports it to a client of its own, after
    that client bought `buy` of it at the market."""
    host, port = address.split(":")
    ib = IB()
    await ib.connectAsync(host, int(port), clientId=clientId, timeout=WAIT)
    try:
        if buy:
            (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
            trade = ib.placeOrder(aapl, MarketOrder("BUY", buy))
            await bounds.within(bounds.until(trade.isDone), "the opening buy to fill")
            assert trade.orderStatus.status == "Filled", trade.log
        positions = await asyncio.wait_for(ib.reqPositionsAsync(), WAIT)
        return sum(p.position for p in positions if p.contract.symbol == "AAPL")
    finally:
        ib.disconnect()


def terminals(address: str, tmp_path, count: int, shared: dict) -> list[Terminal]:
    started = []
    for clientId in range(1, count + 1):
        folder = tmp_path / f"terminal-{clientId}"
        (folder / "home").mkdir(parents=True)
        env = dict(os.environ, NO_COLOR="1", HOME=str(folder / "home"), **shared)
        launch = Launch(
            sys.executable,
            folder,
            folder / "data",
            env,
            args=("--ibkr", address, "--client-id", str(clientId)),
        )
        started.append(Terminal(launch))
    return started


@pytest.mark.parametrize("count", [2, 3])
def test_terminals_that_evict_at_once_end_flat(tmp_path, count):
    """Long (about 10 s): a gateway and `count` terminals start as processes."""
    runtime = tmp_path / "runtime"
    runtime.mkdir()
    with gateway_process(sys.executable) as address:
        assert asyncio.run(holding(address, 90, buy=10 * count)) == 10 * count
        shells = terminals(address, tmp_path, count, {"XDG_RUNTIME_DIR": str(runtime)})
        try:
            for shell in shells:  # each knows the holding before any evicts
                shell.type("positions")
                shell.settle()
            for shell in shells:  # the same moment: the lines are written one after another
                shell.type("evict *")
            done = [shell.finish() for shell in shells]
        finally:
            for shell in shells:
                if shell.process.poll() is None:
                    shell.process.kill()
        left = asyncio.run(holding(address, 91))
    said = "\n".join(run.stdout for run in done)
    assert left == 0, said[-6000:]
    # one terminal closed the holding; the others found nothing left to close, none sent a close
    assert said.count(f"done: [AAPL] Sent order 9: SELL {10 * count} MIDPRICE") == 1, said[-6000:]
    assert said.count("error: No positions found for symbol: *") == count - 1, said[-6000:]
    assert "Traceback" not in said
