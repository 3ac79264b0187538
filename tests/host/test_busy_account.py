"""A busy account through the terminal's host over the wire, the client library's pacing on (45
requests a second), to the simulated gateway in a process of its own: the gateway's market-data
lines run out (100 an account), hundreds of requests wait on the pace, and what the trader types
is served first. What reached the gateway is read from its own record of the requests."""

import asyncio
import io
import itertools
import math
import sys
import time

import pytest
from ib_async import Contract

from support.bounds import WAIT, within
from support.simgateway import (
    gateway_process,
    lines_noted,
    paced_host,
    requests_noted,
    spy_options,
)

import velkor.cmds.ralvonet  # noqa: F401  (the command set loaded before a terminal connects, as the terminal loads it)
from velkor.cli.terminal.running import settle
from velkor.cli.host import lines as market_lines, pacing, quote_table
from velkor.cmds.orders import buy as buy_module, evict as evict_module
from velkor.helpers import contractForName

# Seconds the lane's subscriptions wait for a line's requests to pause, in the test of where
# each of them goes (LINE_QUIET).
QUIET = 3.0
# Request message ids of the wire protocol.
MARKET_DATA, CANCEL_MARKET_DATA, PLACE_ORDER, CANCEL_ORDER, CONTRACT_DETAILS, PNL_SINGLE = (
    1,
    2,
    3,
    4,
    9,
    94,
)


def sent(record, client: int, *kinds: int) -> list[tuple[float, int]]:
    """(time, message id) of the requests of `kinds` that `client` sent, in the order read."""
    return [
        (when, kind) for when, c, kind in requests_noted(record) if c == client and kind in kinds
    ]


def placed(answer) -> bool:
    return isinstance(answer, dict) and "orderId" in answer and "error" not in answer


def number(value) -> bool:
    return isinstance(value, float) and not math.isnan(value)


@pytest.mark.long
async def test_quotes_the_trader_asks_for_find_a_line_while_the_positions_quotes_hold_them(
    tmp_path, data_dir, logs, monkeypatch
):
    """Long (about 12 s): two terminals connect to an account of 100 positions and add 50 quotes,
    every request at the client library's pace."""
    # That the buy's quote finds a line is asked here, not how soon: on a crowded machine the
    # gateway's first quote came after the trader's five seconds.
    monkeypatch.setattr(buy_module, "BUY_QUOTE_WAIT", 30.0)
    record = tmp_path / "requests"
    with gateway_process(sys.executable, options=100, record=record) as address:
        async with paced_host(address, data_dir, clientId=1) as first:
            rows = await first.runop("positions", "")
            assert len(rows) == 101  # a row a position, and the total
            # the positions' quotes, a hundred, are shown without waiting: their lines go out
            await within(_until(lambda: first.pace.waiting == 0), "the positions' quotes")
            assert placed(await first.runop("buy", "SPY 1")), logs.messages()[-5:]
            # Twenty more of the trader's: the positions' quotes give their lines up.
            added = await first.runop("add", " ".join(spy_options(20, skip=100)))
            assert added["failed"] == [] and len(added["added"]) == 20
            assert len(first.quoteState) == 100 + 1 + 20  # the positions' rows stay

            async with paced_host(address, data_dir, clientId=2) as second:
                quoted = await second.runop("quote", "SPY")
                assert number(quoted["quotes"][0]["bid"]) and number(quoted["quotes"][0]["ask"])
                assert placed(await second.runop("buy", "SPY 2"))
                # The first terminal keeps TRADER_LINES (10) of the account's 100 free; SPY's
                # line of this one's order takes one of them.
                wanted = spy_options(30, skip=120)
                more = await second.runop("add", " ".join(wanted))
                assert len(more["added"]) == 9 and len(more["failed"]) == 21
                assert set(more["failed"]) == {name.upper() for name in wanted[9:]}
                assert set(second.quoteState) == {"SPY", *more["added"]}
    orders = sent(record, 1, PLACE_ORDER) + sent(record, 2, PLACE_ORDER)
    assert len(orders) == 2  # each terminal's order reached the gateway
    said = [m for m in logs.messages("WARNING") if m.startswith("No quote started for ")]
    assert said and "(21 in all)" in said[-1] and "MARKET_DATA_LINES: 100" in said[-1]


