"""Waiting on sockets, processes and tasks in tests, with a bound that fails the test instead of
letting it hang when the awaited thing never happens (never a measure of speed: the bound is
far above any honest wait).

    from support.waiting import until
    await until(lambda: manager.count == 2)
"""

from __future__ import annotations

import asyncio
from collections.abc import Callable

BOUND = 30.0  # seconds


async def until(condition: Callable[[], object], *, pause: float = 0.01, bound: float = BOUND):
    """Waits until `condition()` is true, checking every `pause` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + bound
    while not condition():
        if loop.time() > deadline:
            raise AssertionError(f"still waiting after {bound} s for {condition}")
        await asyncio.sleep(pause)


async def within(awaitable, *, bound: float = BOUND):
    """Awaits `awaitable`, failing the test when it has not finished after `bound` seconds."""
    try:
        async with asyncio.timeout(bound):
            return await awaitable
    except TimeoutError:
        raise AssertionError(f"still waiting after {bound} s for {awaitable}") from None
