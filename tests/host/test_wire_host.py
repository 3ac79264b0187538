"""The host on a gateway reached over the wire through the real client library: what that client
does differently from the in-process face, and how the host answers it (the account summary
that cannot be read synchronously, the gateway's own clock, a connection made again, an empty
side of the book)."""

import asyncio
import math
import time
from datetime import datetime, timedelta

import pytest
from ib_async import LimitOrder, Stock

from support.bounds import until
from support.sim import MARKET_TIME
from support.simgateway import WAIT, settle
from velkor.cli import VUZADevovidEdi
from velkor.ordergate import OrderRefused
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


async def test_a_gateway_gone_away_is_said_once_retried_quietly_and_said_back(
    sim_host, logs, caplog, monkeypatch
):
    """A stopped gateway printed four lines every 2 s, a typed command waited 30 s for it and
    the connection's return was never said."""
    import io

    from support import bounds
    from velkor.cli import __main__ as terminal_module
    from velkor.cli import reconnection

    monkeypatch.setattr(reconnection, "RECONNECT_DELAY", 0.01)
    out = io.StringIO()
    terminal = terminal_module.Terminal(sim_host, out=out)
    terminal_module.keepConnected(sim_host, terminal)
    gateway = sim_host.simGateway
    address = gateway.address
    where = f"{address[0]}:{address[1]}"
    attempts = []
    real = reconnection.Reconnection._attempt

    async def attempt(self):
        attempts.append(sim_host.connected)
        return await real(self)

    monkeypatch.setattr(reconnection.Reconnection, "_attempt", attempt)
    # the host's own runop (the fixture's reads the gateway's clock around each command)
    monkeypatch.setattr(sim_host, "runop", VUZADevovidEdi.runop.__get__(sim_host))
    caplog.set_level("DEBUG", logger="ib_async")
    await gateway.stop()  # the gateway goes away, and the connection with it
    await bounds.until(lambda: len(attempts) >= 5)
    assert not sim_host.connected and not any(attempts)  # `connected` is false at once
    assert [(r.level, r.message) for r in logs if r.level in ("WARNING", "ERROR")] == [
        ("WARNING", f"Disconnected from the broker gateway at {where}; reconnecting every 0.01 s")
    ]
    assert [r for r in caplog.records if r.levelno >= 30] == []  # the client library is quiet
    # A command that needs the broker is refused at once (never waits for the gateway), with
    # the command base's own text and the terminal's line under it.
    line = asyncio.ensure_future(terminal.runLine("quote AAPL"))
    await bounds.until(line.done)
    assert reconnection_active(terminal) and out.getvalue().splitlines() == [
        "error: Command 'IOpQuote' requires a live market data gateway (e.g. --ibkr). Start "
        "velkor with --ibkr to enable this command.",
        f"not connected to the broker gateway at {where}; reconnecting",
    ]
    assert terminal.failures == 1
    await gateway.start(*address)  # back: the next attempt connects, and says so once
    await bounds.until(lambda: sim_host.connected and not reconnection_active(terminal))
    assert logs.messages("INFO")[-1] == f"Connected again to the broker gateway at {where}"
    await terminal.runLine("alias")
    assert terminal.failures == 1


async def test_a_connection_the_gateway_resets_is_said_once_in_words(
    sim_host, logs, caplog, monkeypatch
):
    """A gateway that reset the connection (it drops a client that leaves its answers unread)
    showed the client library's bare "[Errno 104] Connection reset by peer" above the
    terminal's own line of the loss."""
    import io
    import socket
    import struct

    from support import bounds
    from velkor.cli import __main__ as terminal_module
    from velkor.cli import reconnection

    monkeypatch.setattr(reconnection, "RECONNECT_DELAY", 0.01)
    terminal = terminal_module.Terminal(sim_host, out=io.StringIO())
    terminal_module.keepConnected(sim_host, terminal)
    gateway = sim_host.simGateway
    where = "{}:{}".format(*gateway.address)
    caplog.set_level("DEBUG", logger="ib_async")
    (session,) = gateway._connections
    reset = struct.pack("ii", 1, 0)  # closed at once with a reset, not an orderly close
    session.writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
    session.drop()
    await bounds.until(lambda: logs.messages("WARNING"))  # the loss, said
    await bounds.until(lambda: sim_host.connected and not reconnection_active(terminal))
    assert [(r.level, r.message) for r in logs if r.level in ("WARNING", "ERROR")] == [
        (
            "WARNING",
            f"Disconnected from the broker gateway at {where} (connection reset by peer); "
            "reconnecting every 0.01 s",
        )
    ]
    assert [r.getMessage() for r in caplog.records if r.levelno >= 30] == []