async def test_add_answers_only_the_quotes_that_started_and_a_waiting_row_starts_when_a_line_frees(
    tmp_path, data_dir, logs, monkeypatch
):
    monkeypatch.setattr(market_lines, "MARKET_DATA_LINES", 5)
    monkeypatch.setattr(market_lines, "TRADER_LINES", 1)
    wanted = spy_options(8)
    record = tmp_path / "requests"
    key = ("quotes", "client-1")
    with gateway_process(sys.executable, lines=5, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            answer = await terminal.runop("add", " ".join(wanted))
            assert answer["added"] == wanted[:5]
            assert sorted(answer["failed"]) == sorted(name.upper() for name in wanted[5:])
            assert sorted(terminal.quoteState) == sorted(wanted[:5])
            saved = terminal.cache.get(key)["contracts"]
            assert sorted(c.localSymbol.replace(" ", "") for c in saved) == sorted(wanted[:5])
            said = [m for m in logs.messages("WARNING") if m.startswith("No quote started")]
            assert said == [
                f"No quote started for {', '.join(wanted[5:])} (3 in all): this terminal holds "
                "every market-data line of the account (MARKET_DATA_LINES: 5)"
            ]
            # As a session on an account of more lines would have saved them: all eight.
            everything = await terminal.qualify(*[contractForName(name) for name in wanted])
            terminal.cache.set(key, {"contracts": everything})

        async with paced_host(address, data_dir) as again:
            await again.runop("bivorant", "")
            assert len(again.quoteState) == 8
            await within(_until(lambda: _states(again).count("asked") == 0), "the lines' answers")
            assert sorted(_states(again)) == ["live"] * 5 + ["waiting"] * 3

            def warned():
                return [m for m in logs.messages("WARNING") if m.startswith("No live quote for")]

            await within(_until(warned), "the quotes without a line said")
            assert all(name in warned()[-1] for name in wanted[5:])
            assert "a snapshot stands in, live once a line frees" in warned()[-1]
            asked = len(sent(record, 1, MARKET_DATA))
            await again.runop("rm", wanted[0])
            await within(_until(lambda: _states(again).count("live") == 5), "a freed line")
            assert len(again.quoteState) == 7
            assert len(sent(record, 1, MARKET_DATA)) == asked + 1


async def test_a_cancellation_waiting_in_the_lane_takes_off_the_line_it_was_asked_for(
    tmp_path, data_dir, logs, monkeypatch
):
    """Long (about 10 s): the lane is held to a request a second while the cancellations wait
    in it."""
    # The client library keeps one ticker a contract and cancels by contract the line asked for
    # last: `rm`'s cancellations, held in the lane, must still take off the rows' lines when a
    # quote of a removed row is asked meanwhile.
    monkeypatch.setattr(market_lines, "MARKET_DATA_LINES", 6)
    monkeypatch.setattr(market_lines, "TRADER_LINES", 1)
    rows, more = spy_options(5), spy_options(6, skip=5)
    record = tmp_path / "requests"
    with gateway_process(sys.executable, lines=6, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            assert (await terminal.runop("add", " ".join(rows)))["added"] == rows
            # the lane lets out one request a second: the cancellations wait in it
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 44)
            removing = len(requests_noted(record))
            await terminal.runop("rm", " ".join(rows))
            assert terminal.pace.waiting > 0
            quoted = await terminal.runop("quote", rows[-1])
            assert number(quoted["quotes"][0]["bid"])
            # The rows' five, and the quote's own line if its request left the lane before the
            # quote was done with it (else it never goes).
            await within(_until(lambda: terminal.pace.waiting == 0), "the lane")
            asked = [
                k for _, c, k in requests_noted(record)[removing:] if (c, k) == (1, MARKET_DATA)
            ]
            cancelled = len(rows) + len(asked)
            await within(_until(lambda: len(_cancels(record)) == cancelled), "the cancellations")
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 8)
            # Every line was freed: the account's six take six new quotes.
            assert (await terminal.runop("add", " ".join(more)))["added"] == more
    assert not [m for m in logs.messages("ERROR") if "unsubscribe" in m]


def _cancels(record) -> list:
    return sent(record, 1, CANCEL_MARKET_DATA)


def _states(host) -> list[str]:
    """The state of the line of each row of the quote table."""
    return [host.quotes._feeds[entry].state for entry in host.quoteState.values()]


async def _until(condition) -> None:
    while not condition():
        await asyncio.sleep(0.01)


def _heldAttempts(monkeypatch) -> asyncio.Event:
    """The terminal's attempts to connect again wait until the event answered is set."""
    from velkor.cli import reconnection

    held = asyncio.Event()
    attempt = reconnection.Reconnection._attempt

    async def later(self):
        await held.wait()
        return await attempt(self)

    monkeypatch.setattr(reconnection.Reconnection, "_attempt", later)
    return held


