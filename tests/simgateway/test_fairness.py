"""One client's large work never holds the others: an account of many option positions that a
client connects to (its positions and portfolio, what it receives the same however they are
sliced, a P&L request per position), the market steps of such an account (and orders placed as
they begin), and several clients pulling whole option chains at once, while another client asks
for the gateway's time one request after the other."""

import asyncio
import contextlib
import gc
import json
import sys
import time
from pathlib import Path

import pytest
from ib_async import IB, MarketOrder, StartupFetchNONE

from velkor.sim.gateway import messages, session

from support.simgateway import WAIT, settle


class Probe:
    """A client asking for the gateway's time, one request after the other, while a block runs.
    `held` is the most work this process's loop (the gateway's, in these tests) did while one
    request waited, in seconds of the loop thread's own CPU time: the measure of a client held
    by another's work, which a busy machine does not stretch as it stretches the wait itself
    (`worst`, in seconds on the clock, said beside it)."""

    def __init__(self, ib):
        self.ib = ib
        self.held = self.worst = 0.0
        self._task = None

    async def _ask(self):
        while True:
            start, worked = time.perf_counter(), time.thread_time()
            await asyncio.wait_for(self.ib.reqCurrentTimeAsync(), WAIT)
            self.held = max(self.held, time.thread_time() - worked)
            self.worst = max(self.worst, time.perf_counter() - start)

    def __repr__(self) -> str:
        return f"<a client held {self.held:.3f} s of the loop's work, waiting {self.worst:.3f} s>"

    async def __aenter__(self):
        self.ib.client.MaxRequests = 0
        await asyncio.wait_for(self.ib.reqCurrentTimeAsync(), WAIT)  # connected and answered
        # The collector is held off while the block runs: a pass over this process's heap (a
        # test worker's, grown by whatever ran in it before) costs about a whole step, and one
        # landing in a single request's wait measured the collector, not the gateway's turns.
        gc.collect()
        self._collecting = gc.isenabled()
        gc.disable()
        self._task = asyncio.ensure_future(self._ask())
        return self

    async def __aexit__(self, *exc):
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)
        if self._collecting:
            gc.enable()


async def client_process(module: str, host: str, port: int, *args):
    """`python -m support.MODULE HOST PORT ARGS...`: clients of the gateway in a process of their
    own, so that their reading costs its loop nothing; input and output piped."""
    return await asyncio.create_subprocess_exec(
        *(sys.executable, "-m", f"support.{module}", host, str(port), *map(str, args)),
        cwd=Path(__file__).parents[1],
        stdin=asyncio.subprocess.PIPE,
        stdout=asyncio.subprocess.PIPE,
    )


@contextlib.asynccontextmanager
async def follower_process(module: str, host: str, port: int, given: bytes):
    """A `client_process` that follows what `given` (its first line) names, once it says it is
    ready; ended at the end."""
    follower = await client_process(module, host, port)
    try:
        follower.stdin.write(given + b"\n")
        assert await asyncio.wait_for(follower.stdout.readline(), WAIT * 3) == b"ready\n"
        yield follower
        follower.stdin.close()
    finally:
        if follower.returncode is None:
            follower.kill()
        await follower.wait()


async def ticks_told(follower) -> int:
    """How many ticks the gateway has told a `follower_process` so far."""
    follower.stdin.write(b"told?\n")
    return int(await asyncio.wait_for(follower.stdout.readline(), WAIT))


def hold_options(model, count: int) -> list:
    """`count` SPY options held (one of each, every third one written), the options."""
    market = model.market
    expiries, _, _ = market.chainOf("SPY")
    held = []
    for expiry in expiries:
        for strike in market.strikesOf("SPY", expiry):
            for right in "CP":
                option = market.option("SPY", expiry, right, strike)
                model.setPosition(option, -1 if len(held) % 3 == 0 else 1, 100.0)
                held.append(option)
                if len(held) == count:
                    return held


