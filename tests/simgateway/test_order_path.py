"""A client's orders beside its own large answers: the terminal's line of an order (its symbol
looked up, the account looked at, the order) is answered while the same client's long history is
still being made, or its chain's contract details pulled, and a clock request is still answered
after every request sent before it, an order's and a look-up's too."""

import asyncio
import threading
import time

import pytest
from ib_async import LimitOrder, Stock

from support.simgateway import WAIT
from velkor.cli import VUZADevovidEdi
from velkor.sim.gateway import lanes, session


@pytest.fixture
def held_history(monkeypatch):
    """The gateway makes no history until `release` is set (its worker waits); `started` is set
    as one begins."""
    started, release = threading.Event(), threading.Event()
    plain = session._historyAnswer

    def held(*args):
        started.set()
        release.wait(WAIT)
        return plain(*args)

    monkeypatch.setattr(session, "_historyAnswer", held)
    yield started, release
    release.set()


@pytest.fixture
def held_chain(monkeypatch):
    """The gateway answers no option chain's contract look-up (a look-up of SPY's options) until
    `release` is set; `started` is set as one is read."""
    started, release = asyncio.Event(), asyncio.Event()
    plain = session.HANDLERS[9]

    async def held(self, f):
        fields = f.all()
        if "SPY" in fields and "OPT" in fields:
            started.set()
            await asyncio.wait_for(release.wait(), WAIT)
        await plain(self, f)

    monkeypatch.setitem(session.HANDLERS, 9, held)
    return started, release


def answer_of_next_order(ib, clientId: int) -> asyncio.Future:
    """The trade of the next order `ib` (of `clientId`) places, once the gateway has answered it (a status past
    its own PendingSubmit; the gateway tells every client of the others' orders too)."""
    before = {trade.order.orderId for trade in ib.trades()}
    answered = asyncio.get_running_loop().create_future()

    def status(trade) -> None:
        ours = trade.order.clientId == clientId and trade.order.orderId not in before
        if ours and trade.orderStatus.status != "PendingSubmit":
            if not answered.done():
                answered.set_result(trade)

    ib.orderStatusEvent += status
    answered.add_done_callback(lambda _: ib.orderStatusEvent.__isub__(status))
    return answered


async def test_a_line_s_order_is_answered_while_the_same_client_s_history_is_made(
    sim_gateway, connect, data_dir, held_history
):
    started, release = held_history
    # the terminal's own host, the client library's pacing on, as the terminal connects
    host = await asyncio.wait_for(
        VUZADevovidEdi.gateway(*sim_gateway.address, clientId=3, dataDir=data_dir), WAIT
    )
    try:
        assert host._broker.client.MaxRequests > 0
        (spy,) = await host.ib.qualifyContractsAsync(Stock("SPY", "SMART", "USD"))
        history = asyncio.ensure_future(
            host.ib.reqHistoricalDataAsync(spy, "", "10 Y", "1 day", "TRADES", True, timeout=0)
        )
        assert await asyncio.to_thread(started.wait, WAIT), "the gateway never began the history"
        host.gatewayClock.ask()  # as the terminal reads the gateway's clock in the background

        # the peer: another client's order, placed while the history is held
        peer = await connect(4)
        (aapl,) = await peer.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
        theirs = answer_of_next_order(peer, 4)
        start = time.perf_counter()
        peer.placeOrder(aapl, LimitOrder("BUY", 1, 100.0))
        await asyncio.wait_for(theirs, WAIT)
        healthy = time.perf_counter() - start

        ours = answer_of_next_order(host.ib, 3)
        line = asyncio.ensure_future(host.runop("buy", "AAPL 1 LMT 100"))
        bound = max(100 * healthy, 5.0)
        try:
            trade = await asyncio.wait_for(asyncio.shield(ours), bound)
        except TimeoutError:
            raise AssertionError(
                f"the line's order was not answered within {bound:.1f} s while its client's "
                f"history was being made (another client's: {healthy * 1e3:.0f} ms)"
            ) from None
        assert not history.done() and not release.is_set()  # the history still being made
        placed = sim_gateway.model.orderOf(3, trade.order.orderId)
        assert placed is not None and placed.order.lmtPrice == 100.0
        assert placed.orderStatus.status == trade.orderStatus.status

        release.set()
        bars = await asyncio.wait_for(history, WAIT)
        assert len(bars) > 2000  # the history arrives whole after the order
        await asyncio.wait_for(line, WAIT)
    finally:
        host.close()
        host.exiting = True
        host.ib.disconnect()


