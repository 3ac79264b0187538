"""Every bound setting of the terminal's host, each given the values it cannot hold, at the
place it is used: each is refused with an error that names the setting, never with Python's own
conversion error or a bound silently switched off (NaN compares false, an infinity never
ends a wait, 2**62 overflows a socket option)."""

from __future__ import annotations

import io
import math
import time
from types import SimpleNamespace

import pytest
from eventkit import Event
from ib_async import LimitOrder, Stock

import velkor.cli as cli
import velkor.cli.__main__ as terminal
from velkor.cli import display, gateway, reconnection, services, startup, terminal_log
from velkor.cli.display import drawn, words
from velkor.cli.terminal import running
from velkor.cli.host import gateway_clock, lines, orders, pacing, quote_table
from velkor.cli.host.broker_calls import BrokerSession, ClockCalls, LaneCalls, LineCalls
from velkor.cli.services import OrderRequest

from support.bounds import within

COUNT = [2**62, math.nan, math.inf, 1.5, "x", -1, True]
SECONDS = [2**62, math.nan, math.inf, "x", -1, True]  # a wait may be a fraction
AMOUNT = SECONDS  # a rate or money likewise


def stub_ib():
    """What the gateway clock reads of a broker client: its sending, its orders, its answers
    and the event of a dropped connection."""
    nothing = lambda *_: None  # noqa: E731
    return SimpleNamespace(
        client=SimpleNamespace(sendMsg=nothing, reqCurrentTime=nothing),
        wrapper=SimpleNamespace(
            currentTime=nothing,
            orderStatus=nothing,
            openOrder=nothing,
            error=nothing,
            openOrderEnd=nothing,
        ),
        disconnectedEvent=Event("disconnectedEvent"),
    )


async def connect(request):
    await cli.connectGateway(None, "127.0.0.1", 1, 1)


async def bound_reads(request):
    cli.boundReads(None)


async def drop_connection(request):
    reconnection.Reconnection(None, lambda: False).dropped()


async def await_attempt(request):
    await reconnection.Reconnection(None, lambda: False).awaitAttempt()


async def settle(request):
    await running.settle(SimpleNamespace(gatewayClock=None, connected=False))


async def read_clock(request):
    gateway_clock.GatewayClock(ClockCalls(BrokerSession(stub_ib())))._answered(int(time.time()))


async def sync_clock(request):
    await gateway_clock.GatewayClock(ClockCalls(BrokerSession(stub_ib()))).sync()


async def follow_clock(request):
    await terminal.followClock(None)


async def scale(host, aapl, working):
    host.positionActiveLifecycleDoctrine(aapl, OrderRequest("AAPL", 10), 0.25, 0.25)


async def scale_in(host, aapl, working):
    await host.positionActiveLifecycleDoctrine(aapl, OrderRequest("AAPL", 10), 0.25, 0.25)


async def digest_quotes(request):
    quotes = SimpleNamespace(announcements=SimpleNamespace(entryUpdated=lambda entry: None))
    quote_table.QuoteTable(None, None, quotes, None)._digest()


async def report_progress(request):
    with quote_table._progress(lambda: "progress"):
        pass


async def look_at_collector(request):
    startup.Collector().look()


def paced_client():
    """What the lane reads of the broker client: its pace, its sending and its throttle events."""
    return SimpleNamespace(
        MaxRequests=45,
        RequestsInterval=1.0,
        sendMsg=lambda msg: None,
        throttleStart=Event("throttleStart"),
        throttleEnd=Event("throttleEnd"),
    )


def wired_broker():
    """What the market-data lines follow of a broker client, answering no request."""
    return SimpleNamespace(
        client=SimpleNamespace(reqMktData=lambda *args: None, cancelMktData=lambda reqId: None),
        wrapper=SimpleNamespace(
            tickReqParams=lambda *args: None,
            marketDataType=lambda *args: None,
            tickSnapshotEnd=lambda reqId: None,
            defaults=None,
        ),
        reqMktData=lambda *args: None,
        errorEvent=Event("errorEvent"),
        disconnectedEvent=Event("disconnectedEvent"),
    )


async def pace_request(request):
    pacing.RequestLane(LaneCalls(BrokerSession(SimpleNamespace(client=paced_client())))).send(
        lambda: None
    )


async def start_unasked_line(request):
    lines.MarketDataLines(LineCalls(BrokerSession(wired_broker())), pacing.RequestLane(None)).open(
        Stock("AAPL"), False
    )


async def start_awaited_line(request):
    lines.MarketDataLines(LineCalls(BrokerSession(wired_broker())), pacing.RequestLane(None)).open(
        Stock("AAPL"), True, wait=True
    )


async def paper_trade(request):
    services.PaperEntry().log(1, 10.0)


async def large_answer(request):
    words.isLarge({"a": 1})


async def draw_unbounded(request):
    drawn.draw({"a": 1})


async def log_line(request):
    output = terminal_log.Output()
    output.pending = 1  # a reader is behind: the line is measured against the bound
    output.write(io.TextIOWrapper(io.BytesIO()), "a line\n", isLog=True)


async def control_frame(request):
    await gateway.GatewayProtocol._control_turn(None)


async def start_endpoint(request):
    endpoint = gateway.GatewayEndpoint("the host", streamer=SimpleNamespace())
    try:
        await endpoint.start("127.0.0.1", 0)
    finally:
        await endpoint.stop()


async def stop_endpoint(request):
    await gateway.GatewayEndpoint("the host", streamer=SimpleNamespace()).stop()


