"""The host's events reach the gateway's streamer: quotes, account values, P&L, the connection,
and the formulas over the entries' live bars; a new client's snapshot reads the live host; and
the terminal serving it all with --gateway-port."""

import asyncio
import json
import os
import subprocess
import sys

import pytest
from ib_async import AccountValue

from velkor.cli.streaming import feedStreamer
from velkor.gateway.streamer import DataStreamer
from support.bounds import until, within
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


@pytest.mark.parametrize(
    "currency, text, sent",
    [
        ("USD", "12.5", [{"Probe": 12.5}]),
        ("BASE", "7", [{"Probe": 7.0}]),
        ("EUR", "12.5", []),  # another currency: the host keeps none of it
        ("USD", "INDIVIDUAL", []),  # no number
    ],
)
async def test_account_values_go_out_as_the_host_keeps_them(
    sim_host, broker, feed, fed, currency, text, sent
):
    fed.sent.clear()
    broker.accountValueEvent.emit(AccountValue(sim_host.accountId, "Probe", text, currency, ""))
    await settle(feed)
    assert fed.of("account_update") == sent
    assert sim_host.accountStatus.get("Probe") == (sent[0]["Probe"] if sent else None)


async def test_each_entry_the_host_updated_goes_out_once(sim_host, broker, quoted, feed, fed):
    await quoted("SPY", "QQQ", "AAPL", "SPY260116C00600000")
    await settle(feed)
    updated = []
    sim_host.announcements.entryUpdated += lambda entry: updated.append(entry.name)
    fed.sent.clear()
    broker.step(1)
    await settle(feed)
    await until(lambda: not feed.streamer._quote_timers)
    assert len(updated) == len(sim_host.quoteState)
    assert sorted(q["symbol"] for q in fed.of("quote_update")) == sorted(updated)


async def test_a_broker_batch_makes_no_task_per_entry(sim_host, broker, quoted, feed, fed):
    """The only tasks a batch makes are the streamer's held-back sends, one per key whose burst
    it starts; a batch while those are held back makes none (it only moves their due times)."""
    await quoted("SPY", "QQQ", "AAPL", "SPY260116C00600000")
    streamer = feed.streamer
    await until(lambda: not streamer._quote_timers)
    streamer.QUOTE_THROTTLE_SEC = streamer.QUOTE_MAX_HOLD_SEC = 3600.0
    loop = asyncio.get_running_loop()
    made = []

    def counted(loop, coro, **options):
        task = asyncio.Task(coro, loop=loop, **options)
        made.append(task)
        return task

    held = {}
    loop.set_task_factory(counted)
    try:
        broker.step(1)
        held = dict(streamer._quote_timers)
        assert held.keys() == sim_host.quoteState.keys()
        assert sorted(map(id, made)) == sorted(map(id, held.values()))
        made.clear()
        for _ in range(3):
            broker.step(1)
        assert made == [] and streamer._quote_timers == held
    finally:
        loop.set_task_factory(None)
        for task in held.values():
            task.cancel()


async def test_a_send_that_waits_on_a_client_finishes_as_a_task(sim_host, broker, feed, fed):
    gate = asyncio.Event()
    quick = fed.broadcast_json

    async def slow(msg):
        await gate.wait()
        await quick(msg)

    fed.broadcast_json = slow
    fed.sent.clear()
    broker.setAccountValue("NetLiquidation", "4321")
    assert feed.tasks and fed.sent == []
    gate.set()
    await settle(feed)
    assert {"NetLiquidation": 4321.0} in fed.of("account_update") and not feed.tasks


async def test_a_failing_listener_stops_neither_the_host_nor_the_feed(
    sim_host, broker, quoted, feed, fed, logs
):
    await quoted("SPY", "QQQ")
    await settle(feed)

    def broken(entry):
        raise RuntimeError("listener broke")

    sim_host.announcements.entryUpdated += broken
    fed.sent.clear()
    broker.step(1)
    await settle(feed)
    await until(lambda: not feed.streamer._quote_timers)
    assert sorted(q["symbol"] for q in fed.of("quote_update")) == ["QQQ", "SPY"]
    failures = [r for r in logs if r.level == "ERROR"]
    assert len(failures) == 2 and all(r.exception is not None for r in failures)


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
