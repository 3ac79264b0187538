"""The `simulate` command: a synthetic trade and fill for the host's commission handler."""

import random
from datetime import datetime, timezone, UTC

import pytest
from ib_async import CommissionReport, Fill, Option, Trade

from velkor.cmds.utilities.simulate import IOpSimulate


class Host:
    connected = False
    ib = cache = None

    def __init__(self):
        self.handled = []

    def commissionHandler(self, *args):
        self.handled.append(args)


async def simulate(host, category, params=()):
    command = IOpSimulate(host)
    command.category, command.params = category, list(params)
    return await command.run()


async def test_the_commission_event():
    host = Host()
    random.seed(11)
    expected_id, expected_commission = random.randint(0, 200000), random.gauss(1.24, 1.24)
    random.seed(11)
    assert await simulate(host, "commission") is None
    [(trade, fill, report)] = host.handled
    assert report is None and isinstance(trade, Trade) and isinstance(fill, Fill)
    assert trade.contract == Option(
        conId=650581442,
        symbol="NVDA",
        lastTradeDateOrContractMonth="20240920",
        strike=100.0,
        right="P",
        multiplier="100",
        exchange="SMART",
        currency="USD",
        localSymbol="NVDA  240920P00100000",
        tradingClass="NVDA",
    )
    assert fill.contract.localSymbol == "SPXW  240816P05520000" and fill.contract.strike == 5520.0
    assert trade.order.orderId == trade.orderStatus.orderId == fill.execution.orderId == expected_id
    assert (trade.order.totalQuantity, trade.order.lmtPrice, trade.order.displaySize) == (
        5.0,
        5.77,
        2147483647,
    )
    assert trade.order.deltaNeutralOrderType == "None" and trade.fills == []
    assert [e.time for e in trade.log] == [
        datetime(2024, 8, 7, 1, 47, 27, 517468, tzinfo=UTC),
        datetime(2024, 8, 7, 4, 16, 13, 396221, tzinfo=UTC),
    ]
    ex = fill.execution
    assert (ex.side, ex.shares, ex.price, ex.cumQty, ex.avgPrice) == ("SLD", 2.0, 6.47, 2.0, 6.47)
    assert ex.time == datetime(2024, 8, 16, 10, 8, 56, tzinfo=UTC)
    assert fill.commissionReport == CommissionReport(
        execId="",
        commission=expected_commission,
        currency="",
        realizedPNL=0.0,
        yield_=0.0,
        yieldRedemptionDate=0,
    )


@pytest.mark.parametrize(
    "params, side, shares, price",
    [
        (["qty", "3", "price", "6.5"], "SLD", 3.0, 6.5),
        (["side", "qty", "3"], "qty", 3.0, 6.47),
        (["qty", "1", "qty", "4"], "SLD", 4.0, 6.47),
        (["side", "BOT", "qty"], "BOT", 2.0, 6.47),
        (["qty=5", "price=6.5"], "SLD", 2.0, 6.47),
    ],
)
async def test_parameters(params, side, shares, price):
    host = Host()
    await simulate(host, "commission", params)
    ex = host.handled[0][1].execution
    assert (ex.side, ex.shares, ex.price) == (side, shares, price)


async def test_other_categories_and_bad_numbers():
    host = Host()
    state = random.getstate()
    assert await simulate(host, "execution") is None
    assert host.handled == [] and random.getstate() == state
    with pytest.raises(ValueError):
        await simulate(host, "commission", ["qty", "abc"])
    assert host.handled == []


async def test_through_the_terminal_host(offline_sim_host, logs):
    assert await offline_sim_host.runop("simulate", "COMMISSION qty 3") is None
    assert any("SLD 3 @ 6.47" in r.message for r in logs)
