"""The terminal at a trader's pace: a line that sends more requests than the client library lets
out at once (45 a second), through the terminal's own process, its pacing on, to the simulated
gateway in a process of its own, and the terminal's host connecting to accounts of many option
positions, each position's P&L asked for. The library sends what it held back from a loop
callback of its own; a host that broke that path left every later request, the trader's order
among them, unsent for good, and never finished connecting to an account of 100 options."""

import asyncio
import contextlib
import os
import sys
import time

import pytest
from ib_async import IB

from support import bounds
from support.simgateway import WAIT, gateway_process, spy_options, working_orders

from velkor.cli import VUZADevovidEdi


@pytest.mark.long
async def test_an_order_after_a_line_of_a_hundred_requests_reaches_the_gateway(tmp_path, data_dir):
    """Long (about 13 s): the terminal and the gateway each start as a process, and the line's 200
    requests go out at the client library's pace, 45 a second."""
    options = spy_options(100)  # a quote each, and each looked up first: over 100 requests
    with gateway_process(sys.executable) as address:
        lines = f"add {' '.join(options)}\nbuy AAPL 7 LMT 100\n"
        done = bounds.run(
            [sys.executable, "-m", "velkor.cli", "--ibkr", address, "--data-dir", str(data_dir)],
            input=lines,
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=dict(os.environ, NO_COLOR="1"),
        )
        assert "Exception in callback" not in done.stderr, done.stderr[-2000:]
        assert done.returncode == 0, done.stderr[-2000:]
        placed = [
            (t.contract.symbol, t.order.action, t.order.totalQuantity, t.order.lmtPrice)
            for t in await working_orders(address)
        ]
    assert ("AAPL", "BUY", 7, 100.0) in placed


async def timed_connect(connecting, who: str) -> float:
    """Seconds `connecting` took (it fails when it takes longer than WAIT)."""
    start = time.perf_counter()
    await bounds.within(connecting, f"{who} to connect")
    return time.perf_counter() - start


async def plain_connect(host: str, port: int, clientId: int, positions: int) -> float:
    plain = IB()
    try:
        connecting = plain.connectAsync(host, port, clientId=clientId, timeout=WAIT)
        seconds = await timed_connect(connecting, "a plain client")
        assert len(plain.positions()) == positions
        return seconds
    finally:
        plain.disconnect()


async def terminal_connect(host: str, port: int, clientId: int, positions: int, data_dir) -> float:
    terminal = VUZADevovidEdi.overTheWire(clientId=clientId, dataDir=data_dir / str(clientId))
    try:
        seconds = await timed_connect(terminal.connectGateway(host, port), "the terminal")
        assert len(terminal.ib.positions()) == positions and terminal.summary
        return seconds
    finally:
        terminal.close()
        terminal.exiting = True
        terminal.ib.disconnect()


@pytest.mark.parametrize("positions", [100, 1000])
async def test_the_terminal_connects_to_an_account_of_many_options_as_a_plain_client_does(
    data_dir, positions
):
    """The terminal's own host, the library's pacing on, connects to an account of many option
    positions within 10x a plain client's connect in the same run (healthy: within 3x), the best
    of rounds taken in turn, so that a moment of a busy machine counts for neither."""
    with gateway_process(sys.executable, options=positions) as address:
        host, port = address.split(":")
        plainly, connected = [], []
        for clientId in (1, 2, 3):
            plainly.append(await plain_connect(host, int(port), 10 + clientId, positions))
            connected.append(await terminal_connect(host, int(port), clientId, positions, data_dir))
    assert min(connected) <= 10 * min(plainly), (connected, plainly)


def _lane(**pace):
    """A lane over a client library of the pace `pace` (its MaxRequests, RequestsInterval) that
    sends nothing: (the lane, the client)."""
    from types import SimpleNamespace

    from eventkit import Event

    from velkor.cli.host import pacing
    from velkor.cli.host.broker_calls import BrokerSession, LaneCalls

    client = SimpleNamespace(
        **pace,
        sendMsg=lambda msg: None,
        throttleStart=Event("throttleStart"),
        throttleEnd=Event("throttleEnd"),
    )
    return pacing.RequestLane(LaneCalls(BrokerSession(SimpleNamespace(client=client)))), client


async def test_requests_handed_to_the_lane_at_once_go_as_they_would_one_by_one(monkeypatch):
    """Many requests handed over together (`RequestLane.batch`: the quotes of a long add, of the
    options `positions` lists) go out in the order they would have gone one by one, the line's
    own ahead of those the trader did not ask for, within the library's window; none before the
    hand-off ends."""
    from velkor.cli.host import pacing

    monkeypatch.setattr(pacing, "BULK_TURN", 1.0)  # what one turn lets out: the turns' own test

    async def handed(batched: bool) -> tuple[list, list, list]:
        lane, client = _lane(MaxRequests=20, RequestsInterval=0.05)
        out: list = []

        def make(name):
            return lambda: (out.append(name), client.sendMsg(name))

        with lane.line("add"), lane.batch() if batched else contextlib.nullcontext():
            for n in range(30):  # a quote's line, and a snapshot the trader did not ask for
                lane.send(make(f"line {n}"))
                lane.sendLater(make(f"snapshot {n}"), f"snapshot {n}", later=True)
            before = list(out)
        first = list(out)
        await bounds.within(_drained(lane), "the lane")
        return before, first, out

    alone, together = await handed(False), await handed(True)
    assert together[0] == [] and together[1] == alone[1] == [f"line {n}" for n in range(12)]
    assert together[2] == alone[2]
    assert alone[2] == [f"line {n}" for n in range(30)] + [f"snapshot {n}" for n in range(30)]


