"""Waits of the live quote commands, recorded instead of slept."""

import asyncio

import pytest
from support.loops import substitute_sleep


@pytest.fixture
def over_the_wire(request) -> bool:
    """These commands trade, hold and quote: their tests talk to the simulated gateway through
    the real broker client, unless marked `in_process`."""
    return request.node.get_closest_marker("in_process") is None


@pytest.fixture
def sleeps(monkeypatch):
    """Every asyncio.sleep of a length on the test's own thread is recorded (its seconds) and
    lasts one loop turn. A bare turn (`sleep(0)`) is no wait: the simulated gateway on the same
    loop takes one between the slices of a long answer, more of them on a busy machine. Loops
    that libraries run in threads of their own keep their real sleeps and are not recorded: they
    are no part of the command's waits."""
    real = asyncio.sleep
    seen: list[float] = []

    async def sleep(seconds, result=None):
        if seconds > 0:
            seen.append(seconds)
        return await real(0, result)

    substitute_sleep(monkeypatch, sleep)
    return seen
