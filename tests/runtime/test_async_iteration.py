"""Async generators and async iterators written in C++, on asyncio's loop and on uvloop."""

import asyncio
import collections.abc

import pytest

import _vkruntime_test as rt


def test_async_generator_yields_then_stops_and_cleans_up(each_loop):
    log = []

    async def main():
        return [i async for i in rt.count_to(4, 0, log)]

    assert each_loop.run(main()) == [0, 1, 2, 3]
    assert log == ["cleanup"]
    assert isinstance(rt.count_to(1, 0, []), collections.abc.AsyncGenerator)


def test_async_generator_aclose_runs_cleanup_early(each_loop):
    log = []

    async def main():
        gen = rt.count_to(10, 0, log)
        first = await gen.__anext__()
        second = await anext(gen)
        await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return first, second

    assert each_loop.run(main()) == (0, 1)
    assert log == ["cleanup"]


def test_async_generator_athrow_delivers_the_exception(each_loop):
    log = []

    async def main():
        gen = rt.count_to(10, 0, log)
        await gen.__anext__()
        with pytest.raises(ValueError, match="stop now"):
            await gen.athrow(ValueError("stop now"))

    each_loop.run(main())
    assert log == ["cleanup"]


def test_async_generator_cancelled_while_waiting(each_loop):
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

    each_loop.run(main())
    assert log == ["cleanup"]


def test_async_iterator_class(each_loop):
    async def main():
        return [i async for i in rt.Countdown(3)]

    assert each_loop.run(main()) == [3, 2, 1]