async def test_connecting_to_an_account_of_many_options_holds_no_other_client(sim_gateway, connect):
    """Bound: 0.2 s held (each P&L request once valued every held option, and the requests were
    answered back to back: the other client was held 0.9 s; now about 15 ms)."""
    hold_options(sim_gateway.model, 100)
    async with Probe(await connect(2)) as probe:
        ib = await connect(1)
        ib.client.MaxRequests = (
            0  # the whole burst at once: the gateway holds no client, whatever its pace
        )
        account = ib.managedAccounts()[0]
        singles = [ib.reqPnLSingle(account, "", p.contract.conId) for p in ib.positions()]
        assert len(singles) == 100
        deadline = time.monotonic() + WAIT
        while any(s.dailyPnL != s.dailyPnL for s in singles):
            assert time.monotonic() < deadline, "the positions' P&L did not all arrive"
            await asyncio.sleep(0.005)
    assert probe.held < 0.2, probe


async def test_an_account_of_many_options_goes_out_in_slices_holding_no_other_client(
    sim_gateway, monkeypatch
):
    """A plain client (in a process of its own) connects to an account of four thousand option
    positions, its positions and portfolio made in slices of half a millisecond, then made at
    once, measured beside them. In slices they hold another client (`held`) less than half as
    long as at once: 5-8 ms against 39-133 ms (at two thousand, the at-once figure fell to 18 ms
    in one run of four, a sliced one rose to 7). When each answer was made whole in one turn of
    the loop whatever the slices, both held it alike."""
    count = 4000
    hold_options(sim_gateway.model, count)
    host, port = sim_gateway.address
    connector = await client_process("account_connector", host, port)
    try:
        assert await asyncio.wait_for(connector.stdout.readline(), WAIT * 3) == b"ready\n"
        ib = IB()  # in this process: it follows nothing
        await ib.connectAsync(host, port, clientId=2, timeout=WAIT, fetchFields=StartupFetchNONE)
        held = {}
        for clientId, seconds in enumerate((0.0005, 1e9, 0.0005), start=10):
            monkeypatch.setattr(session, "SLICE_SECONDS", seconds)
            async with Probe(ib) as probe:
                connector.stdin.write(f"{clientId}\n".encode())
                seen = await asyncio.wait_for(connector.stdout.readline(), WAIT * 3)
            assert seen == f"{count} {count}\n".encode()  # every position, every line
            held.setdefault(seconds, []).append(probe)
        ib.disconnect()
        connector.stdin.close()
        await asyncio.wait_for(connector.wait(), WAIT)
    finally:
        if connector.returncode is None:
            connector.kill()
            await connector.wait()
    sliced, (atOnce,) = max(held[0.0005], key=lambda probe: probe.held), held[1e9]
    assert sliced.held < atOnce.held / 2, (sliced, atOnce)


def seen(ib) -> tuple:
    """What a client holds of the account: its positions and portfolio lines in the order they
    came, and the account's values."""
    positions = [(p.contract.conId, p.position, p.avgCost) for p in ib.positions()]
    lines = [
        (i.contract.conId, i.position, i.marketPrice, i.marketValue, i.averageCost)
        + (i.unrealizedPNL, i.realizedPNL)
        for i in ib.portfolio()
    ]
    return positions, lines, sorted((v.tag, v.value) for v in ib.accountValues())


async def test_an_account_arrives_whole_and_in_order_however_it_is_sliced(
    sim_gateway, connect, monkeypatch
):
    """Made at once, then a message a slice for two clients connecting together (their answers
    taking turns): each client holds the same positions and lines, in the account's order, once
    its connect returned (past the answers' end markers), and the same account values."""
    held = hold_options(sim_gateway.model, 300)
    monkeypatch.setattr(session, "SLICE_SECONDS", 1e9)
    whole = seen(await connect(1))
    monkeypatch.setattr(session, "SLICE_SECONDS", 0.0)
    two, three = await asyncio.gather(connect(2), connect(3))
    assert [p[0] for p in whole[0]] == [p[0] for p in whole[1]] == [o.conId for o in held]
    assert seen(two) == whole and seen(three) == whole