async def test_a_clock_answer_follows_the_answer_to_an_order_sent_before_it(ib, monkeypatch):
    (aapl,) = await ib.qualifyContractsAsync(Stock("AAPL", "SMART", "USD"))
    # the gateway places the order only some turns after it has read the clock request that
    # follows it: a clock request answered at once would be answered first
    clockRead = asyncio.Event()
    hand = lanes.Lane.hand

    async def handing(self, fields, after=()):
        await hand(self, fields, after)
        if fields[0] == str(lanes.CLOCK_REQUEST):
            clockRead.set()

    place = session.HANDLERS[3]

    async def placeLate(self, f):
        await asyncio.wait_for(clockRead.wait(), WAIT)
        for _ in range(20):
            await asyncio.sleep(0)
        await place(self, f)

    monkeypatch.setattr(lanes.Lane, "hand", handing)
    monkeypatch.setitem(session.HANDLERS, 3, placeLate)
    seen = []
    ordered = answer_of_next_order(ib, 1)
    ordered.add_done_callback(lambda _: seen.append("order"))
    ib.placeOrder(aapl, LimitOrder("BUY", 1, 100.0))
    clock = asyncio.ensure_future(ib.reqCurrentTimeAsync())
    clock.add_done_callback(lambda _: seen.append("clock"))
    await asyncio.wait_for(asyncio.gather(ordered, clock), WAIT)
    assert seen == ["order", "clock"]


async def test_a_line_s_order_is_answered_while_the_same_client_pulls_a_chain(
    sim_gateway, data_dir, held_chain
):
    started, release = held_chain
    # the terminal's own host, the client library's pacing on, as the terminal connects
    host = await asyncio.wait_for(
        VUZADevovidEdi.gateway(*sim_gateway.address, clientId=3, dataDir=data_dir), WAIT
    )
    try:
        assert host._broker.client.MaxRequests > 0
        chain = asyncio.ensure_future(host.runop("chain", "SPY"))
        await asyncio.wait_for(started.wait(), WAIT)
        host.gatewayClock.ask()  # as the terminal reads the gateway's clock in the background

        # a symbol not looked up yet: its look-up, the account's, then the order
        ours = answer_of_next_order(host.ib, 3)
        line = asyncio.ensure_future(host.runop("buy", "MSFT 1 LMT 100"))
        try:
            trade = await asyncio.wait_for(asyncio.shield(ours), WAIT)
        except TimeoutError:
            raise AssertionError(
                "the line's order was not answered while the chain was held"
            ) from None
        assert not chain.done() and not release.is_set()  # the chain still being pulled
        placed = sim_gateway.model.orderOf(3, trade.order.orderId)
        assert placed is not None and placed.contract.symbol == "MSFT"
        assert placed.order.lmtPrice == 100.0

        # the clock's answer waits for the look-up answered beside the rest
        clock = asyncio.ensure_future(host.ib.reqCurrentTimeAsync())
        await asyncio.wait_for(line, WAIT)
        assert not clock.done()
        release.set()
        strikes = await asyncio.wait_for(chain, WAIT)
        assert len(strikes["SPY"]) > 3  # the chain arrives whole after the order
        await asyncio.wait_for(clock, WAIT)
    finally:
        host.close()
        host.exiting = True
        host.ib.disconnect()
