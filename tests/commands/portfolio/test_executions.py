"""The `executions` command: the session's fills with commissions and realized profit, the
summary rows, the summary per order and the profit tables by half hour and trading day."""

import asyncio
from datetime import datetime, timedelta

import pandas as pd
import pytest
from ib_async import LimitOrder, MarketOrder, Stock

from halvix import frame
from support.bounds import loop_hold
from halvix.numeric import fmtPrice
from velkor.sim.market import EASTERN
from velkor.cmds.portfolio.executions import IOpExecutions


@pytest.fixture
def printed(monkeypatch):
    """(caption, table) of every table printed."""
    seen = []
    original = frame._printFrameInWorker

    def keep(site, df, caption="", *args):
        seen.append((caption, df.copy()))
        return original(site, df, caption, *args)

    monkeypatch.setattr(frame, "_printFrameInWorker", keep)
    return seen


def at(clock, hour, minute):
    clock.set(datetime(2026, 1, 6, hour, minute, tzinfo=EASTERN))


async def trade(broker, contract, action, quantity, clientId=0, order=None):
    order = order or MarketOrder(action, quantity)
    order.clientId = clientId
    broker.placeOrder(contract, order)
    await broker.settle()


@pytest.fixture
async def fills(sim_host, broker, clock):
    """Five fills of five orders: AAPL bought 100 @ 100.25 at 09:31 (average cost 100.26 with its
    1.00 commission), 60 sold @ 101 at 11:02 (+43.40 after its 1.00 commission), SPY bought 10 @
    500.5 by client 5 at 11:02, one SPY call bought @ 2.125 at 11:10 (0.65 commission), the last
    40 AAPL sold @ 101 at 18:05, in the extended hours (+28.60, next day)."""
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    expiries, strikes, _ = broker.market.chains["SPY"]
    call = broker.market.option("SPY", expiries[3], "C", strikes[40])
    at(clock, 9, 31)
    broker.setQuote(aapl, bid=100.0, ask=100.25, last=100.0)
    await trade(broker, aapl, "BUY", 100)
    at(clock, 11, 2)
    broker.setQuote(aapl, bid=101.0, ask=101.25, last=101.0)
    await trade(broker, aapl, "SELL", 60)
    broker.setQuote(spy, bid=500.0, ask=500.5, last=500.0)
    await trade(broker, spy, "BUY", 10, clientId=5)
    at(clock, 11, 10)
    broker.setQuote(call, bid=2.0, ask=2.125, last=2.0)
    await trade(broker, call, "BUY", 1)
    at(clock, 18, 5)  # after the close: a marketable limit that may fill outside regular hours
    await trade(broker, aapl, "SELL", 40, order=LimitOrder("SELL", 40, 101.0, outsideRth=True))
    await sim_host.loadExecutions()  # another client's fills reach this one when asked for
    return call


def money(*values):
    return [fmtPrice(v) for v in values]


# What the two AAPL sales realize, computed as the broker does (figures as fmtPrice shows them).
FIRST_SALE = 60 * (101 - 100.26) - 1.0  # 43.40
LAST_SALE = 40 * (101 - 100.26) - 1.0  # 28.60


