"""The `orders` command: open orders with their fields, option and combo-leg columns, what
they bring in or cost, the Total row, and each order's event log."""

import pytest
from ib_async import (
    Bag,
    ComboLeg,
    Contract,
    LimitOrder,
    MarketOrder,
    Order,
    Stock,
    StopLimitOrder,
    TagValue,
    TradeLogEntry,
)

from velkor.cmds.portfolio.orders import IOpOrders


@pytest.fixture
async def stocks(sim_host):
    (spy,) = await sim_host.qualify(Stock("SPY", "SMART", "USD"))
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    return spy, aapl


def option(broker, right, index, expiry=3):
    expiries, strikes, _ = broker.market.chains["SPY"]
    return broker.market.option("SPY", expiries[expiry], right, strikes[index])


def combo(*legs):
    return Bag(
        symbol="SPY",
        exchange="SMART",
        currency="USD",
        comboLegs=[ComboLeg(conId=c.conId, ratio=1, action=a, exchange="SMART") for a, c in legs],
    )


def by_id(rows):
    return {r["id"]: r for r in rows}


async def test_amounts_and_total(sim_host, broker, stocks, logs):
    spy, aapl = stocks
    a = broker.addTrade(aapl, StopLimitOrder("BUY", 3, 12, 10))  # the trigger price counts
    b = broker.addTrade(aapl, MarketOrder("SELL", 5))
    c = broker.addTrade(spy, LimitOrder("SELL", 4, 250.125))
    calls = option(broker, "C", 40), option(broker, "C", 42)
    d = broker.addTrade(combo(("BUY", calls[0]), ("SELL", calls[1])), LimitOrder("BUY", 2, -1.5))
    e = broker.addTrade(
        combo(("BUY", calls[0]), ("SELL", calls[1])), StopLimitOrder("BUY", 1, -1.5, 2)
    )
    rows = await sim_host.runop("orders", "")
    got = by_id(rows)
    assert {
        k: (got[t.order.orderId]["lreturn"], got[t.order.orderId]["lcost"])
        for k, t in zip("abcde", [a, b, c, d, e])
    } == {
        "a": ("0.00", "30.00"),
        "b": ("0.00", "0.00"),
        "c": ("1,000.50", "0.00"),
        "d": ("300.00", "0.00"),
        "e": ("-200.00", "0.00"),
    }
    assert rows[-1]["id"] == "Total" and (rows[-1]["lreturn"], rows[-1]["lcost"]) == (
        "1,100.50",
        "30.00",
    )
    assert all(v == "" for k, v in rows[-1].items() if k not in ("id", "lreturn", "lcost"))
    assert list(rows[0]) == [
        "id",
        "parentId",
        "clientId",
        "action",
        "sym",
        "PC",
        "date",
        "strike",
        "xchange",
        "orderType",
        "strategy",
        "params",
        "vol",
        "qty",
        "cashQty",
        "filled",
        "rem",
        "lmt",
        "aux",
        "trail",
        "tif",
        "4-8",
        "lreturn",
        "lcost",
        "occ",
        "legs",
    ]
    # dated rows first (the smaller quantity first among equals), then by symbol
    assert [r["id"] for r in rows] == [
        e.order.orderId,
        d.order.orderId,
        a.order.orderId,
        b.order.orderId,
        c.order.orderId,
        "Total",
    ]


async def test_fields(sim_host, broker, stocks):
    spy, _ = stocks
    order = LimitOrder(
        "BUY",
        10,
        1234.5,
        algoStrategy="Adaptive",
        algoParams=[TagValue("a", "1"), TagValue("b", "x")],
        outsideRth=True,
        tif="GTC",
    )
    trade = broker.addTrade(spy, order, filled=6)
    plain = broker.addTrade(spy, LimitOrder("BUY", 2.5, 1.0))
    got = by_id(await sim_host.runop("orders", "SPY"))
    row = got[trade.order.orderId]
    assert (row["lmt"], row["aux"], row["cashQty"], row["trail"], row["vol"]) == (
        "1,234.50",
        "0.00",
        "",
        "",
        "",
    )
    assert (row["params"], row["strategy"], row["tif"], row["4-8"]) == (
        "a=1, b=x",
        "Adaptive",
        "GTC",
        True,
    )
    assert (row["qty"], row["filled"], row["rem"], row["clientId"], row["parentId"]) == (
        "10",
        "6",
        "4",
        "1",
        "",
    )
    other = got[plain.order.orderId]
    assert (other["qty"], other["filled"], other["4-8"], other["params"]) == ("2", "", "", "")