async def test_a_contract_is_looked_up_once_and_a_long_add_says_how_far_it_has_got(
    tmp_path, data_dir, logs, monkeypatch
):
    """Long (about 9 s): 60 contracts are looked up and quoted, removed and quoted again, at the
    client library's pace."""
    monkeypatch.setattr(quote_table, "PROGRESS_EVERY", 0.2)
    wanted = " ".join(spy_options(60))
    record = tmp_path / "requests"
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            first = await terminal.runop("add", wanted)
            looked = len(sent(record, 1, CONTRACT_DETAILS))
            await terminal.runop("rm", wanted)
            again = await terminal.runop("add", wanted)
            assert len(first["added"]) == len(again["added"]) == 60
    # one look-up a contract (the instrument's tick rules read the details it brought), none the
    # second time
    assert looked == 60
    assert len(sent(record, 1, CONTRACT_DETAILS)) == looked
    progress = [m for m in logs.messages("INFO") if m.startswith(("Looking up", "Starting"))]
    assert any(m.startswith("Looking up 60 contracts: ") for m in progress), progress
    assert any(m.startswith("Starting 60 quotes: ") for m in progress), progress


@pytest.mark.long
async def test_what_the_trader_types_goes_ahead_of_the_subscriptions_made_at_connecting(
    tmp_path, data_dir, monkeypatch
):
    """Long (about 35 s): 300 P&L subscriptions and the quotes `positions` starts go out at the
    client library's pace, 45 requests a second."""
    # The subscriptions wait for the line to pause this long: far past a request's round trip
    # however busy the machine, so that where one of them goes is the lane's doing alone.
    monkeypatch.setattr(pacing, "LINE_QUIET", QUIET)
    record = tmp_path / "requests"
    with gateway_process(sys.executable, options=300, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            await terminal.runop("add", "AAPL")
            started = time.monotonic()
            await terminal.runop("positions", "")
            await within(_until(lambda: len(sent(record, 1, PNL_SINGLE)) == 300), "the P&L")
    pnl = [when for when, _ in sent(record, 1, PNL_SINGLE)]
    looks = [when for when, _ in sent(record, 1, CONTRACT_DETAILS) if when > started]
    own = [when for when, _ in sent(record, 1, MARKET_DATA) if when > started]
    # Connecting subscribed the 300 positions' P&L (8 s of the pace); the line's requests went
    # first: the quotes of the positions it values, one after the other, the P&L going only where
    # the line paused for QUIET (none on a quiet machine). The gateway reads them in the order
    # sent: a P&L read between two of the line's requests less than half of it apart went while
    # the line was asking.
    # The positions' contracts are the account's own, known by their ids: no look-up for each,
    # one for the tick rules of their class.
    assert len(pnl) == 300 and len(looks) == 1 and own
    assert own[0] < pnl[-1]
    asking = [(one, after) for one, after in zip(own, own[1:]) if after - one < QUIET / 2]
    assert [when for when in pnl if any(one < when < after for one, after in asking)] == []


async def test_an_order_goes_ahead_of_the_requests_of_a_long_line(tmp_path, data_dir):
    """Long (about 10 s): the add's 200 requests and the 100 cancellations after it go out at the
    client library's pace."""
    record = tmp_path / "requests"
    wanted = " ".join(spy_options(100))
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            held = []  # when the client library began to hold requests back past its pace
            terminal._broker.client.throttleStart += lambda: held.append(time.monotonic())
            await terminal.runop("add", "AAPL")
            adding = asyncio.ensure_future(terminal.runop("add", wanted))
            await asyncio.sleep(1.0)  # the add is under way: about 40 of its 200 requests are out
            assert placed(await within(terminal.runop("buy", "AAPL 1 LMT 100"), "the order"))
            # AAPL's line and the options' take the account's 100: one option is refused.
            rows = len((await within(adding, "the add"))["added"])
            # A hundred cancellations that one line sends, and an order after them for a symbol
            # without a row: its look-up and quote go ahead of the cancellations.
            await terminal.runop("rm", wanted)
            assert placed(await terminal.runop("buy", "TSLA 2 LMT 100"))
            await within(_until(lambda: len(_cancels(record)) == rows), "the cancellations")
    requests = sent(record, 1, MARKET_DATA, CONTRACT_DETAILS, PLACE_ORDER, CANCEL_MARKET_DATA)
    first, second = [when for when, kind in requests if kind == PLACE_ORDER]
    # The library never held a request back (what is handed to it waits in no queue), and each
    # order went while the requests before it were still going (a fifth of them, at least).
    assert held == []
    assert sum(1 for when, kind in requests if kind != CANCEL_MARKET_DATA and when > first) >= 40
    assert sum(1 for when, kind in requests if kind == CANCEL_MARKET_DATA and when > second) >= 20


async def test_after_a_reconnection_a_row_without_a_line_has_a_snapshot_and_is_said(
    tmp_path, data_dir, logs, monkeypatch
):
    # Rows whose `add` had their lines, asked again after the connection dropped: one finds no
    # line at the gateway (another terminal on the account took it meanwhile), then one past
    # this terminal's own count of the account's lines.
    from velkor.cli import terminal_log
    from velkor.cli.__main__ import Terminal, keepConnected

    monkeypatch.setattr(market_lines, "MARKET_DATA_LINES", 5)
    monkeypatch.setattr(market_lines, "TRADER_LINES", 1)
    mine, theirs, more = spy_options(3), spy_options(3, skip=3), spy_options(3, skip=6)
    back = _heldAttempts(monkeypatch)
    record = tmp_path / "requests"

    async def reconnected(terminal, heard: int, states: list[str]) -> list[dict]:
        """After the connection is made again, the rows' lines in `states` once answered: what
        the gateway noted of this terminal's market-data requests, the snapshot included."""
        # the attempts end once connected, every row's line asked again (`connected` is true
        # earlier, while the client library reads the account at connecting)
        await within(terminal.reconnection.task, "the connection made again")
        await within(_until(lambda: "asked" not in _states(terminal.host)), "the lines' answers")
        assert _states(terminal.host) == states

        def asked():
            return [n for n in lines_noted(record)[heard:] if n["client"] == 1]

        await within(_until(lambda: any(n["snapshot"] for n in asked())), "the snapshot")
        return asked()

    def said() -> list[str]:
        return [m for m in logs.messages("WARNING") if m.startswith("No live quote")]

    with gateway_process(sys.executable, lines=5, record=record) as address:
        async with paced_host(address, data_dir, clientId=1) as first:
            async with paced_host(address, data_dir, clientId=2) as second:
                assert (await first.runop("add", " ".join(mine)))["added"] == mine
                assert (await second.runop("add", " ".join(theirs[:2])))["added"] == theirs[:2]
                terminal = Terminal(first, out=io.StringIO())
                keepConnected(first, terminal)
                screen = io.StringIO()  # what the terminal's log shows
                monkeypatch.setattr(terminal_log.SINK, "stream", lambda: screen)
                await first.runop("reconnect", "")

                async def taken():  # once the gateway has let the first one's lines go
                    while not (await second.runop("add", theirs[2]))["added"]:
                        await asyncio.sleep(0.05)

                await within(taken(), "a line the first terminal held")
                heard = len(lines_noted(record))
                back.set()
                asked = await reconnected(terminal, heard, ["live", "live", "waiting"])
                assert [n["snapshot"] for n in asked] == [False, False, False, True]
                assert lines_noted(record)[-1]["lines"] == {"1": mine[:2], "2": theirs}
                await within(_until(said), "the row without a line said")
                assert said() == [
                    f"No live quote for {mine[2]}: the gateway has no market-data line left "
                    "(Max number of tickers has been reached (5 lines), error 101; "
                    "MARKET_DATA_LINES: 5); a snapshot stands in, live once a line frees"
                ]
                assert f"| WARNING  | {said()[0]}" in screen.getvalue()

                # The other terminal lets its lines go; this one's next rows take three.
                await second.runop("rm", " ".join(theirs))
            assert (await first.runop("add", " ".join(more)))["added"] == more
            assert _states(first) == ["live", "live", "waiting", "live", "live", "live"]
            heard = len(lines_noted(record))
            await first.runop("reconnect", "")
            # Six rows on five lines: the last finds none by this terminal's own count.
            asked = await reconnected(terminal, heard, ["live"] * 5 + ["waiting"])
            assert [n["snapshot"] for n in asked] == [False] * 5 + [True]
            assert lines_noted(record)[-1]["lines"] == {"1": mine + more[:2]}
            await within(_until(lambda: len(said()) == 2), "the second row without a line said")
            assert said()[1] == (
                f"No live quote for {more[2]}: this terminal holds every market-data line of "
                "the account (MARKET_DATA_LINES: 5); a snapshot stands in, live once a line frees"
            )
            # A line this terminal frees goes to the row waiting for one.
            await first.runop("rm", mine[0])
            await within(_until(lambda: _states(first) == ["live"] * 5), "a freed line")
            await within(
                _until(lambda: lines_noted(record)[-1]["lines"].get("1") == mine[1:] + more),
                "the waiting row's line",
            )


async def test_rows_whose_lines_wait_in_the_lane_when_the_connection_drops_start_when_it_is_back(
    tmp_path, data_dir, logs, monkeypatch
):
    wanted = spy_options(5)
    record = tmp_path / "requests"
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as terminal:
            saved = await terminal.qualify(*[contractForName(name) for name in wanted])
            terminal.cache.set(("quotes", "client-1"), {"contracts": saved})
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 44)  # one request a second
            await terminal.runop("bivorant", "")  # the last session's rows, restored
            assert len(terminal.quoteState) == 5 and terminal.pace.waiting >= 3
            await terminal.runop("reconnect", "")
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 8)
            host, port = address.split(":")
            await within(terminal.connectGateway(host, int(port)), "the connection made again")
            await within(_until(lambda: "asked" not in _states(terminal)), "the lines' answers")
            assert _states(terminal) == ["live"] * 5
            await within(
                _until(lambda: sorted(lines_noted(record)[-1]["lines"]["1"]) == sorted(wanted)),
                "the gateway's lines",
            )
    assert not [m for m in logs.messages("WARNING") if "could not be asked for" in m]