async def test_fill_table(sim_host, fills, printed):
    rows = await sim_host.runop("executions", "")
    assert len(rows) == 5 + 6 and list(rows[0]) == [
        "clientId",
        "secType",
        "conId",
        "symbol",
        "conDate",
        "right",
        "strike",
        "date",
        "exchange",
        "tradingClass",
        "localSymbol",
        "time",
        "timestamp",
        "orderId",
        "side",
        "shares",
        "cumQty",
        "price",
        "total",
        "realizedPNL",
        "RPNL_each",
        "commission",
        "c_each",
        "c_pct",
        "c_pct_RPNL",
        "dayProfit",
    ]
    body, summary = rows[:5], rows[5:]
    assert [(r["time"], r["orderId"], r["clientId"], r["side"]) for r in body] == [
        ("09:31:00", "1", "1", "BOT"),
        ("11:02:00", "2", "1", "SLD"),
        ("11:02:00", "3", "5", "BOT"),
        ("11:10:00", "4", "1", "BOT"),
        ("18:05:00", "5", "1", "SLD"),
    ]
    assert [r["date"] for r in body] == ["2026-01-06"] * 5
    assert body[0]["timestamp"] == pd.Timestamp("2026-01-06 09:31", tz="US/Eastern")
    assert [r["total"] for r in body] == money(
        10025.0, 6060.0, 5005.0, 212.0, 4040.0
    )  # 2.125 rounds to 2.12
    assert [r["realizedPNL"] for r in body] == money(0, FIRST_SALE, 0, 0, LAST_SALE)
    assert [r["dayProfit"] for r in body] == money(
        0, FIRST_SALE, FIRST_SALE, FIRST_SALE, FIRST_SALE + LAST_SALE
    )
    assert [r["c_each"] for r in body] == money(0.01, 1 / 60, 0.1, 0.65, 0.025)
    assert [r["c_pct"] for r in body] == money(
        1 / 10026, 1 / 6061, 1 / 5006, 0.65 / 212.65, 1 / 4041
    )
    assert [r["c_pct_RPNL"] for r in body] == money(
        1.0, 2 / (FIRST_SALE + 2), 1.0, 1.0, 2 / (LAST_SALE + 2)
    )
    assert body[1]["RPNL_each"] == fmtPrice(FIRST_SALE / 60)
    assert body[3]["conDate"] == fills.lastTradeDateOrContractMonth and body[3]["right"] == "C"

    assert [r["conId"] for r in summary] == [-1] * 6
    assert all(
        r[k] == ""
        for r in summary
        for k in ("clientId", "orderId", "side", "date", "time", "timestamp")
    )
    shares = [211.0, 111.0, 100.0]
    prices = [804.875, 602.875, 202.0, -400.875]
    assert [r["shares"] for r in summary] == money(*shares, 0, 80.0, (633 + 80) / 9)
    assert [r["price"] for r in summary] == money(
        *prices, 101.0, (sum([100.25, 101, 500.5, 2.125, 101]) + sum(prices) + 101) / 10
    )
    assert [r["total"] for r in summary] == money(25342.0, 15242.0, 10100.0, -5142.0, 0, 0)
    assert [r["commission"] for r in summary] == money(4.65, 2.65, 2.0, 0, 0, 0)
    each = [0.01, 1 / 60, 0.1, 0.65, 0.025]
    assert [r["c_each"] for r in summary] == money(0, 0, 0, 0, 0.025, (sum(each) + 0.025) / 6)
    assert summary[0]["realizedPNL"] == "0.00"


async def test_summaries(sim_host, fills, printed):
    await sim_host.runop("executions", "")
    captions = [caption for caption, _ in printed]
    assert captions == [
        "Execution Summary",
        "Profit by Half Hour for Trading Day 2026-01-06",
        "Profit by Half Hour for Trading Day 2026-01-07",
        "Profit by Trading Day",
        "Execution Summary by Complete Order",
    ]
    tables = dict(printed)
    day = tables["Profit by Half Hour for Trading Day 2026-01-06"]
    assert [str(label) for label in day.index] == [
        "2026-01-06 09:30:00-05:00",
        "2026-01-06 10:00:00-05:00",
        "2026-01-06 10:30:00-05:00",
        "2026-01-06 11:00:00-05:00",
        "sum",
    ]
    counts = [
        ("orderId", "orders"),
        ("orderId", "executions"),
        ("profit", "count"),
        ("loss", "count"),
        ("opening", "nunique"),
        ("closing", "nunique"),
    ]
    assert [list(day[c]) for c in counts] == [
        [1, 0, 0, 3, 4],
        [1, 0, 0, 3, 4],
        [0, 0, 0, 1, 1],
        [0, 0, 0, 0, 0],
        [1, 0, 0, 2, 3],
        [0, 0, 0, 1, 1],
    ]
    assert list(day[("realizedPNL", "sum")])[:4] == money(0, 0, 0, FIRST_SALE)
    assert list(day[("dayProfit", "")])[:4] == money(0, 0, 0, FIRST_SALE)

    late = tables["Profit by Half Hour for Trading Day 2026-01-07"]
    assert [str(label) for label in late.index] == ["2026-01-06 18:00:00-05:00", "sum"]

    days = tables["Profit by Trading Day"]
    assert [str(d.date()) for d in days.index] == ["2026-01-06", "2026-01-07"]
    assert (
        list(days[("realizedPNL", "sum")])
        == list(days[("totalProfit", "")])
        == money(FIRST_SALE, LAST_SALE)
    )
    assert [list(days[c]) for c in counts] == [[4, 1], [4, 1], [1, 1], [0, 0], [3, 0], [1, 1]]

    orders = tables["Execution Summary by Complete Order"]
    assert [key[:2] for key in orders.index] == [
        ("1", "BOT"),
        ("2", "SLD"),
        ("3", "BOT"),
        ("4", "BOT"),
        ("5", "SLD"),
    ]
    first = orders.iloc[0]
    assert (
        first[("date", "min")],
        first[("time", "start")],
        first[("price", "mean")],
        first[("shares", "sum")],
    ) == ("2026-01-06", "09:31:00", fmtPrice(100.25), fmtPrice(100.0))
    assert first[("duration", "")] == 0 and first[("c_pct", "")] == pytest.approx(1 / 10026)