async def test_what_changes_between_two_slices_of_the_account_is_held_as_it_changed(
    sim_gateway, connect, monkeypatch
):
    """Between two slices of each answer, a position further down it changes (as another
    client's fill changes it): the client holds the new size, where the rest of the answer,
    made from the account as it was asked, told the old size after the new one."""
    model = sim_gateway.model
    held = hold_options(model, 50)
    monkeypatch.setattr(session, "SLICE_SECONDS", 0.0)
    loop = asyncio.get_running_loop()
    changed = {}
    for name, option, size in (("position", held[-1], 7), ("portfolioValue", held[-2], 9)):
        made = getattr(messages, name)

        def making(item, made=made, option=option, size=size):
            if option.conId not in changed:  # once, in the turn after the first slice
                changed[option.conId] = size
                loop.call_soon(model.setPosition, option, size, 100.0)
            return made(item)

        monkeypatch.setattr(messages, name, making)
    ib = await connect(1)
    await settle(sim_gateway, ib)
    assert {p.contract.conId: p.position for p in ib.positions()} == {
        p.contract.conId: p.position for p in model.positions()
    }
    assert {i.contract.conId: i.position for i in ib.portfolio()} == {
        i.contract.conId: i.position for i in model.portfolio()
    }
    assert changed == {held[-1].conId: 7, held[-2].conId: 9}  # both changed as they went out


async def place_as_the_step_begins(sim_gateway, trader, option) -> None:
    """A tick of the gateway with a market order placed a slice or two into it, and its fill."""
    stepping = asyncio.ensure_future(sim_gateway.tick(1.0))
    await asyncio.sleep(0.02)
    assert not stepping.done()
    trade = trader.placeOrder(option, MarketOrder("BUY", 1))
    await asyncio.wait_for(stepping, WAIT * 3)
    # Awaited, not polled: the loop's work the probe counts is the gateway's alone (a poll every
    # few milliseconds through a wait that a busy machine stretches to seconds is as much work
    # as a slice of the step, counted in the wait of whatever request meets it).
    filled = asyncio.Event()

    def status(trade) -> None:
        if trade.orderStatus.status == "Filled":
            filled.set()

    trade.statusEvent += status
    status(trade)
    try:
        await asyncio.wait_for(filled.wait(), WAIT)
    except TimeoutError:
        raise AssertionError(f"no fill: {trade.log}") from None
    finally:
        trade.statusEvent -= status


@pytest.mark.parametrize(
    "ordering", [False, True], ids=["steps", "an order placed as each step begins"]
)
async def test_market_steps_of_an_account_of_many_options_hold_no_other_client(
    sim_gateway, ordering
):
    """Two thousand option positions, a client following the account and every position's P&L
    (in a process of its own), the gateway ticking as `--tick` makes it; in the second case a
    third client places an order as each step begins. The steps hold another client (`held`)
    less than half as long as the same account's steps made at once (`SimGateway.step`),
    measured beside them: in slices, a tenth to a fifth as long; as long when a step valued
    every option and told every line at once, as every step once did, and when an order read
    the account halfway through a step, its checks and fill making the rest of the step at
    once."""
    count = 2000
    held = hold_options(sim_gateway.model, count + 3)
    spare, held = held[count:], held[:count]
    for option in spare:
        sim_gateway.model.setPosition(option, 0)
    host, port = sim_gateway.address
    given = " ".join(str(o.conId) for o in held).encode()
    async with follower_process("account_follower", host, port, given) as follower:
        ib, trader = IB(), IB()  # in this process: they follow nothing
        for client, clientId in ((ib, 2), (trader, 3)):
            await client.connectAsync(
                host, port, clientId=clientId, timeout=WAIT, fetchFields=StartupFetchNONE
            )
        async with Probe(ib) as ticking:
            for option in spare:
                if ordering:
                    await place_as_the_step_begins(sim_gateway, trader, option)
                else:
                    await asyncio.wait_for(sim_gateway.tick(1.0), WAIT * 3)
                await asyncio.sleep(0.05)  # the follower reads what the step told it
        told = await ticks_told(follower)
        async with Probe(ib) as atOnce:
            for _ in spare:
                await asyncio.sleep(0.05)  # a request of the other client on its way
                sim_gateway.step(1.0)
            await asyncio.sleep(0.05)  # and answered
        ib.disconnect()
        trader.disconnect()
    assert told > len(held)  # the ticks told the follower the P&L of what moved
    assert ticking.held < atOnce.held / 2, (ticking, atOnce)