async def test_a_row_asked_again_under_an_id_it_had_keeps_its_line_past_an_old_answer_wait(
    tmp_path, data_dir, logs, monkeypatch
):
    # Request ids start again with each connection: two quick reconnections ask a row's line
    # again under the id it had on the connection before, while the answer wait of the `add`
    # that the first one met still runs; the gateway answers only when the test says.
    from velkor.cli.__main__ import Terminal, keepConnected

    monkeypatch.setattr(market_lines, "FIRST_ANSWER_WAIT", 5.0)
    (symbol,) = spy_options(1)
    record, hold = tmp_path / "requests", tmp_path / "hold"
    hold.touch()
    loop = asyncio.get_running_loop()

    def feed():
        return next(iter(terminal.host.quotes._feeds.values()), None)

    async def reconnected() -> int:
        """Drops the connection; once it is made again, the row's line asked under a new id."""
        await host.runop("reconnect", "")
        await within(terminal.reconnection.task, "the connection made again")
        await within(_until(lambda: feed().reqId is not None), "the row's line asked again")
        return feed().reqId

    with gateway_process(sys.executable, record=record, hold=hold) as address:
        async with paced_host(address, data_dir) as host:
            terminal = Terminal(host, out=io.StringIO())
            keepConnected(host, terminal)
            adding = asyncio.ensure_future(host.runop("add", symbol))
            await within(_until(lambda: feed() and feed().reqId is not None), "the row's line")
            asked = await reconnected()  # the add waits for this request's answer
            waitEnds = loop.time() + 5.0
            hold.unlink()
            assert (await within(adding, "the add"))["added"] == [symbol]
            hold.touch()
            await asyncio.sleep(0.3)  # the add's line is quiet: the row asked as at the first
            assert await reconnected() == asked  # the same id, not answered yet
            await asyncio.sleep(waitEnds + 0.5 - loop.time())
            hold.unlink()
            await within(_until(lambda: feed().state != "asked"), "the line's answer")
            assert feed().state == "live"
            await within(
                _until(lambda: lines_noted(record)[-1]["lines"].get("1") == [symbol]),
                "the gateway's line",
            )
    assert not [m for m in logs.messages("WARNING") if symbol in m]


