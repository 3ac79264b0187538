"""Held options at their expiry through a bare `ib_async.IB`: exercise is made only as far as
the account can carry it, the rest lapse, and every client is told."""

from datetime import datetime

import pytest
from ib_async import IB, MarketOrder, Option, Stock

from velkor.sim.broker import SimClock
from velkor.sim.broker.expiry import LAPSED
from velkor.sim.gateway import SimGateway
from velkor.sim.market import EASTERN

from support.simgateway import WAIT, settle


def at(*fields) -> datetime:
    return datetime(*fields, tzinfo=EASTERN)


@pytest.fixture
async def expiry_day():
    """A gateway at seed 105, Friday 2026-01-09 15:57:30 (SPY's options of the day expire at
    16:00), with two clients of its fresh 100,000 USD account; each keeps its errors."""
    gateway = SimGateway(105, SimClock(at(2026, 1, 9, 15, 57, 30), frozen=True))
    await gateway.start("127.0.0.1", 0)
    clients = []
    for clientId in (1, 2):
        ib = IB()
        await ib.connectAsync(*gateway.address, clientId=clientId, timeout=WAIT)
        ib.errorsSeen = []
        ib.errorEvent += lambda r, code, text, c, seen=ib.errorsSeen: seen.append((r, code, text))
        clients.append(ib)
    yield gateway, *clients
    for ib in clients:
        ib.disconnect()
    await gateway.stop()


def funds(ib) -> dict[str, float]:
    tags = ("AvailableFunds", "ExcessLiquidity", "TotalCashValue")
    return {
        v.tag: float(v.value) for v in ib.accountValues() if v.tag in tags and v.currency == "USD"
    }


async def test_an_exercise_the_account_cannot_carry_lapses_and_is_told(expiry_day):
    """150 calls and 150 puts at 583 bought minutes before their expiry: the puts end in the
    money, and exercising them all would sell 15,000 SPY short (about 8.7M USD). As many are
    exercised as the funds carry, the rest lapse, and both clients read why; the account ends
    with its funds above zero."""
    gateway, ib, other = expiry_day
    call, put = await ib.qualifyContractsAsync(
        Option("SPY", "20260109", 583, "C", "SMART"), Option("SPY", "20260109", 583, "P", "SMART")
    )
    bought = [ib.placeOrder(c, MarketOrder("BUY", 150)) for c in (call, put)]
    await settle(gateway, ib, other)
    assert [t.orderStatus.status for t in bought] == ["Filled", "Filled"]
    before = funds(ib)
    assert before["AvailableFunds"] > 90_000

    gateway.clock.set(at(2026, 1, 9, 16, 0, 1))
    await gateway.tick(1)
    await settle(gateway, ib, other)

    told = [(r, code, text) for r, code, text in ib.errorsSeen if code == LAPSED]
    assert told == [e for e in other.errorsSeen if e[1] == LAPSED]
    ((reqId, _, text),) = told
    lapsed = int(text.split(" of the 150 ")[0].rsplit(" ", 1)[1])
    exercised = 150 - lapsed
    assert reqId == -1 and "lapsed at expiry" in text and 0 < exercised < 150
    # the call expired worthless; the puts exercised sold their shares at the strike
    ((spy, shares),) = [(p.contract.symbol, p.position) for p in ib.positions()]
    assert (spy, shares) == ("SPY", -100 * exercised)
    after = funds(ib)
    assert after["TotalCashValue"] == pytest.approx(before["TotalCashValue"] + 58_300 * exercised)
    assert 0 <= after["AvailableFunds"] < before["AvailableFunds"] and after["ExcessLiquidity"] > 0
    # one contract more would not have fitted: its shares take half their value as margin
    (spyStock,) = await ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
    price = gateway.model._mark(spyStock)
    assert after["AvailableFunds"] < 0.5 * 100 * price
    # a lapse trades nothing: the executions are the two purchases
    executions = await ib.reqExecutionsAsync()
    assert sorted(f.execution.execId for f in executions) == sorted(
        f.execution.execId for t in bought for f in t.fills
    )


async def test_an_exercise_that_frees_funds_is_made_in_an_account_short_of_them(expiry_day):
    """Puts against shares held, in an account already short of funds: their exercise sells
    the shares and frees funds, so it is made whole, and nothing is told."""
    gateway, ib, _ = expiry_day
    model = gateway.model
    spy, qqq = await ib.qualifyContractsAsync(
        Stock("SPY", "SMART", "USD"), Stock("QQQ", "SMART", "USD")
    )
    (put,) = await ib.qualifyContractsAsync(Option("SPY", "20260109", 600, "P", "SMART"))
    model.setPosition(spy, 1000)
    model.setPosition(put, 10, 1_700.0)
    model.setPosition(qqq, -1000)
    await settle(gateway, ib)
    before = funds(ib)["AvailableFunds"]
    assert before < 0

    gateway.clock.set(at(2026, 1, 9, 16, 0, 1))
    await gateway.tick(1)
    await settle(gateway, ib)

    assert [p.contract.symbol for p in ib.positions()] == ["QQQ"]
    assert funds(ib)["AvailableFunds"] > before
    assert [e for e in ib.errorsSeen if e[1] == LAPSED] == []