@pytest.mark.parametrize(
    "words, orders, refreshed",
    [
        (":m aapl", ["1", "2", "5"], 0),
        (":SELF", ["1", "2", "4", "5"], 0),
        ("spy", ["3", "4"], 0),  # the option fill by its contract's symbol
        (":r :UPDATE spy spy", ["3", "4"], 1),
    ],
)
async def test_filters(sim_host, fills, printed, monkeypatch, words, orders, refreshed):
    calls = []
    original = sim_host.loadExecutions

    async def load():
        calls.append(1)
        await original()

    monkeypatch.setattr(sim_host, "loadExecutions", load)
    rows = await sim_host.runop("executions", words)
    assert [r["orderId"] for r in rows[:-6]] == orders and len(calls) == refreshed
    if "spy" in words:
        assert printed[0][0] == "Execution Summary Filtered for: SPY"


@pytest.mark.parametrize(
    "words, line",
    [
        ("msft aapl2", "[AAPL2 MSFT] No execution history found!"),
        (":m tsla", "[TSLA] No execution history found!"),
    ],
)
async def test_nothing_matches(sim_host, fills, printed, logs, words, line):
    assert await sim_host.runop("executions", words) == []
    assert logs.messages("INFO")[-1] == line and printed == []


async def test_self_without_own_fills(sim_host, broker, printed, logs):
    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    await trade(broker, spy, "BUY", 1, clientId=9)
    await sim_host.loadExecutions()
    assert await sim_host.runop("executions", ":s") == []
    assert logs.messages("INFO")[-1] == "[] No execution history found!"


async def test_no_fills(sim_host, printed, logs):
    assert await sim_host.runop("executions", "") == []
    assert (
        logs.messages("INFO") == ["No Contracts", "No Executions", "No Commissions"]
        and printed == []
    )


async def test_a_division_by_zero_is_shown_as_text(sim_host, broker, clock, printed):
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    broker.setQuote(aapl, bid=100.0, ask=100.5, last=100.0)
    await trade(broker, aapl, "BUY", 10)
    broker.setQuote(aapl, bid=100.35, ask=100.5, last=100.35)
    # realized 4 x (100.35 - 100.60, the cost with the buy's commission) less the 1.00 commission:
    # -2 x commission
    await trade(broker, aapl, "SELL", 4)
    rows = await sim_host.runop("executions", "")
    assert rows[1]["realizedPNL"] == fmtPrice(-2.0) and rows[1]["c_pct_RPNL"] == "inf"
    assert [caption for caption, _ in printed][-1] == "Execution Summary by Complete Order"


async def test_a_thousand_fills_hold_the_loop_no_longer_than_a_tenth_of_a_second(
    sim_host, broker, clock
):
    stocks = [(await sim_host.qualify(Stock(s, "SMART", "USD")))[0] for s in ("AAPL", "SPY")]
    at(clock, 9, 31)
    for i in range(1000):
        order = MarketOrder("BUY" if i % 4 < 2 else "SELL", 10)
        broker.placeOrder(stocks[i % 2], order)
        clock.set(clock.now() + timedelta(seconds=20))
    await broker.settle()
    await sim_host.runop("executions", "")  # the first use of what the tables need is apart
    idle, _ = await loop_hold(asyncio.sleep(0.3))
    held, rows = await loop_hold(sim_host.runop("executions", ""))
    assert len(rows) == 1000 + 6  # every fill and the summary rows
    assert held <= idle + 0.100, f"the loop held {held * 1e3:.0f} ms (idle {idle * 1e3:.1f} ms)"


def test_shape(sim_host):
    assert IOpExecutions.requires_gateway is True and IOpExecutions.__command_names__ == [
        "executions"
    ]
    assert IOpExecutions.__doc__.splitlines()[0] == (
        "Display all executions (fills) for the current day with commissions and PnL."
    )
    [arg] = IOpExecutions(sim_host).argmap()
    assert arg.desc == "Optional symbols to filter for in result listings"
    assert arg.convert([":r", "aapl", "AAPL"]) == {":R", "AAPL"}


async def test_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpExecutions' requires a live market data gateway"
    ):
        await offline_sim_host.runop("executions", "")