@pytest.mark.parametrize("back", [True, False], ids=["back", "down"])
async def test_an_add_whose_lines_wait_in_the_lane_when_the_connection_drops_waits_for_it(
    tmp_path, data_dir, logs, monkeypatch, back
):
    # The rows are asked for once the connection is back; the add waits for that as long as
    # for a line's answer, and says it when the connection is not back by then.
    from velkor.cli.__main__ import Terminal, keepConnected

    wanted = spy_options(5)
    record = tmp_path / "requests"
    attempts = _heldAttempts(monkeypatch)
    hold = tmp_path / "hold"
    if not back:
        monkeypatch.setattr(market_lines, "FIRST_ANSWER_WAIT", 2.0)
        hold.touch()  # nor is a line that went out answered before the connection drops
    with gateway_process(sys.executable, record=record, hold=hold) as address:
        async with paced_host(address, data_dir) as host:
            terminal = Terminal(host, out=io.StringIO())
            keepConnected(host, terminal)
            await host.qualify(*[contractForName(name) for name in wanted])  # only lines to ask
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 44)  # one request a second
            adding = asyncio.ensure_future(host.runop("add", " ".join(wanted)))

            def asked() -> bool:  # one line has gone out, three or more wait in the lane
                feeds = host.quotes._feeds.values()
                return any(f.reqId is not None for f in feeds) and host.pace.waiting >= 3

            await within(_until(asked), "the rows")
            await host.runop("reconnect", "")
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 8)
            if back:
                attempts.set()
            added = await within(adding, "the add")
            attempts.set()
            await within(terminal.reconnection.task, "the connection made again")
            if back:
                assert added == {"added": wanted, "failed": []}
                assert _states(host) == ["live"] * 5
            else:
                assert added == {"added": [], "failed": wanted}
                assert not host.quoteState
                said = [m for m in logs.messages("WARNING") if m.startswith("No quote started")]
                assert said == [
                    f"No quote started for {', '.join(wanted)} (5 in all): the connection to the "
                    "gateway ended before it started and was not back within 2 s"
                ]
                hold.unlink()

            def lines() -> list[str]:
                noted = lines_noted(record)
                return sorted(noted[-1]["lines"].get("1", [])) if noted else []

            await within(_until(lambda: lines() == sorted(added["added"])), "the gateway's lines")


