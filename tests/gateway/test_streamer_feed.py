"""The host's events reach the gateway's streamer: quotes, account values, P&L, the connection,
and the formulas over the entries' live bars; a new client's snapshot reads the live host; and
the terminal serving it all with --gateway-port."""

import asyncio
import json
import os
import subprocess
import sys

import pytest

from velkor.cli.streaming import feedStreamer
from velkor.gateway.streamer import DataStreamer
from support.bounds import within
from support.sim import MARKET_TIME, GatewayTerminal


class Manager:
    def __init__(self):
        self._connections = {object()}
        self.sent = []

    async def broadcast_json(self, msg):
        self.sent.append(json.loads(json.dumps(msg, default=str)))

    def of(self, kind):
        return [m["data"] for m in self.sent if m["type"] == kind]


@pytest.fixture
def feed(sim_host):
    streamer = DataStreamer(Manager())
    streamer.QUOTE_THROTTLE_SEC = 0.0  # the hold-back is the streamer's own concern
    fed = feedStreamer(sim_host, streamer)
    yield fed
    fed.stop()


@pytest.fixture
def fed(feed):
    return feed.streamer.manager


async def settle(feed):
    for _ in range(5):
        await asyncio.sleep(0)
    await asyncio.gather(*feed.tasks)
    for _ in range(3):
        await asyncio.sleep(0)


async def test_quotes_and_account_values(sim_host, broker, quoted, feed, fed):
    (spy,) = await quoted("SPY")
    fed.sent.clear()
    broker.step(1)
    broker.setAccountValue("NetLiquidation", "123456.5")
    await settle(feed)
    assert {"symbol": "SPY"}.items() <= fed.of("quote_update")[-1].items()
    assert {"NetLiquidation": 123456.5} in fed.of("account_update")

    # The broker repeats every value on each refresh: only changes go out.
    fed.sent.clear()
    broker.setAccountValue("NetLiquidation", "123456.5")
    broker.setAccountValue("TotalCashValue", "7")
    await settle(feed)
    assert fed.of("account_update") == [{"TotalCashValue": 7.0}]


async def test_positions_pnl_and_connection(sim_host, broker, quoted, feed, fed):
    (spy,) = await quoted("SPY")
    broker.setPosition(spy.contract, 10)
    broker.step(1)
    await settle(feed)
    single = [d for d in fed.of("pnlsingle_update") if d["conId"] == spy.contract.conId]
    assert single and list(single[-1]) == [
        "conId",
        "dailyPnL",
        "unrealizedPnL",
        "realizedPnL",
        "position",
        "marketValue",
    ]
    assert single[-1]["position"] == 10
    assert any(
        set(d) == {"DailyPnL", "UnrealizedPnL", "RealizedPnL"} for d in fed.of("account_update")
    )

    broker.disconnect()
    await settle(feed)
    assert fed.of("connection_status")[-1] == {
        "ib_connected": False,
        "account_id": sim_host.accountId,
    }


async def test_live_bars_run_the_formulas(sim_host, broker, quoted, feed, fed):
    import velkor.formulas.indicators  # noqa: F401  (the built-in formulas)

    (spy,) = await quoted("SPY")
    streamer = feed.streamer
    for _ in range(6):
        broker.step(20)
        await settle(feed)
    bars = spy.bars[60]
    assert len(bars.history) >= 1 and bars.current is not None
    updates = [d for d in fed.of("formula_update") if d["symbol"] == "SPY"]
    assert updates and "SMA_20" in updates[-1]["results"]
    assert updates[-1]["results"].keys() == streamer.formula_results["SPY"].keys()


async def test_snapshot_of_the_live_host(sim_host, broker, quoted, feed, fed):
    (spy,) = await quoted("SPY")
    broker.setPosition(spy.contract, -10)
    broker.step(1)

    class Socket:
        texts = []

        async def send_text(self, text):
            self.texts.append(text)

    ws = Socket()
    await feed.streamer.send_snapshot(ws, sim_host)
    account, quotes, connection, positions = (json.loads(t) for t in ws.texts)
    assert account["data"]["NetLiquidation"] == sim_host.accountStatus["NetLiquidation"]
    assert [q["symbol"] for q in quotes["data"]] == list(sim_host.quoteState)
    assert connection["data"] == {"ib_connected": True, "account_id": sim_host.accountId}
    row = positions["data"][str(spy.contract.conId)]
    assert row["symbol"] == "SPY" and row["position"] == -10.0 and row["delta"] == -10.0
    assert row["dollarValue"] == pytest.approx(row["marketValue"], abs=0.01)


def test_the_terminal_streams_its_live_state(tmp_path, data_dir):
    from websockets.asyncio.client import connect

    # a moment inside trading hours: on the machine's clock the market may stand still
    with GatewayTerminal(
        tmp_path, "--tick", "0.05", "--clock", MARKET_TIME.isoformat()
    ) as terminal:
        terminal.type("add SPY")

        async def watch():
            kinds = []
            async with connect(f"ws://{terminal.address}") as ws:
                wanted = {("quote_update", "SPY"), ("formula_update", "SPY")}
                while not wanted <= set(kinds):
                    msg = json.loads(await within(ws.recv(), f"{wanted} from the gateway"))
                    data = msg["data"]
                    kinds.append(
                        (msg["type"], data.get("symbol") if isinstance(data, dict) else None)
                    )
            return kinds

        kinds = asyncio.run(watch())
        assert [k for k, _ in kinds[:4]] == [
            "account_snapshot",
            "quote_snapshot",
            "connection_status",
            "pnlsingle_snapshot",
        ]
        status, errors = terminal.quit()
        assert status == 0, errors
