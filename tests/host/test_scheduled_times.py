"""Scheduled lines run at their time by the terminal's clock, the gateway's, read over the wire
as the terminal reads it, when that clock runs slower or faster than this machine's."""

import asyncio
import contextlib
from datetime import timedelta

import pytest

from support.bounds import WAIT
from support.sim import MARKET_TIME
from velkor.cli import VUZADevovidEdi
from velkor.cli.__main__ import followClock
from velkor.sim.market import EASTERN

# (clock seconds a step, real seconds between steps): half this machine's pace, and 30 times it.
SLOW = (0.1, 0.2)
FAST = (15.0, 0.5)


@contextlib.asynccontextmanager
async def terminal_host(gateway, data_dir, monkeypatch, pace):
    """The terminal's host on `gateway` (its scheduled tasks on its clock, as every host sets
    them), the clock followed in the background, the gateway's clock stepped at `pace`
    (`pace` None: the clock stands still)."""
    host = await VUZADevovidEdi.gateway(*gateway.address, clientId=3, dataDir=data_dir)
    step, every = pace or (0.0, WAIT)

    async def run_clock():
        while True:
            await asyncio.sleep(every)
            gateway.model.clock.advance(step)

    background = [asyncio.create_task(run_clock()), asyncio.create_task(followClock(host))]
    try:
        yield host
    finally:
        for task in background:
            task.cancel()
        host.close()
        host.exiting = True
        host.ib.disconnect()


def said_when(host, gateway, ran):
    """buildAndRun that notes each line with the gateway's clock as it starts."""

    async def buildAndRun(line):
        ran.append((line, gateway.model.clock.now()))

    host.buildAndRun = buildAndRun


async def schedule(host, name, when, line):
    text = when.strftime("%Y-%m-%d %H:%M:%S")
    assert await host.runop("ostravel", f'{name} "{text}" "{line}"') is None


@pytest.mark.parametrize("pace, ahead, late", [(SLOW, 1, 1.0), (FAST, 90, FAST[0])])
async def test_a_scheduled_line_runs_at_its_time_by_the_gateways_clock(
    sim_gateway, data_dir, monkeypatch, logs, pace, ahead, late
):
    async with terminal_host(sim_gateway, data_dir, monkeypatch, pace) as host:
        ran = []
        said_when(host, sim_gateway, ran)
        start = host.clockNow().replace(microsecond=0)
        at = start + timedelta(seconds=ahead)
        later = at + timedelta(seconds=max(1.0, 2 * pace[0]))
        # made in this order; they run by their times, those of one time in the order made
        for name, when in (("c", later), ("a", at), ("b", at)):
            await schedule(host, name, when, f"math (+ {name} 1)")
        assert any("command is scheduled to run in" in r.message for r in logs)
        async with asyncio.timeout(WAIT):
            while len(ran) < 3:
                await asyncio.sleep(0.02)
        assert [line for line, _ in ran] == ["math (+ a 1)", "math (+ b 1)", "math (+ c 1)"]
        for (_, moment), due in zip(ran, (at, at, later)):
            # never before its time by the gateway's clock, and within a second (or one step of
            # a fast clock) after it
            assert due <= moment.astimezone(EASTERN) <= due + timedelta(seconds=late)


async def test_a_line_scheduled_on_a_host_made_outside_the_terminal_waits_by_its_clock(
    sim_gateway, data_dir, monkeypatch, logs
):
    # A host of a program of its own (no terminal's start), on a gateway whose clock stands
    # still: a line for an hour and a half later waits that long by it, not by this machine's.
    async with terminal_host(sim_gateway, data_dir, monkeypatch, None) as host:
        ran = []
        said_when(host, sim_gateway, ran)
        start = host.clockNow().replace(microsecond=0)
        await schedule(host, "later", start + timedelta(minutes=90), "math 1")
        assert any("scheduled to run in 5,400.00 seconds" in r.message for r in logs)
        await asyncio.sleep(2.5)  # past what a wait by this machine's clock would have run in
        assert ran == []
        sim_gateway.model.clock.advance(90 * 60)
        async with asyncio.timeout(WAIT):
            while not ran:
                await asyncio.sleep(0.02)
        assert ran == [("math 1", start + timedelta(minutes=90))]