@pytest.mark.parametrize("batched", [False, True])
async def test_requests_one_turn_cannot_hold_go_in_the_next_turns_in_their_order(
    batched, monkeypatch
):
    """Requests the lane lets out at once go in turns of the loop of BULK_TURN each, the loop
    served between them (a window's worth of quote requests, each handed over while another
    thread wanted the interpreter, held it past 0.1 s), whether sent one by one in a turn or
    handed over together; in the order they would have gone in one turn, an order line's asked
    meanwhile going ahead of the rest as ever, and the window's room used as before."""
    from velkor.cli.host import pacing

    monkeypatch.setattr(pacing, "BULK_TURN", 0.01)
    lane, client = _lane(MaxRequests=40, RequestsInterval=30.0)
    out: list = []
    sentAt: list[float] = []

    def make(name):
        def sent():
            time.sleep(0.004)  # each takes 4 ms of the turn, or more on a busy machine
            sentAt.append(time.monotonic())
            out.append(name)
            client.sendMsg(name)

        return sent

    async def beat():  # a mark at every turn of the loop
        while True:
            out.append("|")
            await asyncio.sleep(0)

    beating = asyncio.ensure_future(beat())
    await asyncio.sleep(0)
    try:
        with lane.line("positions"), lane.batch() if batched else contextlib.nullcontext():
            for n in range(20):
                lane.send(make(f"quote {n}"))
        with lane.line("buy"):
            lane.send(make("the order's look-up"))
        await bounds.within(_drained(lane), "the lane")
    finally:
        beating.cancel()
    turns = [t for t in "".join(f"{x}," if x != "|" else "|" for x in out).split("|") if t]
    # Three 4 ms requests pass the 10 ms slice: no turn lets out more.
    assert max(len(t.split(",")) - 1 for t in turns) <= 3, turns
    sent = [x for x in out if x != "|"]
    # The order's look-up, asked when the line's first requests had gone, goes next of all.
    first = sent.index("the order's look-up")
    assert sent[:first] + sent[first + 1 :] == [f"quote {n}" for n in range(20)], sent
    assert 1 <= first <= 3
    # All within the window's room (40 less the 8 left to orders): none waited for the window's
    # 30 s, which the turns never ask for.
    assert max(sentAt) - min(sentAt) < 30.0, sentAt


@pytest.mark.parametrize(
    "freed, answered, said",
    [
        (None, None, ""),  # never held: a bare timeout after its seconds
        (0.15, 0.16, "answered"),  # held past its seconds, answered once let out
        (0.15, None, ""),  # let out, then its seconds again with no answer
        (None, None, "held"),  # held throughout: the bound ends it, saying so
    ],
    ids=["unheld", "answered-after-release", "unanswered-after-release", "held-past-bound"],
)
async def test_an_answer_wait_counts_from_when_the_library_lets_requests_out(
    monkeypatch, freed, answered, said
):
    """`LibraryHold.within`: a wait that ends while the library holds requests back is waited
    again once they are out; HELD_ANSWER_WAIT ends the holding back's part of it with a timeout
    that says so, a plain one says nothing."""
    from types import SimpleNamespace

    from eventkit import Event

    from velkor.cli.host import pacing

    monkeypatch.setattr(pacing, "HELD_ANSWER_WAIT", 0.2)
    calls = SimpleNamespace(throttleStart=Event("throttleStart"), throttleEnd=Event("throttleEnd"))
    hold = pacing.LibraryHold(calls)
    loop = asyncio.get_running_loop()
    answer = loop.create_future()
    if freed is not None or said == "held":
        calls.throttleStart.emit()
    if freed is not None:
        loop.call_later(freed, calls.throttleEnd.emit)
    if answered is not None:
        loop.call_later(answered, answer.set_result, "answered")
    started = time.monotonic()
    if said == "answered":
        assert await bounds.within(hold.within(answer, 0.05), "the answer") == "answered"
        return
    with pytest.raises(TimeoutError) as ended:  # bounded by its own seconds
        await hold.within(answer, 0.05)
    if said == "held":
        assert str(ended.value) == (
            "the client library held the request back past HELD_ANSWER_WAIT (0.2 s)"
        )
        assert time.monotonic() - started >= 0.2
    else:
        assert ended.value.args == ()
    assert answer.cancelled()


async def _drained(lane):
    while lane.waiting:
        await asyncio.sleep(0.01)


def test_a_quote_stands_in_with_the_librarys_blank_ticker_its_lists_its_own():
    """A quote whose request has not gone out yet shows a stand-in (`lines.StandIn`): made for a
    thousand quotes at once, it still reads as the library's own blank ticker."""
    import dataclasses

    from ib_async import Stock, Ticker
    from ib_async.objects import IBDefaults

    from velkor.cli.host.lines import StandIn

    for defaults in (IBDefaults(), IBDefaults(unset=0)):
        kind = StandIn.ofDefaults(defaults)
        one, two = kind.__new__(kind), kind.__new__(kind)
        one.contract, two.contract = Stock("AAPL"), Stock("MSFT")
        blank = Ticker(contract=Stock("AAPL"), defaults=defaults)
        for field in dataclasses.fields(Ticker):
            ours, theirs = getattr(one, field.name), getattr(blank, field.name)
            assert ours == theirs or (ours != ours and theirs != theirs), field.name
        one.ticks.append("a tick")
        one.domBidsDict[1] = "a level"
        assert two.ticks == [] and two.domBidsDict == {} and one.updateEvent is not two.updateEvent
        assert isinstance(one, Ticker)