async def test_a_refusal_before_the_loss_is_told_still_says_the_gateway_is_being_reconnected(
    sim_host, logs, monkeypatch
):
    """A line that came after the client library knew the connection was gone, and before its
    event told the host, was refused without the terminal's line: the loss was said later."""
    import io

    from velkor.cli import __main__ as terminal_module
    from velkor.cli import reconnection

    monkeypatch.setattr(reconnection, "RECONNECT_DELAY", 0.01)
    out = io.StringIO()
    terminal = terminal_module.Terminal(sim_host, out=out)
    terminal_module.keepConnected(sim_host, terminal)
    monkeypatch.setattr(sim_host, "runop", VUZADevovidEdi.runop.__get__(sim_host))
    address = sim_host.simGateway.address
    where = f"{address[0]}:{address[1]}"
    monkeypatch.setattr(type(sim_host), "connected", property(lambda host: False))
    await terminal.runLine("quote AAPL")
    assert out.getvalue().splitlines()[-1] == (
        f"not connected to the broker gateway at {where}; reconnecting"
    )
    assert logs.messages("WARNING") == [
        f"Disconnected from the broker gateway at {where}; reconnecting every 0.01 s"
    ]
    monkeypatch.undo()
    terminal.leaving = True
    await terminal.reconnection.task


def reconnection_active(terminal) -> bool:
    return terminal.reconnection.active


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
    changed = await sim_host.safeModify(aapl.contract, trade.order, lmtPrice=aapl.bid - 0.5)
    # the gate judges the change as it goes out: the order it would change has ended
    with pytest.raises(OrderRefused, match=f"Order {trade.order.orderId} is no longer working"):
        sim_host.ib.placeOrder(aapl.contract, changed)
    assert trade.orderStatus.status == "Filled"


async def test_the_option_market_value_follows_the_portfolio_without_a_walk_per_account_value(
    sim_host, broker, monkeypatch
):
    """Each fill of an account of many options brings dozens of account values (each twice: the
    account's subscription and its sub-account's): none of them reads the whole portfolio again,
    and the option market value derived is the options' own as positions are opened and closed."""
    from ib_async import IB, MarketOrder

    market = broker.market
    expiry = market.chainOf("SPY")[0][0]
    options = [
        market.option("SPY", expiry, right, strike)
        for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - 600))[:30]
        for right in "CP"
    ]
    for k, option in enumerate(options[:-1]):
        broker.setPosition(option, 1 if k % 3 else -1, 100.0)
    await broker.settle()
    walks, values = [], []
    portfolio = IB.portfolio
    monkeypatch.setattr(IB, "portfolio", lambda ib, *a: walks.append(1) or portfolio(ib, *a))
    sim_host.ib.accountValueEvent += lambda value: values.append(value)

    def held() -> float:
        mv = [i.marketValue for i in sim_host.ib.portfolio() if i.contract.secType == "OPT"]
        return round(sum(mv, 0.0), 2)

    for option, order in [
        (options[-1], MarketOrder("BUY", 2)),
        (options[1], MarketOrder("SELL", 1)),
    ]:
        trade = broker.placeOrder(option, order)  # one opened, one closed
        await broker.settle()
        assert trade.orderStatus.status == "Filled", trade.orderStatus
        assert len(values) > 10 and not walks, (len(values), len(walks))
        assert sim_host.accountStatus["OptionMarketValue"] == held() != 0
        walks.clear(), values.clear()
    assert options[1].conId not in {i.contract.conId for i in sim_host.ib.portfolio()}