BOUNDS = [
    (cli, "CONNECT_TIMEOUT", SECONDS, connect),
    (cli, "READ_BUFFER_BYTES", [*COUNT, 2**31], bound_reads),
    (reconnection, "RECONNECT_DELAY", SECONDS, drop_connection),
    (reconnection, "RECONNECT_WAIT", SECONDS, await_attempt),
    (running, "SETTLE_TURNS", COUNT, settle),
    (running, "SETTLE_WAIT", SECONDS, settle),
    (gateway_clock, "CLOCK_SKEW", SECONDS, read_clock),
    (gateway_clock, "SYNC_TIMEOUT", SECONDS, sync_clock),
    (gateway_clock, "FOLLOW_INTERVAL", SECONDS, follow_clock),
    (quote_table, "DIGEST_SLICE", SECONDS, digest_quotes),
    (quote_table, "DIGEST_PAUSE", SECONDS, digest_quotes),
    (quote_table, "DIGEST_AT_LEAST", COUNT, digest_quotes),
    (quote_table, "PROGRESS_EVERY", SECONDS, report_progress),
    (pacing, "ORDER_HEADROOM", [*COUNT, 46], pace_request),
    (startup, "FULL_PASS_THRESHOLD", COUNT, look_at_collector),
    (startup, "REVIEW_GROWTH", AMOUNT, look_at_collector),
    (startup, "REVIEW_EVIDENCE", COUNT, look_at_collector),
    (startup, "REVIEW_QUIET", SECONDS, look_at_collector),
    (startup, "REVIEW_AWAY", SECONDS, look_at_collector),
    (startup, "REVIEW_LOOK", [*SECONDS, 0.001], look_at_collector),
    (lines, "MARKET_DATA_LINES", COUNT, start_unasked_line),
    (lines, "TRADER_LINES", [*COUNT, 101], start_unasked_line),
    (lines, "FIRST_ANSWER_WAIT", SECONDS, start_awaited_line),
    (services, "PAPER_MAX_VALUE", [*AMOUNT, None], paper_trade),
    (display, "LARGE_ANSWER", COUNT, large_answer),
    (display, "UNBOUNDED", [*COUNT, 0], draw_unbounded),
    (terminal_log, "MAX_UNWRITTEN", COUNT, log_line),
    (gateway, "CONTROL_FRAMES_PER_SECOND", AMOUNT, control_frame),
    (gateway, "MAX_MESSAGE", [*COUNT, 0], start_endpoint),
    (gateway, "STOP_SECONDS", [*SECONDS, None], stop_endpoint),
]
ORDER_BOUNDS = [
    ("SCALE_STEP_PAUSE", scale),
    ("SCALE_ANSWER_WAIT", scale),
    ("SCALE_QUOTE_WAIT", scale_in),
]
CASES = [(m, name, bad, use) for m, name, values, use in BOUNDS for bad in values]


def refused_by_name(module, name):
    return pytest.raises(
        (TypeError, ValueError), match=rf"^setting {module.__name__}\.{name} must be .*, not "
    )


@pytest.mark.parametrize(
    "module, name, bad, use",
    CASES,
    ids=[f"{m.__name__.split('.')[-1]}.{name}={bad!r}" for m, name, bad, _ in CASES],
)
async def test_a_value_a_bound_cannot_hold_is_refused_by_name(
    request, monkeypatch, module, name, bad, use
):
    monkeypatch.setattr(module, name, bad)
    with refused_by_name(module, name):
        await within(use(request), f"the use of {name}")


@pytest.mark.parametrize("name, use", ORDER_BOUNDS, ids=[name for name, _ in ORDER_BOUNDS])
async def test_the_order_paths_refuse_their_bounds_by_name(
    sim_host, broker, monkeypatch, name, use
):
    """A scale-in whose wait cannot be taken is refused before anything is sent."""
    (aapl,) = await sim_host.qualify(Stock("AAPL", "SMART", "USD"))
    working = broker.addTrade(aapl, LimitOrder("BUY", 100, 150.0, tif="DAY"))
    for bad in SECONDS:
        monkeypatch.setattr(orders, name, bad)
        with refused_by_name(orders, name):
            await within(use(sim_host, aapl, working), f"the use of {name}")
    await broker.settle()
    assert len(working.log) == 2 and working.order.lmtPrice == 150.0  # nothing changed or sent


async def test_a_bound_is_read_as_it_is_used(monkeypatch):
    """A changed setting holds from its next use; None still means "no bound" where it did."""
    monkeypatch.setattr(running, "SETTLE_TURNS", 0)
    await running.settle(SimpleNamespace(gatewayClock=None, connected=False))
    monkeypatch.setattr(services, "PAPER_MAX_VALUE", 100)
    with pytest.raises(ValueError, match=r"beyond PAPER_MAX_VALUE \(100\)"):
        services.PaperEntry().log(11, 10.0)
    monkeypatch.setattr(gateway, "CONTROL_FRAMES_PER_SECOND", None)
    await gateway.GatewayProtocol._control_turn(None)  # no bound: the turn alone


@pytest.mark.parametrize(
    ("documented", "home", "name"),
    [
        ("velkor.cli.__main__", "velkor.cli.terminal.prompt", "MAX_LINE_LENGTH"),
        ("velkor.cli.__main__", "velkor.cli.terminal.running", "SETTLE_WAIT"),
        ("velkor.sim.gateway.session", "velkor.sim.gateway.market_data", "MAX_MARKET_DATA_LINES"),
    ],
)
def test_a_setting_set_where_it_was_first_documented_reaches_the_code_that_reads_it(
    monkeypatch, documented, home, name
):
    """A setting whose code moved: set under its old name, it would otherwise be a new attribute
    that nothing reads, silently."""
    import importlib

    before = getattr(importlib.import_module(home), name)
    monkeypatch.setattr(importlib.import_module(documented), name, 7)
    assert getattr(importlib.import_module(home), name) == 7
    monkeypatch.undo()
    assert getattr(importlib.import_module(home), name) == before