@pytest.mark.parametrize(
    "limit, shown",
    [(0.4351, "0.4351"), (0.9999, "0.9999"), (0.5, "0.50"), (12345.5, "12,345.50"), (2.12, "2.12")],
)
async def test_a_price_shows_the_decimals_it_carries(sim_host, broker, limit, shown):
    """A sub-dollar limit on a tick of 0.0001 read as two decimals: 0.4351 as 0.44 (above the
    buy's limit), 0.9999 as 1.00."""
    (sndl,) = await sim_host.qualify(Stock("SNDL", "SMART", "USD"))
    trade = broker.addTrade(sndl, StopLimitOrder("BUY", 100, limit, limit))
    (row, _) = await sim_host.runop("orders", "SNDL")
    sent = next(t.order for t in broker.trades() if t.order.orderId == trade.order.orderId)
    assert (row["lmt"], row["aux"]) == (shown, shown)
    assert float(shown.replace(",", "")) == sent.lmtPrice


async def test_options_and_legs(sim_host, broker, stocks):
    c1, c2, p1 = option(broker, "C", 40), option(broker, "C", 42), option(broker, "P", 40)
    late = option(broker, "C", 40, expiry=5)
    single = broker.addTrade(c1, LimitOrder("BUY", 1, 2.0))
    vertical = broker.addTrade(combo(("BUY", c1), ("SELL", c2)), LimitOrder("BUY", 1, 1.0))
    straddle = broker.addTrade(combo(("BUY", c1), ("BUY", p1)), LimitOrder("BUY", 1, 5.0))
    calendar = broker.addTrade(combo(("SELL", c1), ("BUY", late)), LimitOrder("BUY", 1, 1.0))
    mixed = broker.addTrade(combo(("BUY", stocks[1]), ("SELL", c1)), LimitOrder("BUY", 1, 100.0))
    sim_host.conIdCache.pop(c2.conId, None)  # one leg the host must qualify
    got = by_id(await sim_host.runop("orders", ""))
    date = f"{c1.lastTradeDateOrContractMonth[:4]}-{c1.lastTradeDateOrContractMonth[4:6]}-{c1.lastTradeDateOrContractMonth[6:]}"
    row = got[single.order.orderId]
    assert (row["PC"], row["date"], row["strike"], row["occ"], row["legs"]) == (
        "C",
        date,
        c1.strike,
        c1.localSymbol.replace(" ", ""),
        "",
    )
    assert [
        got[t.order.orderId][k]
        for t in (vertical, straddle, calendar)
        for k in ("PC", "date", "strike")
    ] == ["C", date, "", "", date, c1.strike, "C", "", c1.strike]
    assert got[vertical.order.orderId]["legs"].startswith("+1 SPY")
    assert got[vertical.order.orderId]["occ"] == ""
    # a stock leg and an option leg agree on nothing; the mean multiplier is (1 + 100) / 2
    assert [got[mixed.order.orderId][k] for k in ("PC", "date", "strike")] == ["", "", ""]
    assert got[mixed.order.orderId]["lcost"] == "5,050.00"
    assert c2.conId in sim_host.conIdCache


async def test_odd_orders_never_end_the_listing(sim_host, broker, stocks, logs):
    spy, aapl = stocks
    empty = broker.addTrade(
        Bag(symbol="SPY", exchange="SMART", currency="USD"), LimitOrder("BUY", 1, 1.0)
    )
    odd = broker.addTrade(
        aapl, Order(action="HOLD", orderType="LMT", totalQuantity=1, lmtPrice=5.0)
    )
    negative = broker.addTrade(aapl, LimitOrder("SELL", 2, -3.0))
    quiet = broker.addTrade(spy, LimitOrder("BUY", 1, 1.0))
    quiet.log.clear()
    got = by_id(await sim_host.runop("orders", ""))
    assert got[empty.order.orderId]["lcost"] == "1.00" and got[empty.order.orderId]["PC"] == ""
    assert (got[odd.order.orderId]["lreturn"], got[odd.order.orderId]["lcost"]) == ("0.00", "0.00")
    assert got[negative.order.orderId]["lreturn"] == "-6.00"
    assert quiet.order.orderId in got
    warnings = logs.messages("WARNING")
    assert any(
        w.startswith("How did you get a non-BUY AND non-SELL order action? Got: ") for w in warnings
    )
    assert any(w.startswith("How is your order trigger price negative? Order: ") for w in warnings)


