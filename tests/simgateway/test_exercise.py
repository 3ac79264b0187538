"""What the broker does of itself, through bare `ib_async.IB` clients: at expiry the account is
judged whole (the exercises and assignments of one underlying net out), in-the-money value is
never thrown away, and what the account cannot carry is closed at the market's next price; an
account in deficit is acted on; every client is told."""

from datetime import datetime

import pytest
from ib_async import IB, LimitOrder, MarketOrder, Option, Stock

from velkor.sim.broker import SimClock
from velkor.sim.broker.closing import DEFICIT_NOTICE
from velkor.sim.broker.expiry import EXPIRY_NOTICE
from velkor.sim.gateway import SimGateway
from velkor.sim.market import EASTERN

from support.simgateway import WAIT, settle

# SPY closes at 582.70 on Friday 2026-01-09 at seed 105.
CLOSE = 582.70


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


def values(ib) -> dict[str, float]:
    tags = ("AvailableFunds", "ExcessLiquidity", "TotalCashValue", "NetLiquidation")
    return {
        v.tag: float(v.value) for v in ib.accountValues() if v.tag in tags and v.currency == "USD"
    }


def held(ib) -> dict[str, float]:
    return {p.contract.localSymbol or p.contract.symbol: p.position for p in ib.positions()}


async def moved_to(gateway, clients, *when) -> None:
    gateway.clock.set(at(*when))
    await gateway.tick(1)
    await settle(gateway, *clients)


def notices(ib, code) -> list[str]:
    return [text for reqId, c, text in ib.errorsSeen if c == code and reqId == -1]


@pytest.mark.parametrize(
    "legs, at_expiry, at_open, closed",
    [
        # 100 calls 2.70 in the money and 100 puts 4.30 in the money: both exercised, the
        # shares net out, and the account is flat with 7.00 x 100 x 100 more cash
        ([("BUY", 100, 580, "C"), ("BUY", 100, 587, "P")], {}, {}, ""),
        # 30 puts 16.30 in the money: exercised whole (3,000 SPY short, far more than the
        # account carries); the shares it cannot carry are bought back at Monday's open
        ([("BUY", 30, 599, "P")], {"SPY": -3000.0}, {"SPY": -300.0}, "buying 2,700 SPY"),
        # 100 put credit spreads, the short put assigned: 10,000 SPY bought (AvailableFunds
        # about -2.8M); what the account cannot carry is sold at Monday's open
        (
            [("BUY", 100, 573, "P"), ("SELL", 100, 586, "P")],
            {"SPY": 10000.0},
            {"SPY": 300.0},
            "selling 9,700 SPY",
        ),
    ],
    ids=["call and put", "deep in the money", "deficit after assignment"],
)
async def test_expiry_judges_the_account_whole(expiry_day, legs, at_expiry, at_open, closed):
    gateway, ib, other = expiry_day
    for action, quantity, strike, right in legs:
        (option,) = await ib.qualifyContractsAsync(
            Option("SPY", "20260109", strike, right, "SMART")
        )
        trade = ib.placeOrder(option, MarketOrder(action, quantity))
        await settle(gateway, ib, other)
        assert trade.orderStatus.status == "Filled", trade.log
    before = values(ib)

    await moved_to(gateway, (ib, other), 2026, 1, 9, 16, 0, 1)
    assert held(ib) == at_expiry
    expiry = values(ib)
    told = notices(ib, EXPIRY_NOTICE)
    assert told == notices(other, EXPIRY_NOTICE)
    if not closed:
        # every option's value came into cash: nothing lapsed, nothing is closed
        assert told == [] and expiry["NetLiquidation"] == pytest.approx(
            before["NetLiquidation"], abs=1.0
        )
        assert expiry["TotalCashValue"] == pytest.approx(before["TotalCashValue"] + 70_000)
        return
    ((text,),) = [told]
    assert closed in text and "at the market's next price" in text
    assert expiry["AvailableFunds"] < 0  # carried over the weekend: the market is shut

    await moved_to(gateway, (ib, other), 2026, 1, 12, 9, 30, 5)
    assert held(ib) == at_open
    after = values(ib)
    assert after["AvailableFunds"] >= 0 and after["ExcessLiquidity"] >= 0
    (done,) = notices(ib, DEFICIT_NOTICE)
    assert done.startswith("Closed by the broker: ") and notices(other, DEFICIT_NOTICE) == [done]
    # the options' value was kept, less what closing at the next price cost: a lapse of the
    # puts lost 44% of the account
    assert after["NetLiquidation"] > 0.97 * before["NetLiquidation"]
    # a close is the broker's booking, no client's execution
    executions = await ib.reqExecutionsAsync()
    assert len({f.execution.orderId for f in executions}) == len(legs)
    assert {f.contract.secType for f in executions} == {"OPT"}


async def test_an_exercise_that_frees_funds_is_made_in_an_account_short_of_them(expiry_day):
    """Puts against shares held, in an account already short of funds: their exercise sells
    the shares and frees funds, so it is made whole, and nothing is closed or told."""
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
    before = values(ib)["AvailableFunds"]
    assert before < 0

    await moved_to(gateway, (ib,), 2026, 1, 9, 16, 0, 1)

    assert [p.contract.symbol for p in ib.positions()] == ["QQQ"]
    assert values(ib)["AvailableFunds"] > before
    assert notices(ib, EXPIRY_NOTICE) == []


async def test_a_deficit_is_acted_on_at_once_and_told_to_every_client(expiry_day):
    """40 naked NVDA calls, then NVDA 25% higher: the excess liquidity falls below zero. The
    broker cancels the working order that would take funds (another client's), buys back the
    fewest calls that bring the excess liquidity back, and tells both clients."""
    gateway, ib, other = expiry_day
    (nvda,) = await ib.qualifyContractsAsync(Stock("NVDA", "SMART", "USD"))
    price = gateway.model._mark(nvda)
    expiry = gateway.model.market.chains["NVDA"][0][5]
    strike = min(gateway.model.market.ladders["NVDA"][expiry], key=lambda k: abs(k - price * 1.1))
    call, put = await ib.qualifyContractsAsync(
        Option("NVDA", expiry, strike, "C", "SMART"), Option("NVDA", expiry, strike, "P", "SMART")
    )
    sold = ib.placeOrder(call, MarketOrder("SELL", 40))
    await settle(gateway, ib, other)
    assert sold.orderStatus.status == "Filled"
    resting = other.placeOrder(put, LimitOrder("BUY", 5, 0.05))
    await settle(gateway, ib, other)
    assert resting.orderStatus.status == "Submitted"

    gateway.model.setPrice("NVDA", round(price * 1.25, 2))
    await settle(gateway, ib, other)

    assert resting.orderStatus.status == "Cancelled"
    left = held(ib)[call.localSymbol]
    assert -40 < left < 0  # some were bought back, not all
    after = values(ib)
    assert after["ExcessLiquidity"] >= 0
    (text,) = notices(ib, DEFICIT_NOTICE)
    assert notices(other, DEFICIT_NOTICE) == [text]
    assert text.startswith("Account in deficit: excess liquidity -")
    assert f"bought {40 + left:g} {call.localSymbol}" in text and "cancelled order" in text
    # one contract fewer would not have done: each frees about as much as the next would
    freed = gateway.model._excessFreed(gateway.model._holdings[call.conId], 1.0)
    assert after["ExcessLiquidity"] < freed