async def test_market_steps_of_many_live_quotes_hold_no_other_client(sim_gateway, monkeypatch):
    """Two thousand live option quotes of a client (in a process of its own), the gateway
    ticking as `--tick` makes it: its steps hold another client less than a fifth as long as
    the same steps made at once, measured beside them (in slices, about a fortieth). A step
    once told every quote in one piece at its end, the ticks of every quote framed for each
    client at once: a third of the whole step's work in one turn of the loop."""
    count = 2000
    monkeypatch.setattr(session, "MAX_MARKET_DATA_LINES", count)
    market = sim_gateway.model.market
    expiries, _, _ = market.chainOf("SPY")
    options = [
        market.option("SPY", expiry, right, strike)
        for expiry in expiries
        for strike in market.strikesOf("SPY", expiry)
        for right in "CP"
    ][:count]
    assert len(options) == count
    fields = [
        [o.conId, o.symbol, o.secType, o.lastTradeDateOrContractMonth, o.strike, o.right]
        + [o.multiplier, o.exchange, "", o.currency, o.localSymbol, o.tradingClass]
        for o in options
    ]
    host, port = sim_gateway.address
    async with follower_process(
        "quote_follower", host, port, json.dumps(fields).encode()
    ) as follower:
        ib = IB()
        await ib.connectAsync(host, port, clientId=2, timeout=WAIT, fetchFields=StartupFetchNONE)
        async with Probe(ib) as ticking:
            for _ in range(3):
                await asyncio.wait_for(sim_gateway.tick(1.0), WAIT * 3)
                await asyncio.sleep(0.05)  # the follower reads what the step told it
        told = await ticks_told(follower)
        async with Probe(ib) as atOnce:
            for _ in range(3):
                await asyncio.sleep(0.05)  # a request of the other client on its way
                sim_gateway.step(1.0)
            await asyncio.sleep(0.05)  # and answered
        ib.disconnect()
    assert told > 3 * count  # each step told every quote
    assert ticking.held < atOnce.held / 5, (ticking, atOnce)


class SliceTurns:
    """The turns of the loop (each return from its wait for sockets and timers) in which the
    large answers made their slices (each slice begins with a `Turns.take`): `most` is the most
    slices made in one turn. Counted, not timed: a busy machine stretches every turn and starves
    the clients reading the answers, but it never makes two slices of one turn."""

    def __init__(self, monkeypatch):
        self.turn = 0
        self.slices: dict[int, int] = {}
        selector = asyncio.get_running_loop()._selector
        select = selector.select

        def counting(timeout=None):
            ready = select(timeout)
            self.turn += 1
            return ready

        monkeypatch.setattr(selector, "select", counting)
        take = session.Turns.take

        async def taking(turns):
            await take(turns)
            self.slices[self.turn] = self.slices.get(self.turn, 0) + 1

        monkeypatch.setattr(session.Turns, "take", taking)

    def since(self, turn: int) -> int:
        """The most slices made in one turn since `turn`."""
        return max((n for t, n in self.slices.items() if t > turn), default=0)