async def test_a_leg_that_is_no_option_shows_no_option_fields(sim_host, broker):
    c1 = option(broker, "C", 40)
    trade = broker.addTrade(combo(("BUY", c1), ("SELL", c1)), LimitOrder("BUY", 1, 1.0))
    sim_host.conIdCache[c1.conId] = Contract(
        secType="OPT", conId=c1.conId, localSymbol="SPY BAD", multiplier="100"
    )
    row = by_id(await sim_host.runop("orders", ""))[trade.order.orderId]
    assert (row["PC"], row["date"], row["strike"]) == ("", "", 0.0)


@pytest.mark.in_process  # an order's last log line set by hand: no gateway message says it
async def test_filters_and_show(sim_host, broker, stocks, logs):
    spy, aapl = stocks
    live = broker.addTrade(aapl, LimitOrder("BUY", 1, 1.0))
    gone = broker.addTrade(aapl, LimitOrder("BUY", 1, 1.0))
    gone.log.append(
        TradeLogEntry(gone.log[-1].time, "Inactive", "held")
    )  # the log decides, not the status
    other = broker.addTrade(spy, LimitOrder("BUY", 1, 1.0))
    assert [r["id"] for r in await sim_host.runop("orders", "")] == [
        live.order.orderId,
        other.order.orderId,
        "Total",
    ]
    assert [r["id"] for r in await sim_host.runop("orders", "AAPL AAPL")] == [
        live.order.orderId,
        "Total",
    ]
    assert await sim_host.runop("orders", "aapl") == []
    logs.clear()
    rows = await sim_host.runop("orders", "show AAPL")
    assert [r["id"] for r in rows] == [live.order.orderId, gone.order.orderId, "Total"]
    assert sum(m.startswith("Trade(") for m in logs.messages("INFO")) == 3  # every trade dumped
    lines = [line for m in logs.messages("INFO") for line in m.split("\n")]
    heads = [line for line in lines if line.endswith("EVENT LOG")]
    assert heads == [
        f"[{live.order.orderId} :: AAPL :: ] EVENT LOG",
        f"[{gone.order.orderId} :: AAPL :: ] EVENT LOG",
    ]
    entry = live.log[-1]
    assert (
        f"[{live.order.orderId} :: AAPL :: ] {entry.time}: {entry.status} \u2014\u00a0{entry.message}"
        in lines
    )


@pytest.mark.parametrize(
    "words, line",
    [
        ("AAPL MSFT", "[AAPL, MSFT] No open orders exist for client id 1!"),
        ("", "No open orders exist for client id 1!"),
        ("show", "No open orders exist for client id 1!"),
    ],
)
async def test_nothing_open(sim_host, logs, words, line):
    assert await sim_host.runop("orders", words) == []
    assert logs.messages("INFO")[-1] == line
    assert not any("Row count" in m for m in logs.messages("INFO"))


async def test_follows_the_simulated_fills(sim_host, broker, stocks):
    _, aapl = stocks
    broker.setQuote(aapl, bid=200.0, ask=200.2, last=200.1)
    resting = broker.placeOrder(aapl, LimitOrder("BUY", 5, 190.0))
    filled = broker.placeOrder(aapl, LimitOrder("BUY", 5, 201.0))
    await broker.settle()
    assert [r["id"] for r in await sim_host.runop("orders", "")] == [resting.order.orderId, "Total"]
    assert [e.status for e in resting.log] == ["PendingSubmit", "Submitted"]
    assert filled.log[-1].status == "Filled"


def test_shape(sim_host):
    assert IOpOrders.requires_gateway is True and IOpOrders.__command_names__ == ["orders"]
    assert (
        IOpOrders.__doc__.splitlines()[0]
        == "Show all currently active orders with status and fills."
    )
    assert (
        IOpOrders.__doc__.endswith("orders AAPL\n    ") and len(IOpOrders.__doc__.split("\n")) == 15
    )
    [arg] = IOpOrders(sim_host).argmap()
    assert arg.name == "*symbols" and arg.convert(["aapl", "aapl", "show"]) == {"aapl", "show"}


async def test_needs_the_gateway(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpOrders' requires a live market data gateway"
    ):
        await offline_sim_host.runop("orders", "")
