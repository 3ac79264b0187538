"""The host on a gateway reached over the wire through the real client library: what that client
does differently from the in-process face, and how the host answers it (the account summary
that cannot be read synchronously, the gateway's own clock, a connection made again, an empty
side of the book)."""

import asyncio
import math
from datetime import datetime, timedelta

import pytest
from ib_async import LimitOrder, Stock

from support.sim import MARKET_TIME
from support.simgateway import WAIT, settle
from velkor.cli import VUZADevovidEdi
from velkor.sim.market import EASTERN


@pytest.fixture
def over_the_wire() -> bool:
    return True


async def test_connecting_loads_the_account_and_its_summary(sim_host):
    assert sim_host.accountId == "DU1234567"
    assert sim_host.accountStatus["NetLiquidation"] == 100_000.0
    assert sim_host.summary["NetLiquidation"] == 100_000.0 and "BuyingPower" in sim_host.summary


async def test_an_empty_side_of_the_book_reads_nan(sim_host, broker, quoted):
    (aapl,) = await quoted("AAPL")
    assert aapl.ask > 0
    broker.setQuote(aapl.contract, ask=math.nan)  # the offers are gone
    await broker.settle()
    assert math.isnan(aapl.ask) and aapl.bid > 0


async def test_the_clock_of_a_gateway_is_read_over_the_wire(sim_gateway, data_dir):
    host = await VUZADevovidEdi.gateway(*sim_gateway.address, clientId=7, dataDir=data_dir)
    try:
        # the gateway's simulated clock stands a year away: the host reads it, not its own
        assert host.clockNow() == MARKET_TIME
        sim_gateway.model.clock.advance(90)
        assert host.clockNow() == MARKET_TIME  # read again only when asked
        await host.syncClock()
        assert host.clockNow() == MARKET_TIME + timedelta(seconds=90)
        # a gateway on this machine's time: the host follows the wall clock
        sim_gateway.model.clock.set(datetime.now(EASTERN))
        await host.syncClock()
        assert host.gatewayClock.simulated is None
        assert abs(host.clockNow().timestamp() - datetime.now(EASTERN).timestamp()) < 5
    finally:
        host.exiting = True
        host.ib.disconnect()


async def test_a_connection_made_again_feeds_the_quotes_and_the_profit(sim_host, broker, quoted):
    from velkor.cli.__main__ import Terminal, keepConnected

    (aapl,) = await quoted("AAPL")
    broker.setPosition(aapl.contract, 10, 200.0)
    await broker.settle()
    terminal = Terminal(sim_host)
    keepConnected(sim_host, terminal)
    sim_host.ib.disconnect()  # what `reconnect` does
    await asyncio.wait_for(terminal.awaitReconnection(), WAIT)
    assert sim_host.connected
    broker.setPrice("AAPL", 250.0)
    await settle(sim_host.simGateway, sim_host.ib)
    assert aapl.last == 250.0  # the entry's ticker is fed again
    pnl = sim_host.pnlSingle[aapl.contract.conId]
    assert pnl.position == 10 and pnl.unrealizedPnL == pytest.approx(10 * (250.0 - 200.0))


async def test_a_connection_that_cannot_be_made_again_is_tried_until_it_can(
    sim_host, logs, monkeypatch
):
    from velkor.cli import __main__ as terminal_module

    monkeypatch.setattr(terminal_module, "RECONNECT_DELAY", 0.01)
    terminal = terminal_module.Terminal(sim_host)
    terminal_module.keepConnected(sim_host, terminal)
    gateway = sim_host.simGateway
    address = gateway.address
    await gateway.stop()  # the gateway goes away, and the connection with it
    await asyncio.wait_for(_until(lambda: not sim_host.connected), WAIT)
    await asyncio.wait_for(_until(lambda: len(logs.messages("WARNING")) >= 3), WAIT)
    assert any(m.startswith("Reconnecting failed:") for m in logs.messages("WARNING"))
    await gateway.start(*address)  # back: the next attempt connects
    await asyncio.wait_for(terminal.awaitReconnection(), WAIT)
    assert sim_host.connected


async def _until(condition) -> None:
    while not condition():
        await asyncio.sleep(0.01)


async def test_a_change_of_an_order_that_filled_meanwhile_is_refused(
    sim_host, broker, quoted, monkeypatch
):
    (aapl,) = await quoted("AAPL")
    await sim_host.ib.ready(aapl.contract)
    trade = sim_host.ib.placeOrder(aapl.contract, LimitOrder("BUY", 1, aapl.bid - 1))
    await broker.settle()
    lookUp = sim_host.orders._onTick

    async def slowly(contract, price, side=None):  # the tick look-up takes a while: it fills
        broker.setPrice("AAPL", aapl.bid - 2)
        await broker.settle()
        return await lookUp(contract, price, side)

    monkeypatch.setattr(sim_host.orders, "_onTick", slowly)
    with pytest.raises(ValueError, match=f"Order {trade.order.orderId} is no longer working"):
        await sim_host.safeModify(aapl.contract, trade.order, lmtPrice=aapl.bid - 0.5)
    assert trade.orderStatus.status == "Filled"


async def test_only_a_line_after_one_that_sent_requests_waits_for_the_gateway(
    sim_gateway, data_dir, monkeypatch
):
    """Quick lines make no round trip to the gateway (one before every line, held behind the
    client library's pacing, stalled lines); a line after one whose order filled reads what
    followed first (the position's P&L, which the host asks for when the fill comes), however
    late the gateway answers, through one clock request: the gateway answers it after the rest.
    Counted from the gateway's side."""
    import io

    from velkor.cli import __main__ as terminal_main
    from velkor.sim.gateway import session

    asked = []
    answerClock, answerProfit = session.HANDLERS[49], session.HANDLERS[94]

    async def clockAsked(s, f):
        asked.append(1)
        await answerClock(s, f)

    async def profitLate(s, f):  # the gateway answers a position's P&L a while after it came
        await asyncio.sleep(0.05)
        await answerProfit(s, f)

    monkeypatch.setitem(session.HANDLERS, 49, clockAsked)
    monkeypatch.setitem(session.HANDLERS, 94, profitLate)
    host = await VUZADevovidEdi.gateway(*sim_gateway.address, clientId=7, dataDir=data_dir)
    try:
        out = io.StringIO()
        terminal = terminal_main.Terminal(host, out=out)
        await terminal.runLine("alias")  # the connection's own requests, answered before it
        asked.clear()
        for line in ("alias", "math (+ 1 2)") * 3:
            await terminal.runLine(line)
        assert asked == [] and host.clockNow() == MARKET_TIME
        await terminal.runLine("buy AAPL 10 MKT")
        asked.clear()
        out.seek(0)
        out.truncate()
        await terminal.runLine("positions")
        assert asked == [1]
        following = out.getvalue()
        await settle(sim_gateway, host.ib)  # everything the gateway will send has arrived
        out.seek(0)
        out.truncate()
        await terminal.runLine("positions")
        assert following == out.getvalue() and "dailyPNL" in following
    finally:
        host.exiting = True
        host.ib.disconnect()
