"""The account outlives a restart of the simulated gateway: kept in its data directory, it comes
back whole to plain `ib_async.IB` clients (cash, positions, working orders, the next order id); a
damaged or oversized file is set aside with a warning, and `fresh` starts a new account."""

import asyncio
import os
from datetime import datetime

import pytest
from ib_async import IB, LimitOrder, MarketOrder, Stock

from velkor.sim.broker import SimClock
from velkor.sim.gateway import SimGateway, kept
from velkor.sim.market import EASTERN

from support.simgateway import WAIT, settle

START = datetime(2026, 1, 7, 11, 0, tzinfo=EASTERN)
TAGS = ("NetLiquidation", "TotalCashValue", "AvailableFunds", "InitMarginReq")


async def started(data_dir, **options) -> tuple[SimGateway, IB]:
    gateway = SimGateway(7, SimClock(START, frozen=True), dataDir=data_dir, **options)
    await gateway.start("127.0.0.1", 0)
    ib = IB()
    await ib.connectAsync(*gateway.address, clientId=1, timeout=WAIT)
    await settle(gateway, ib)
    return gateway, ib


async def stopped(gateway, ib) -> None:
    ib.disconnect()
    await gateway.stop()


def account(ib) -> tuple:
    values = {v.tag: v.value for v in ib.accountValues() if v.tag in TAGS and v.currency == "USD"}
    positions = sorted((p.contract.symbol, p.position, round(p.avgCost, 4)) for p in ib.positions())
    working = sorted(
        (t.order.orderId, t.order.action, t.order.totalQuantity, t.order.lmtPrice)
        for t in ib.openTrades()
    )
    return values, positions, working


async def test_the_account_its_orders_and_next_order_id_outlive_a_restart(tmp_path, logs):
    gateway, ib = await started(tmp_path)
    aapl, msft = await ib.qualifyContractsAsync(
        Stock("AAPL", "SMART", "USD"), Stock("MSFT", "SMART", "USD")
    )
    ib.placeOrder(aapl, MarketOrder("BUY", 10))
    ib.placeOrder(msft, MarketOrder("SELL", 5))
    resting = ib.placeOrder(aapl, LimitOrder("BUY", 7, 100.0))
    await settle(gateway, ib)
    before = account(ib)
    assert len(before[1]) == 2 and len(before[2]) == 1
    await stopped(gateway, ib)
    assert [p.name for p in tmp_path.iterdir()] == [kept.ACCOUNT_FILE]  # no partial file left

    gateway, ib = await started(tmp_path)
    assert account(ib) == before
    # the next order id is past every id used before the restart, and the order works on
    fresh = ib.placeOrder(aapl, LimitOrder("BUY", 1, 100.0))
    await settle(gateway, ib)
    assert fresh.order.orderId > resting.order.orderId and fresh.orderStatus.status == "Submitted"
    (again,) = [t for t in ib.openTrades() if t.order.orderId == resting.order.orderId]
    ib.cancelOrder(again.order)
    await settle(gateway, ib)
    assert again.orderStatus.status == "Cancelled"
    await stopped(gateway, ib)

    gateway, ib = await started(tmp_path, fresh=True)  # a new account, the kept one set aside
    assert account(ib)[1:] == ([], []) and float(account(ib)[0]["TotalCashValue"]) == 100_000.0
    assert any(".set-aside-" in p.name for p in tmp_path.iterdir())
    await stopped(gateway, ib)


@pytest.mark.parametrize(
    "content, why",
    [
        (b"{broken", "does not read as an account"),
        (b'{"version": 1, "seed": 8, "account": "DU1234567"}', "seed 8"),
        (b"[]", "does not read as an account"),
        (b" " * 2048, "over MAX_ACCOUNT_BYTES"),
        (None, "not a regular file"),  # a FIFO: once, the start waited on it for good
    ],
    ids=["damaged", "another market", "not a record", "oversized", "a FIFO"],
)
async def test_a_kept_account_that_does_not_read_is_set_aside_with_a_warning(
    tmp_path, logs, monkeypatch, content, why
):
    monkeypatch.setattr(kept, "MAX_ACCOUNT_BYTES", 1024)
    if content is None:
        os.mkfifo(tmp_path / kept.ACCOUNT_FILE)
    else:
        (tmp_path / kept.ACCOUNT_FILE).write_bytes(content)
    gateway, ib = await started(tmp_path)
    assert account(ib)[1:] == ([], []) and float(account(ib)[0]["TotalCashValue"]) == 100_000.0
    (aside,) = [p for p in tmp_path.iterdir() if ".set-aside-" in p.name]
    assert aside.is_fifo() if content is None else aside.read_bytes() == content
    (warning,) = [m for m in logs.messages("WARNING") if "set aside" in m]
    assert why in warning and "a new account starts" in warning
    await asyncio.wait_for(ib.reqCurrentTimeAsync(), WAIT)
    await stopped(gateway, ib)