async def pulled(sim_gateway, ib, clients: int, turns: SliceTurns) -> tuple[Probe, int]:
    """`clients` clients (in a process of their own) pull the SPY options of three months at
    once while `ib` asks for the gateway's time; what it was held, and the most slices of the
    answers made in one turn of the loop."""
    host, port = sim_gateway.address
    pullers = await client_process("chain_pullers", host, port, clients)
    began = turns.turn
    async with Probe(ib) as probe:
        out, _ = await asyncio.wait_for(pullers.communicate(b"go\n"), WAIT * 5)
    assert pullers.returncode == 0 and int(out) > 3_000 * clients
    return probe, turns.since(began)


async def test_chains_pulled_at_once_take_turns(sim_gateway, connect, monkeypatch):
    """Five clients pull whole option chains at once, in slices of 50 ms, against a peer
    measured beside them: one client pulling the same chains alone, before and after them. Taking
    turns, the five make one slice a turn of the loop, as the one does, so that a client asking
    something small waits for about a slice, not one of each puller (its hold, 0.12-0.15 s against
    the peer's 0.07-0.12 s on a quiet machine, is said beside). When the slices of every puller
    ran in each turn, one after the other, five were made in a turn, and they held the other
    client four to five times as long as the peer (1.2 s against 0.25 s). Counted in turns, not
    timed: the peer's hold is a whole number of slices, and on a busy machine its one puller,
    starved of the processor, reads its answer slowly and leaves turns without a slice, which the
    five never do, so that the ratio of the holds swung from 1 to 2.6 and past."""
    monkeypatch.setattr(session, "SLICE_SECONDS", 0.05)
    ib = await connect(9)
    turns = SliceTurns(monkeypatch)
    before, aloneBefore = await pulled(sim_gateway, ib, 1, turns)
    atOnce, together = await pulled(sim_gateway, ib, 5, turns)
    after, aloneAfter = await pulled(sim_gateway, ib, 1, turns)
    alone = max(aloneBefore, aloneAfter)
    assert alone >= 1  # the slices were counted
    assert together <= alone, (together, alone, atOnce, before, after)


async def test_market_steps_of_many_live_histories_hold_no_other_client(sim_gateway, connect):
    """Three hundred option histories kept up to date by one client, the gateway ticking as
    `--tick` makes it: each step's updates hold another client less than half as long as the same
    steps and updates made at once, measured beside them. The updates were made in one turn of
    the loop after each step, each drawing every minute of the days its request spans: 590 such
    histories held every other client 0.6 s a step, past what a step a second leaves."""
    count = 300
    market = sim_gateway.model.market
    expiries, _, _ = market.chainOf("SPY")
    price = market.underlying("STK", "SPY").price
    options = [  # the nearest the money: each moves with every step
        market.option("SPY", expiry, right, strike)
        for expiry in expiries
        for strike in sorted(market.strikesOf("SPY", expiry), key=lambda k: abs(k - price))[:30]
        for right in "CP"
    ][:count]
    follower, ib = await connect(1), await connect(2)
    follower.client.MaxRequests = 0
    kept = await asyncio.wait_for(
        asyncio.gather(
            *(
                follower.reqHistoricalDataAsync(
                    o, "", "1 D", "5 mins", "MIDPOINT", True, keepUpToDate=True
                )
                for o in options
            )
        ),
        WAIT * 3,
    )
    assert all(kept)
    updates = []
    for bars in kept:
        bars.updateEvent += lambda bars, hasNewBar: updates.append(bars)
    async with Probe(ib) as ticking:
        for _ in range(3):
            await asyncio.wait_for(sim_gateway.tick(60.0), WAIT * 3)
            await asyncio.sleep(0.05)  # the follower reads what the step told it
    # most histories were updated (a bar whose rounded prices stood still is not sent again)
    assert len({id(bars) for bars in updates}) > count * 3 // 4
    async with Probe(ib) as atOnce:
        for _ in range(3):
            await asyncio.sleep(0.05)  # a request of the other client on its way
            sim_gateway.step(60.0)
        await asyncio.sleep(0.05)  # and answered
    assert ticking.held < atOnce.held / 2, (ticking, atOnce)