@pytest.mark.parametrize("beyond", [50, 250], ids=["the minimum", "per share"])
async def test_an_order_filled_a_level_at_a_time_pays_the_commission_of_one_order(
    sim_host, broker, quoted, monkeypatch, beyond
):
    """A market order larger than the touch fills a level of the book at a time; the schedule
    (0.005 a share, at least 1.00 an order) is the order's, so the pieces pay it once between
    them: 1.00 for 150 shares and 1.75 for 350, never a minimum a piece."""
    from ib_async.client import Client

    monkeypatch.setattr(sim_host._broker.client, "MaxRequests", Client.MaxRequests)  # paced
    (aapl,) = await quoted("AAPL")
    cash = broker.cash
    touch = aapl.askSize
    shares = touch + beyond
    answer = await sim_host.runop("buy", f"AAPL {shares:g} MKT")
    await broker.settle()
    (trade,) = [t for t in broker.trades() if t.order.orderId == answer["orderId"]]
    assert [f.execution.shares for f in trade.fills] == [touch, beyond]  # two levels
    owed = max(0.005 * shares, 1.0)
    # what the gateway charged, what the host was told, and the cash it took
    assert sum(f.commissionReport.commission for f in trade.fills) == pytest.approx(owed)
    told = [f for f in sim_host.ib.fills() if f.execution.orderId == trade.order.orderId]
    assert sum(f.commissionReport.commission for f in told) == pytest.approx(owed)
    paid = sum(f.execution.shares * f.execution.price for f in trade.fills) + owed
    assert broker.cash == pytest.approx(cash - paid)


async def test_a_slow_gateway_is_asked_the_time_once_for_the_lines_that_follow(
    sim_gateway, data_dir, monkeypatch
):
    """A gateway that answers slower than a line waits (a busy market): the line after one that
    sent requests waits its bound once, and the quick lines after it, which sent nothing, neither
    ask again nor wait (before, each line asked again and waited its bound, for as long as the
    gateway was behind); the end of a quote's market data, which has no answer, makes the next
    line wait for none. Counted from the gateway's side."""
    import io

    from velkor.cli import __main__ as terminal_main
    from velkor.cli.terminal import running
    from velkor.sim.gateway import session

    asked, late = [], asyncio.Event()
    answerClock = session.HANDLERS[49]

    async def clockLate(s, f):
        asked.append(1)
        await late.wait()
        await answerClock(s, f)

    host = await VUZADevovidEdi.gateway(*sim_gateway.address, clientId=7, dataDir=data_dir)
    monkeypatch.setitem(session.HANDLERS, 49, clockLate)
    # A bound long beside the quick lines' own time, however busy the machine: a line that
    # waited it shows.
    monkeypatch.setattr(running, "SETTLE_WAIT", 2.0)
    try:
        terminal = terminal_main.Terminal(host, out=io.StringIO())
        late.set()
        await terminal.runLine("add AAPL")
        await host.gatewayClock.sync()  # all of it answered, then a line that sends requests
        await terminal.runLine("add MSFT")
        late.clear()  # the gateway answers the time only once the lines have run
        asked.clear()
        took = await quick_lines(terminal)
        assert asked == [1]  # one request
        late.set()
        await until(lambda: not host.gatewayClock.pending)
        alone = await quick_lines(terminal)  # the same lines with nothing to wait for, beside them
        assert took - alone < 3 * running.SETTLE_WAIT, (took, alone)  # one wait, not eight
        await terminal.runLine("rm AAPL MSFT")
        await terminal.runLine("math 1")
        assert asked == [1] and not host.quoteState
    finally:
        host.exiting = True
        host.ib.disconnect()


async def quick_lines(terminal) -> float:
    """Seconds eight lines that send nothing take."""
    start = time.monotonic()
    for _ in range(8):
        await terminal.runLine("math 1")
    return time.monotonic() - start