async def order_delay(host, record, line: str, *, after: str = "") -> float:
    """Seconds from the start of `line` (of the line `after`, run first, when given) to the
    gateway's receipt of the order it placed, each line settled first as the terminal runs it."""
    start = None
    for each in (after, line) if after else (line,):
        await settle(host)
        start = start or time.monotonic()
        word, _, text = each.partition(" ")
        answer = await within(host.runop(word, text), each)
    assert placed(answer), answer
    (received,) = [when for when, kind in sent(record, 1, PLACE_ORDER) if when > start]
    return received - start


async def _expanding(host, record, quotes: list[str]) -> asyncio.Future:
    """`expand quote` of `quotes`, under way: its first requests have reached the gateway."""
    before = len(sent(record, 1, MARKET_DATA))
    expanding = asyncio.ensure_future(host.runop("expand", f"quote {{{','.join(quotes)}}}"))
    await within(_until(lambda: len(sent(record, 1, MARKET_DATA)) > before + 10), "the quotes")
    return expanding


@pytest.mark.long
async def test_an_order_waits_behind_no_bulk_request_of_the_host(
    tmp_path, data_dir, logs, monkeypatch
):
    """Long (about 20 s): a hundred rows added and taken off, sixty quotes at once, every request
    at the client library's pace (45 a second; the cancellations at ten a second and the sixty
    quotes at one a second, from when they are under way until the order after them has gone, so
    that each bulk is still under way when the order reaches the gateway, however slowly a busy
    machine runs the order's line: at ten a second, a line stretched past five seconds at a load
    of a hundred saw the sixty quotes out before its order)."""
    record = tmp_path / "requests"
    options = spy_options(97)
    row, rows, quotes = options[0], " ".join(options[1:]), spy_options(60, skip=97)
    with gateway_process(sys.executable, record=record) as address:
        async with paced_host(address, data_dir) as host:
            await order_delay(host, record, "buy AAPL 1 LMT 100")  # what every order loads
            await host.runop("add", row)
            alone = {
                "without a row": await order_delay(host, record, "buy MSFT 1 LMT 100"),
                "with a row": await order_delay(host, record, f"buy {row} 1 LMT 1"),
            }
            # AAPL, MSFT, the row and 96 more take the account's 100 lines but one
            assert len((await host.runop("add", rows))["added"]) == 96
            delays = {}
            # the 100th taken by an order's quote; then a quote only a snapshot can serve, typed
            # once the add's requests have left the library's window (it waits its turn there)
            await order_delay(host, record, "buy AMD 1 LMT 100")
            await asyncio.sleep(host._broker.client.RequestsInterval)
            delays["quote", "without a row"] = await order_delay(
                host, record, "buy NVDA 1 LMT 100", after="quote SPY"
            )
            # the cancellations of a hundred rows, most of them still waiting to go, at ten a
            # second until the order after them has gone (ten seconds of it), then at the pace
            # again: the order's quote waits for the line the first of them frees
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 35)
            await host.runop("rm", f"{rows} AAPL MSFT AMD NVDA")
            delays["rm", "without a row"] = await order_delay(host, record, "buy TSLA 1 LMT 100")
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 8)
            received = sent(record, 1, PLACE_ORDER)[-1][0]
            await within(_until(lambda: host.pace.waiting == 0), "the cancellations")
            assert sum(1 for when, _ in sent(record, 1, CANCEL_MARKET_DATA) if when > received) > 20
            # sixty quotes at once, looked up first at ten a second, then at one a second once
            # their first quotes have reached the gateway
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 35)
            expanding = await _expanding(host, record, quotes)
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 44)
            delays["expand", "with a row"] = await order_delay(host, record, f"buy {row} 1 LMT 1")
            monkeypatch.setattr(pacing, "ORDER_HEADROOM", 8)
            received = sent(record, 1, PLACE_ORDER)[-1][0]
            assert len(await within(expanding, "the expand")) == 60
            assert sum(1 for when, _ in sent(record, 1, MARKET_DATA) if when > received) > 10
    assert (
        "No market-data line left for SPY: a snapshot stands in, which never brings "
        "impliedVolatility, histVolatility, shortable, shortableShares"
    ) in logs.messages("WARNING")
    # Waiting behind what the lane or the library holds costs an interval of the pace (1 s), a
    # quote's wait for what a snapshot never brings 13.3 s: the order after each bulk goes as
    # the same order goes alone, well within half an interval of it.
    late = {kind: round(delays[kind] - alone[kind[1]], 3) for kind in delays}
    assert all(seconds < 0.5 for seconds in late.values()), (late, alone)


