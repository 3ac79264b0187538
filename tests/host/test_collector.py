"""The terminal's collector policy over a long session of placing and cancelling orders: what
outlives a full pass is frozen out of the next ones, and the process holds no more than a plain
collector's run of the same lines does, once a review has freed the cycles that died frozen."""

import gc

import pytest

from support.simgateway import wire_host
from velkor.cli import startup

LINES = [("buy", "AAPL 1 LMT 100"), ("positions", ""), ("cancel", "AAPL*"), ("add", "MSFT")]
LINES += [("rm", "MSFT")]


async def run(host, cycles: int) -> None:
    for _ in range(cycles):
        for word, text in LINES:
            await host.runop(word, text)


def held() -> int:
    """The objects the collector knows of, frozen or not."""
    return gc.get_freeze_count() + len(gc.get_objects())


@pytest.mark.long
async def test_a_long_run_of_orders_holds_what_a_plain_collector_holds(clock, data_dir):
    """Long (about 20 s): the same lines, run with the collector as it comes and then under the
    terminal's policy; the objects each run leaves (every order the client keeps) match."""
    async with wire_host(clock, data_dir) as host:
        await run(host, 10)
        gc.collect()
        before = held()
        await run(host, 150)
        gc.collect()
        plain = held() - before
        gc.freeze()  # as the start ends
        policy = startup.freezeSurvivors()
        try:
            before = held()
            full = []
            gc.callbacks.append(lambda phase, info: full.append(info["generation"] == 2))
            await run(host, 150)
            gc.callbacks.pop()
            assert sum(full) >= 2  # full passes came, each freezing what outlived it
            gc.collect()
            frozenly = held() - before
            policy.review()
            reviewed = held() - before
        finally:
            policy.stop()
            gc.unfreeze()
    # what the orders leave is the client's (every trade it was told of): well above the slack
    assert plain > 10_000
    assert abs(frozenly - plain) < plain * 0.1
    # the review frees what died frozen and keeps nothing more (but for the odd object another
    # thread of the host makes between the two counts: one was seen on a loaded machine)
    assert abs(reviewed - plain) < plain * 0.1 and reviewed - frozenly < plain * 0.01


def session_lines(options: list[str]) -> list[str]:
    """A trader's ordinary lines on an account holding options, `options` two it does not."""
    held, other = options
    return [
        "add AAPL MSFT SPY",
        "",
        "positions",
        "orders",
        "buy AAPL 1 LMT 100",
        "buy AAPL 1 MKT",
        "orders",
        "cancel AAPL*",
        "sell AAPL 1 MKT",
        f"add {held} {other}",
        f"buy {held} 1 LMT 0.5",
        "cancel *",
        "info AAPL",
        f'add "BUY 1 {held} SELL 1 {other}"',
        "",
        "executions",
        "balance",
        "evict AAPL",
        "rm MSFT",
        "rm :3",
        "alias hi say hi",
        "hi",
        "set x 3",
        "math 1+2",
        "positions",
        "rm AAPL",
    ]


@pytest.mark.long
async def test_ordinary_lines_leave_nothing_in_cycles(data_dir, tmp_path, monkeypatch):
    """Long (about 30 s): a session's lines through the terminal's own line runner, on its host
    over the wire to a gateway in a process of its own (a moving market, an account holding
    options and working orders), each with the market's quotes coming in meanwhile. Once every
    line has run (what a first run builds and keeps is built), a second round of them leaves
    nothing for the collector to find: a cycle that dies frozen lasts until a review walks every
    object of the terminal."""
    import asyncio
    import io
    import sys

    from support import bounds
    from support.cycles import cycles_left, said, unfrozen_walks
    from support.simgateway import gateway_process, paced_host, spy_options
    from velkor.cli import terminal_log
    from velkor.cli.__main__ import Terminal

    monkeypatch.chdir(tmp_path)
    lines = session_lines(spy_options(2, skip=30))
    screen = io.StringIO()
    sink = terminal_log.sessionLog(lambda: screen)
    found = {}
    try:
        with gateway_process(sys.executable, "--tick", "0.2", options=30, orders=20) as address:
            async with paced_host(address, data_dir) as host:
                terminal = Terminal(host, out=screen)
                # what stood before the lines is left out of the looks: what their first runs
                # made is walked, and a cycle of theirs that a second run lets go of is found
                with unfrozen_walks():
                    for line in lines:
                        await bounds.within(terminal.runLine(line), line)
                    for n, line in enumerate([*lines, None]):
                        with cycles_left() as found[f":{n} {line or '(the market moving)'}"]:
                            if line is not None:
                                await bounds.within(terminal.runLine(line), line)
                            await asyncio.sleep(0.5)  # what the line started goes on
                terminal.leaving = True
    finally:
        from loguru import logger

        logger.remove(sink.id)
        terminal_log.SINK = None
    assert sum(sum(left.values()) for left in found.values()) < 30, said(found)