async def test_a_reading_of_the_gateways_clock_on_its_way_holds_no_line(
    sim_gateway, data_dir, monkeypatch
):
    """The terminal reads a gateway's own clock in the background (`followClock`); a busy gateway
    answers it late. The lines typed meanwhile sent nothing, so none waits for that reading (each
    waited for it, up to its bound: the longest line waits of a busy market's terminal)."""
    import io

    from velkor.cli import __main__ as terminal_main
    from velkor.cli.terminal import running
    from velkor.sim.gateway import session

    answerClock = session.HANDLERS[49]
    release = asyncio.Event()

    async def clockHeld(s, f):
        await release.wait()
        await answerClock(s, f)

    host = await VUZADevovidEdi.gateway(*sim_gateway.address, clientId=7, dataDir=data_dir)
    try:
        terminal = terminal_main.Terminal(host, out=io.StringIO())
        await terminal.runLine("alias")  # the connection's own requests, answered before it
        await until(lambda: not host.gatewayClock.pending)
        monkeypatch.setitem(session.HANDLERS, 49, clockHeld)
        monkeypatch.setattr(running, "SETTLE_WAIT", 10 * WAIT)  # a wait would show
        following = asyncio.create_task(host.syncClock())
        await until(lambda: host.gatewayClock.readings)
        for _ in range(3):
            await asyncio.wait_for(terminal.runLine("math 1"), WAIT)
        release.set()
        await asyncio.wait_for(following, WAIT)
    finally:
        host.exiting = True
        host.ib.disconnect()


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
    from velkor.cli.terminal import running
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
    # However late: on a busy machine the gateway's answers (each P&L request a while, in turn)
    # can take longer than the bound a line waits by default.
    monkeypatch.setattr(running, "SETTLE_WAIT", WAIT)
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


async def test_order_event_times_read_in_new_york_on_the_hosts_clock(
    sim_host, broker, quoted, logs
):
    """Order events read in UTC on this machine's date (2026-12-18 06:14) while the session's
    clock, and every log line, said 10:35 on 12-17."""
    (aapl,) = await quoted("AAPL")
    await sim_host.ib.ready(aapl.contract)
    trade = sim_host.ib.placeOrder(aapl.contract, LimitOrder("BUY", 1, aapl.bid - 1))
    await broker.settle()
    answer = await sim_host.runop("orders")
    assert answer[0]["id"] == trade.order.orderId
    lines = [line for m in logs.messages("INFO") for line in m.split("\n")]
    events = [line for line in lines if line.startswith(f"[{trade.order.orderId} :: AAPL")]
    assert events[1:] == [
        f"[{trade.order.orderId} :: AAPL :: ] 2026-01-06 10:30:00-05:00: {status} \u2014\u00a0"
        for status in ("PendingSubmit", "Submitted")
    ]
    broker.clock.advance(90)  # the fill happens later by the gateway's clock than the host read
    broker.setPrice("AAPL", aapl.bid - 2)
    await settle(sim_host.simGateway, sim_host.ib)
    (fill,) = trade.fills
    assert all(entry.time.tzinfo is EASTERN for entry in trade.log)
    assert trade.log[1].status == "Submitted" and trade.log[1].time == MARKET_TIME
    (filled,) = [entry for entry in trade.log if entry.message.startswith("Fill")]
    assert filled.time == fill.execution.time == MARKET_TIME + timedelta(seconds=90)


async def test_fills_reported_at_connecting_are_told_by_the_gateways_clock(
    sim_gateway, connect, data_dir
):
    """The fills a gateway reports as a client connects were logged by this machine's clock:
    the gateway's time is read before them."""
    from loguru import logger

    trader = await connect(7)
    (aapl,) = await trader.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    trader.placeOrder(aapl, LimitOrder("BUY", 1, 1000.0))
    await settle(sim_gateway, trader)
    assert trader.fills()
    trader.disconnect()

    host = VUZADevovidEdi.overTheWire(7, dataDir=data_dir)
    told = []
    sink = logger.add(lambda m: told.append((m.record["message"], host.clockNow())), level="INFO")
    try:
        await host.connectGateway(*sim_gateway.address)
    finally:
        logger.remove(sink)
        host.exiting = True
        host.ib.disconnect()
    fills = [when for message, when in told if "[AAPL] BOT 1 @" in message]
    assert fills == [MARKET_TIME]


