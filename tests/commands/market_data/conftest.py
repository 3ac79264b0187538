"""Waits of the live quote commands, recorded instead of slept."""

import asyncio

import pytest


@pytest.fixture
def sleeps(monkeypatch):
    """Every asyncio.sleep of the test is recorded (its seconds) and lasts one loop turn."""
    real = asyncio.sleep
    seen: list[float] = []

    async def sleep(seconds, result=None):
        seen.append(seconds)
        return await real(0, result)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return seen
