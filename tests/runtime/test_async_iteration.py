"""Async generators and async iterators written in C++."""

import asyncio
import collections.abc

import pytest

import _vkruntime_test as rt


def test_async_generator_yields_then_stops_and_cleans_up():
    log = []

    async def main():
        return [i async for i in rt.count_to(4, 0, log)]

    assert asyncio.run(main()) == [0, 1, 2, 3]
    assert log == ["cleanup"]
    assert isinstance(rt.count_to(1, 0, []), collections.abc.AsyncGenerator)


def test_async_generator_aclose_runs_cleanup_early():
    log = []

    async def main():
        gen = rt.count_to(10, 0, log)
        first = await gen.__anext__()
        second = await anext(gen)
        await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return first, second

    assert asyncio.run(main()) == (0, 1)
    assert log == ["cleanup"]


def test_async_generator_athrow_delivers_the_exception():
    log = []

    async def main():
        gen = rt.count_to(10, 0, log)
        await gen.__anext__()
        with pytest.raises(ValueError, match="stop now"):
            await gen.athrow(ValueError("stop now"))

    asyncio.run(main())
    assert log == ["cleanup"]


def test_async_generator_cancelled_while_waiting():
    log = []

    async def consume():
        async for _ in rt.count_to(5, 10, log):
            pass

    async def main():
        task = asyncio.create_task(consume())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert log == ["cleanup"]


def test_async_iterator_class():
    async def main():
        return [i async for i in rt.Countdown(3)]

    assert asyncio.run(main()) == [3, 2, 1]