async def test_a_fill_made_before_the_host_came_is_told_at_its_own_time(
    sim_gateway, connect, data_dir
):
    """The day's fills the gateway reports as the host connects were told stamped with the
    moment they were told, as if made then."""
    from loguru import logger

    from velkor.cli.terminal_log import SessionLog

    trader = await connect(7)
    (aapl,) = await trader.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    trader.placeOrder(aapl, LimitOrder("BUY", 1, 1000.0))
    await settle(sim_gateway, trader)
    trader.disconnect()
    sim_gateway.model.clock.advance(25 * 60)  # the terminal starts 25 minutes later

    host = VUZADevovidEdi.overTheWire(7, dataDir=data_dir)
    lines = SessionLog()
    lines.clock = host.clockNow
    told = []
    sink = logger.add(lambda m: told.append((lines.stamp(m.record), m.record["message"])))
    try:
        await host.connectGateway(*sim_gateway.address)
        (aapl,) = await host.qualify(Stock("AAPL", "SMART", "USD"))
        await host.ib.ready(aapl)
        host.ib.placeOrder(aapl, LimitOrder("BUY", 2, 1000.0))  # and one while it is here
        await settle(sim_gateway, host.ib)
    finally:
        logger.remove(sink)
        host.exiting = True
        host.ib.disconnect()
    made = [f"{MARKET_TIME:%H:%M:%S}", f"{MARKET_TIME + timedelta(minutes=25):%H:%M:%S}"]
    assert [when for when, said in told if "[AAPL] BOT" in said] == made


async def test_a_fill_is_told_once_over_resets_and_reconnects(clock, data_dir, logs, monkeypatch):
    """The day's fills were told again after the gateway reset the connection: the client
    library asks for the executions at each connect, and the fills this host had not seen live
    (made before it connected, or while it was away) were told once more each time. Here: one
    fill before the host connects, one while it is connected, one while it is away; two resets
    of the connection by the gateway (SO_LINGER 0), each made good by the terminal's own
    reconnect."""
    import io
    import socket
    import struct

    from ib_async import IB, MarketOrder

    from support import bounds
    from support.sim import SEED
    from velkor.cli import __main__ as terminal_module
    from velkor.cli import reconnection
    from velkor.sim.gateway import SimGateway

    monkeypatch.setattr(reconnection, "RECONNECT_DELAY", 0.01)
    gateway = SimGateway(SEED, clock, clientId=1, masterClientId=1)  # the terminal's own kind
    await gateway.start("127.0.0.1", 0)
    earlier = IB()
    host = None
    try:
        await earlier.connectAsync(*gateway.address, clientId=2, timeout=WAIT)
        (msft,) = await earlier.qualifyContractsAsync(Stock("MSFT", "SMART", "USD"))
        earlier.placeOrder(msft, MarketOrder("BUY", 3))  # the day's fill before the host came
        await settle(gateway, earlier)
        earlier.disconnect()

        host = await VUZADevovidEdi.gateway(*gateway.address, clientId=1, dataDir=data_dir)
        host._broker.client.MaxRequests = 0
        terminal = terminal_module.Terminal(host, out=io.StringIO())
        terminal_module.keepConnected(host, terminal)
        away = asyncio.Event()  # clear: the terminal's reconnect waits
        attempt = reconnection.Reconnection._attempt

        async def held(self):
            await away.wait()
            return await attempt(self)

        monkeypatch.setattr(reconnection.Reconnection, "_attempt", held)

        async def reset():  # the host stays away until `back`
            away.clear()
            (session,) = gateway._connections
            sock = session.writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            session.drop()
            await bounds.until(lambda: not host.connected)

        async def back():
            away.set()
            await bounds.until(lambda: host.connected and not terminal.reconnection.active)
            await settle(gateway, host.ib)

        (aapl, nvda) = await host.qualify(
            Stock("AAPL", "SMART", "USD"), Stock("NVDA", "SMART", "USD")
        )
        await host.ib.ready(aapl)
        host.ib.placeOrder(aapl, MarketOrder("BUY", 5))  # live
        await host.ib.ready(nvda)
        host.ib.placeOrder(nvda, LimitOrder("BUY", 4, 100.0))
        await settle(gateway, host.ib)
        await reset()
        gateway.model.setPrice("NVDA", 99.0)  # the resting buy fills while the host is away
        await settle(gateway)
        assert gateway.model.trades()[-1].orderStatus.status == "Filled"
        await back()
        await reset()
        await back()
        await host.ib.reqExecutionsAsync()  # and asked again, as `executions` does
        await settle(gateway, host.ib)
        told = sorted(m.split(" @ ")[0] for m in logs.messages("INFO") if " @ " in m)
        assert told == ["[AAPL] BOT 5", "[MSFT] BOT 3", "[NVDA] BOT 4"]
        # each of the gateway's executions booked once in the order manager's groups, the one
        # made before the host came and the one made while it was away as the live one
        groups = host.ordermgr.position_groups()
        booked = {
            execId: (p.contract.symbol, t.qty, t.average_price, p.qty, p.total_commission)
            for p in {id(p): p for g in groups.values() for p in g.positions}.values()
            for execId, t in p.trades.items()
        }
        made = {
            f.execution.execId: (f.contract.symbol, f.execution.shares, f.execution.price)
            for f in gateway.model.fills()
        }
        assert {execId: b[:3] for execId, b in booked.items()} == made
        assert sorted(b[3:] for b in booked.values()) == [(3, 1.0), (4, 1.0), (5, 1.0)]
    finally:
        earlier.disconnect()
        if host is not None:
            host.close()
            host.exiting = True
            host.ib.disconnect()
        await gateway.stop()