# The most work one turn of the loop may do beyond the idle loop's while a line of a large
# account runs, in the loop thread's CPU seconds (which a busy machine does not stretch): far past
# the healthy figure (tens of ms), well below the holds it catches (0.3 to 1.6 s a line).
LINE_HOLD = 0.25
# Seconds the first `positions` of a thousand may take (a look-up for each position took 30), and
# its hold (it opens the instrument database and starts a quote for each option, once: healthy
# about 0.2 s of CPU, 0.8 s when it looked up each position).
FIRST_POSITIONS = 10.0
FIRST_HOLD = 0.6
# The most reads of the client's whole lists of tickers and portfolio items the first `positions`
# of a thousand makes (healthy: the table's own read of the portfolio and one index of it; a read
# for each row made a thousand).
FIRST_LIST_READS = 10
# The positions one eviction of the table closes: the calls struck 500 to 599.5 (SPY is at 600,
# 180 of them are held), every one of them bid, so that none refuses the eviction.
EVICTED = "SPY*C005*"


def _countingReads(host, monkeypatch) -> dict[str, int]:
    """The reads of the host's broker client's whole lists of tickers and portfolio items, counted
    from now on by name."""
    client, reads = host.ib._session._client, {}

    def counted(name, read):
        def counting(*args, **kwargs):
            reads[name] = reads.get(name, 0) + 1
            return read(*args, **kwargs)

        return counting

    for name in ("tickers", "portfolio"):
        monkeypatch.setattr(client, name, counted(name, getattr(client, name)))
    return reads


# The client ids of the plain clients that ask the gateway, one each: a client's disconnect
# reaches the gateway when its loop gets to it, and on a busy machine the next ask, made at once,
# met its id still in use and was refused.
_PLAIN_IDS = itertools.count(9)


async def _asked_at_gateway(address: str, ask: str, what: str) -> list:
    """What the gateway itself answers a plain client's `ask` (a request method of the client)."""
    from ib_async import IB

    host, port = address.rsplit(":", 1)
    plain = IB()
    await plain.connectAsync(host, int(port), clientId=next(_PLAIN_IDS), timeout=WAIT)
    try:
        return await within(getattr(plain, ask)(), what)
    finally:
        plain.disconnect()


async def _working_at_gateway(address: str) -> set[int]:
    """The ids of client 1's orders the gateway itself lists as working."""
    listed = await _asked_at_gateway(
        address, "reqAllOpenOrdersAsync", "the gateway's working orders"
    )
    return {t.order.orderId for t in listed if t.order.clientId == 1}


async def _held_at_gateway(address: str) -> dict[int, float]:
    """The account's positions by contract id as the gateway itself lists them."""
    listed = await _asked_at_gateway(address, "reqPositionsAsync", "the gateway's positions")
    return {p.contract.conId: p.position for p in listed}