async def test_the_connection_is_read_while_the_library_holds_requests_back(
    sim_host, broker, monkeypatch
):
    """A list of a thousand working orders (300 KB, written at once) is read whole
    while the client library holds the host's later requests back behind its pace: what the
    host waits on never holds the reading of its connection, and the gateway sees nothing of
    what it sent left unread."""
    gateway = sim_host.simGateway
    broker.cash = 10_000_000.0  # what carries every order's margin
    (aapl,) = await broker.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    for _ in range(1000):  # another client's, far below the market: working
        broker.placeOrder(aapl, LimitOrder("BUY", 1, 1.0, clientId=9))
    await broker.settle()
    client = sim_host._broker.client
    monkeypatch.setattr(client, "MaxRequests", 3)
    monkeypatch.setattr(client, "RequestsInterval", 2.0)
    listed = sim_host._broker.reqAllOpenOrdersAsync()  # the library's own: out at once
    for _ in range(40):
        client.reqCurrentTime()  # held back: three each two seconds, for half a minute
    assert client._isThrottling
    orders = await asyncio.wait_for(listed, WAIT)
    assert len(orders) == 1000
    assert client._isThrottling  # still holding back what came after
    assert gateway.sessions[client.clientId].unread() == 0


async def test_the_options_market_value_is_the_portfolios_as_told(sim_host, broker):
    """Where the broker reports no OptionMarketValue, the host's is the sum of the option lines'
    values as the portfolio tells them, followed line by line: a line's value moved, a line
    gone, and the lines that went while the connection was away, each leave it the sum of the
    portfolio as it stands."""
    from velkor.cli.__main__ import Terminal, keepConnected

    def options_value():
        lines = sim_host.ib.portfolio()
        return round(sum(i.marketValue for i in lines if i.contract.secType == "OPT"), 2)

    def derived():
        return sim_host.accountStatus["OptionMarketValue"]

    market = broker.market
    expiry = market.chainOf("SPY")[0][0]
    options = [
        market.option("SPY", expiry, right, strike)
        for strike in sorted(market.strikesOf("SPY", expiry))[:6]
        for right in "CP"
    ]
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    for k, option in enumerate(options):
        broker.setPosition(option, (-1) ** k * (k + 1), 100.0)
    broker.setPosition(aapl, 10, 200.0)
    await broker.settle()
    assert derived() == options_value() != 0
    broker.setPrice("SPY", 620.0)  # every option's value moves
    broker.setPosition(options[0], 0)  # a line gone
    await broker.settle()
    assert derived() == options_value()
    assert options[0].conId not in {i.contract.conId for i in sim_host.ib.portfolio()}
    terminal = Terminal(sim_host)
    keepConnected(sim_host, terminal)
    sim_host.ib.disconnect()
    broker.setPosition(options[2], 0)  # gone while away: the new connection does not list it
    await asyncio.wait_for(terminal.awaitReconnection(), WAIT)
    broker.setPosition(options[4], 7)
    await broker.settle()
    lines = {i.contract.conId: i.marketValue for i in sim_host.ib.portfolio()}
    assert (
        derived() == options_value() and options[2].conId not in lines and lines[options[4].conId]
    )