@pytest.mark.long
async def test_no_line_of_a_large_account_holds_the_loop(tmp_path, data_dir, logs, monkeypatch):
    """Long (about 30 s): an account of 1,000 option positions and 1,000 working orders, lines
    run as the terminal runs them (the answer drawn), the client library's pacing on. The lines
    that act on many orders or positions at once (a pattern's cancels, an eviction's closes while
    500 orders work, `cancel safe`'s of every parent) send what they sent in one step, checked at
    the gateway: one cancel per order, those orders, a close per position, those positions; each
    order's outcome is said (the last of a thousand leave the library's pace 20 s later). The
    eviction is typed while the pattern's 500 cancels still wait in the library's pace: its ask
    for the account's working orders waits behind them there, which is not the gateway being
    slow, and it closes every position with no refusal. The
    first `positions` reads the client's lists of tickers and of the account a few times, not
    once a row."""
    from fnmatch import fnmatchcase

    # The rows past the account's 100 lines are quoted by snapshots, at the pace behind the
    # cancels: that the eviction closes each is asked here, not how soon its quote comes.
    monkeypatch.setattr(evict_module, "EVICT_WAIT", 30.0)

    from velkor.cli.__main__ import Terminal

    from support.bounds import loop_hold

    record = tmp_path / "requests"
    with gateway_process(sys.executable, options=1000, orders=1000, record=record) as address:
        async with paced_host(address, data_dir) as host:
            terminal = Terminal(host, out=io.StringIO())
            answers = {}
            plain = host.runop

            async def runop(word, text=""):
                answers[f"{word} {text}".strip()] = answer = await plain(word, text)
                return answer

            host.runop = runop
            await within(_until(lambda: len(host.ib.openTrades()) == 1000), "the working orders")
            aapl = {t.order.orderId for t in host.ib.openTrades() if t.contract.symbol == "AAPL"}
            idle, _ = await loop_hold(asyncio.sleep(1.0))
            reads = _countingReads(host, monkeypatch)
            started = time.monotonic()
            firstHold, _ = await loop_hold(terminal.runLine("positions"))
            first = time.monotonic() - started
            firstReads = dict(reads)
            holds = {}
            assert len(answers["positions"]) == 1001, terminal.out.getvalue()[-500:]
            for line, name in [
                ("positions", "positions"),
                ("orders", "orders"),
                ("cancel AAPL*", "cancel AAPL*"),
                ("orders", "orders after the cancel"),
                (f"evict {EVICTED}", "evict"),
                ("cancel safe", "cancel safe"),
                ("orders", "orders after cancel safe"),
            ]:
                if name == "evict":  # right behind the cancels, most still in the library's pace
                    answers["cancels out"] = len(sent(record, 1, CANCEL_ORDER))
                    closing = {
                        item.contract.conId
                        for item in host.ib.portfolio()
                        if fnmatchcase(item.contract.localSymbol.replace(" ", ""), EVICTED)
                    }
                    placing = len(sent(record, 1, PLACE_ORDER))
                if (
                    line == "cancel safe"
                ):  # every parent left: the cancels answered, the closes filled
                    await within(_until(lambda: len(host.ib.openTrades()) == 500), "the closes")
                    answers["cancelled"] = len(sent(record, 1, CANCEL_ORDER))
                    answers["closes"] = len(sent(record, 1, PLACE_ORDER)) - placing
                    holding = await _held_at_gateway(address)
                    left = await _working_at_gateway(address)
                holds[name] = (await loop_hold(terminal.runLine(line)))[0]
                answers[name] = answers[line]
                # an eviction answers nothing: its closes are read at the gateway
                assert answers[name] or name == "evict", (line, terminal.out.getvalue()[-500:])
            await within(_until(lambda: not host.ib.openTrades()), "the cancels of cancel safe")
            assert await _working_at_gateway(address) == set()
            ids = aapl | left
            await within(_until(lambda: not host.orders.cancels.following), "the cancels said")
    said = [m for m in logs.messages("INFO", "velkor.cli.host.cancels") if m.endswith(" cancelled")]
    assert sorted(int(m.split()[2]) for m in said) == sorted(ids)
    assert logs.messages("WARNING", "velkor.cli.host.cancels") == []
    assert answers["cancel AAPL*"] == {"action": "cancel", "orders": 500} == answers["cancel safe"]
    assert len(aapl) == 500 and not left & aapl and len(left) == 500
    # one cancel per order sent: the gateway read 500 for the pattern, 500 more for the rest
    assert answers["cancelled"] == 500 and len(sent(record, 1, CANCEL_ORDER)) == 1000
    # a close per position the pattern matched, each position closed at the gateway, though the
    # eviction was typed with most of the pattern's cancels not yet let out by the library
    assert answers["cancels out"] < 400, answers["cancels out"]
    assert answers["evict"] is None and len(closing) > 100, (answers["evict"], len(closing))
    assert "did not list" not in terminal.out.getvalue()
    assert logs.messages("ERROR") == [], logs.messages("ERROR")[:3]
    assert answers["closes"] == len(closing)
    assert [conId for conId in closing if holding.get(conId, 0.0) != 0.0] == []
    assert all(holding[conId] for conId in holding.keys() - closing)
    # the cancels answered, or some on their way
    assert 501 <= len(answers["orders after the cancel"]) <= 1001
    assert first < FIRST_POSITIONS and firstHold < idle + FIRST_HOLD, (first, firstHold)
    # each row's close is valued by look-ups (a walk of either list per row made a million looks)
    assert sum(firstReads.values()) <= FIRST_LIST_READS, firstReads
    held = {line: round(hold, 3) for line, hold in holds.items() if hold > idle + LINE_HOLD}
    assert held == {}, (idle, holds)
