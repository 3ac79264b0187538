"""C++ coroutines under asyncio and uvloop: awaiting, results, errors, cancellation, close."""

import asyncio
import gc
import inspect
import sys
import traceback

import pytest

import _vkruntime_test as rt
from support.loops import substitute_sleep


async def py_value(value):
    await asyncio.sleep(0)
    return value


async def py_value_now(value):
    return value


def test_coroutine_functions_are_recognised():
    assert inspect.iscoroutinefunction(rt.sleep_then)
    assert inspect.iscoroutinefunction(rt.Quote.refresh)
    assert inspect.iscoroutinefunction(rt.Quote("x").refresh)
    coro = rt.sleep_then(0, 1)
    assert asyncio.iscoroutine(coro)
    assert coro.__name__ == "sleep_then"
    assert "sleep_then" in repr(coro)
    coro.close()


def test_awaits_every_kind_of_awaitable(each_loop):
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "from future")
        task = asyncio.ensure_future(py_value("from task"))
        return [
            await rt.await_it(fut),
            await rt.await_it(asyncio.sleep(0.001, result="slept")),
            await rt.await_it(py_value("from python coroutine")),
            await rt.await_it(rt.sleep_then(0, "from C++ coroutine")),
            await rt.await_it(task),
            await rt.outer(20),  # C++ awaiting C++ directly
        ]

    assert each_loop.run(main()) == [
        "from future",
        "slept",
        "from python coroutine",
        "from C++ coroutine",
        "from task",
        41,
    ]


def test_gather_wait_for_create_task_and_shield(each_loop):
    async def main():
        gathered = await asyncio.gather(rt.sleep_then(0.01, 1), rt.sleep_then(0, 2), py_value(3))
        in_time = await asyncio.wait_for(rt.sleep_then(0, "quick"), timeout=5)
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(rt.sleep_then(10, "slow"), timeout=0.01)
        task = asyncio.create_task(rt.sleep_then(0, "task"))
        shielded = await asyncio.shield(rt.sleep_then(0, "shielded"))
        return gathered, in_time, await task, shielded

    assert each_loop.run(main()) == ([1, 2, 3], "quick", "task", "shielded")


def test_exception_from_cpp_reaches_python_with_type_text_and_traceback():
    async def caller():
        await rt.fail_with(KeyError, "missing")

    with pytest.raises(KeyError) as info:
        asyncio.run(caller())
    assert info.value.args == ("missing",)
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert "caller" in frames


def test_python_exception_is_caught_at_the_cpp_await():
    async def failing():
        await asyncio.sleep(0)
        raise ValueError("bad input")

    assert asyncio.run(rt.catch_from(failing())) == ("caught", "ValueError", "bad input")
    assert asyncio.run(rt.catch_from(py_value(5))) == ("value", 5)


def test_uncaught_python_exception_keeps_its_cause_and_traceback():
    async def failing():
        try:
            {}["k"]
        except KeyError as exc:
            raise RuntimeError("wrapped") from exc

    with pytest.raises(RuntimeError) as info:
        asyncio.run(rt.await_it(failing()))
    assert isinstance(info.value.__cause__, KeyError)
    assert "failing" in [f.name for f in traceback.extract_tb(info.value.__traceback__)]


def test_non_awaitable_raises_type_error_at_the_await():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(rt.await_it(42))


def test_cancellation_runs_cpp_cleanup_and_propagates(each_loop):
    log = []

    async def main():
        task = asyncio.create_task(rt.cleanup_probe(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert each_loop.run(main()) is True
    assert log == ["before", "cleanup"]


def test_cancellation_can_be_swallowed_by_cpp():
    log = []

    async def main():
        task = asyncio.create_task(rt.swallow_cancel(asyncio.sleep(10), log))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert asyncio.run(main()) == "swallowed"
    assert log == ["caught-cancel"]


class Pause:
    """An awaitable that suspends once, with no event loop involved."""

    def __await__(self):
        sent = yield "paused"
        return sent


def test_close_on_a_suspended_coroutine_runs_cleanup():
    log = []
    coro = rt.cleanup_probe(Pause(), log)
    assert coro.send(None) == "paused" and log == ["before"]
    assert coro.cr_suspended
    coro.close()
    assert log == ["before", "cleanup"]
    coro.close()  # closing twice is harmless
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_refuses_a_coroutine_that_ignores_generator_exit():
    log = []

    async def main():
        coro = rt.stubborn(log)
        coro.send(None)
        with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
            coro.close()

    asyncio.run(main())
    assert log == ["ignored", "cleanup"]


def test_unawaited_coroutine_warns_and_collected_suspended_one_cleans_up():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        rt.sleep_then(0, 1)
        gc.collect()
    log = []
    coro = rt.cleanup_probe(Pause(), log)
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["before", "cleanup"]


def test_send_and_throw_follow_the_coroutine_protocol():
    coro = rt.cleanup_probe(Pause(), [])
    with pytest.raises(TypeError, match="non-None value"):
        coro.send(5)
    assert coro.send(None) == "paused"
    with pytest.raises(StopIteration) as info:
        coro.send("resumed with this")
    assert info.value.value == "resumed with this"

    coro = rt.cleanup_probe(Pause(), [])
    with pytest.raises(ZeroDivisionError):
        coro.throw(ZeroDivisionError("thrown before start"))

    log = []
    coro = rt.cleanup_probe(Pause(), log)
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("thrown while suspended"))
    assert log == ["before", "cleanup"]


def test_many_awaits_do_not_grow_memory_or_references():
    async def immediate(i):
        return i

    async def main(count):
        return await rt.await_many(immediate, count)

    asyncio.run(main(1000))
    gc.collect()
    refs_before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    blocks_before = sys.getallocatedblocks()
    assert asyncio.run(main(100_000)) == sum(range(100_000))
    gc.collect()
    assert sys.getallocatedblocks() - blocks_before < 1000
    if refs_before is not None:
        assert sys.gettotalrefcount() - refs_before < 1000


def test_value_tuple_result_is_not_unpacked():
    assert asyncio.run(rt.await_it(py_value((1, 2)))) == (1, 2)


def test_coroutines_take_the_functions_current_names():
    assert rt.Quote.refresh.__qualname__ == "Quote.refresh"
    first = rt.sleep_then(0, 1)
    try:
        rt.sleep_then.__name__ = "renamed"
        rt.sleep_then.__qualname__ = "outer.renamed"
        second = rt.sleep_then(0, 1)
        assert (first.__name__, first.__qualname__) == ("sleep_then", "sleep_then")
        assert (second.__name__, second.__qualname__) == ("renamed", "outer.renamed")
        assert "outer.renamed" in repr(rt.sleep_then)
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            rt.sleep_then.__name__ = 5
        with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
            del rt.sleep_then.__qualname__
    finally:
        rt.sleep_then.__name__ = rt.sleep_then.__qualname__ = "sleep_then"
        first.close()
        second.close()


def test_reused_coroutine_objects_behave_as_new_ones():
    """Finished coroutines leave their memory for the next ones: each new one must still warn when
    never awaited, answer to a weak reference of its own, and return its own value."""
    import weakref

    async def main():
        finished = [await rt.await_it(py_value(i)) for i in range(50)]
        coro = rt.await_it(py_value("mine"))
        ref = weakref.ref(coro)
        assert await coro == "mine"
        del coro
        assert ref() is None
        return finished

    assert asyncio.run(main()) == list(range(50))
    for _ in range(3):  # a dropped, never awaited one must not pass its memory on as finalised
        with pytest.warns(RuntimeWarning, match="was never awaited"):
            rt.sleep_then(0, 1)
            gc.collect()
        asyncio.run(rt.await_it(py_value(None)))


@pytest.mark.parametrize("step", [next, lambda coro: coro.send(None)], ids=["next", "send"])
def test_a_kept_stop_iteration_is_never_reused(step):
    def finish(coro):
        with pytest.raises(StopIteration) as info:
            step(coro)
        return info.value

    kept = finish(rt.await_it(py_value_now("first")))
    later = [finish(rt.await_it(py_value_now(i))) for i in range(3)]
    assert (kept.value, kept.args) == ("first", ("first",))
    assert [(e.value, e.args) for e in later] == [(0, (0,)), (1, (1,)), (2, (2,))]
    assert len({id(e) for e in [kept, *later]}) == 4


def test_a_returned_value_is_not_kept_alive_after_the_await():
    import weakref

    class Value:
        pass

    async def main():
        value = Value()
        ref = weakref.ref(value)
        assert await rt.await_it(py_value_now(value)) is value
        del value
        assert ref() is None

    asyncio.run(main())


async def py_sleep_for(seconds):
    return await asyncio.sleep(seconds)


def steps(coro, *sends):
    """What each step of driving `coro` by hand answers: a yielded value, the returned value, or
    the exception raised (its type and text). A send of an exception throws it in."""
    seen = []
    for sent in (None, *sends):
        try:
            if isinstance(sent, BaseException):
                seen.append(("yield", coro.throw(sent)))
            else:
                seen.append(("yield", coro.send(sent)))
        except StopIteration as end:
            return seen + [("return", end.value)]
        except BaseException as error:
            return seen + [(type(error), str(error))]
    coro.close()
    return seen


@pytest.mark.parametrize(
    "seconds",
    [0, 0.0, -1, -0.5, -(10**30), False, float("-inf"), "soon", None],
    ids=repr,
)
@pytest.mark.parametrize("sends", [(None,), (5,), (asyncio.CancelledError("stop"),)], ids=repr)
def test_sleep_of_no_time_steps_as_asyncio_sleep(seconds, sends):
    """`co_await vk::sleep(s)` takes a turn of the loop itself where asyncio's sleep would:
    driven step by step it must answer as `await asyncio.sleep(s)` does, errors included."""
    assert steps(rt.sleep_for(seconds), *sends) == steps(py_sleep_for(seconds), *sends)


def test_sleep_gives_the_loop_one_turn_or_waits(each_loop):
    async def main():
        loop = asyncio.get_running_loop()
        turns = []
        loop.call_soon(turns.append, "first")
        assert await rt.sleep_for(0) is None
        assert turns == ["first"]
        start = loop.time()
        assert await rt.sleep_then(0.02, "later") == "later"
        assert loop.time() - start >= 0.015

    each_loop.run(main())


def test_sleep_runs_a_substituted_asyncio_sleep(monkeypatch):
    asked = []

    async def fake_sleep(seconds, result=None):
        asked.append(seconds)

    substitute_sleep(monkeypatch, fake_sleep)
    asyncio.run(rt.sleep_then(0, "a"))
    asyncio.run(rt.sleep_for(-2))
    asyncio.run(rt.sleep_for(3.5))
    assert asked == [0, -2, 3.5]


@pytest.mark.parametrize(
    ("dotted", "expected"),
    [
        ("os.path.join", __import__("os").path.join),
        ("collections.abc.Mapping", __import__("collections").abc.Mapping),
    ],
)
def test_attr_path_finds_the_module_part_and_the_attributes(dotted, expected):
    assert rt.attr_path(dotted) is expected
    assert rt.attr_path(dotted) is expected  # again, from the path already resolved


def test_attr_path_reads_a_substituted_attribute_at_each_call(monkeypatch):
    import time

    assert rt.attr_path("time.monotonic") is time.monotonic
    monkeypatch.setattr(time, "monotonic", lambda: 42.0)
    assert rt.attr_path("time.monotonic")() == 42.0
    assert rt.read_clock() == 42.0
    monkeypatch.setattr(time, "monotonic", lambda: 43.0)
    assert rt.read_clock() == 43.0


@pytest.mark.parametrize(
    ("dotted", "error"),
    [("no_such_module_here.x", ModuleNotFoundError), ("time.no_such_clock", AttributeError)],
)
def test_attr_path_errors_are_the_interpreters(dotted, error):
    for _ in range(2):  # a failed look-up is tried afresh
        with pytest.raises(error):
            rt.attr_path(dotted)


def test_plain_positional_calls_and_all_others_answer_alike():
    """Calls of plain positional arguments take a shorter way in; every other call, and a None
    for a parameter that does not take one, must still be answered as before."""

    async def fetch(symbol):
        return (1.0, 3.0)

    async def main():
        fut = asyncio.get_running_loop().create_future()
        fut.set_result("ok")
        quote = rt.Quote("x")
        return [
            await rt.await_it(fut),
            await quote.refresh(fetch),
            await rt.Quote.refresh(quote, fetch),
        ]

    assert asyncio.run(main()) == ["ok", 2.0, 2.0]
    for call in (
        lambda: rt.await_it(),
        lambda: rt.await_it(1, 2),
        lambda: rt.await_it(awaitable=1),
        lambda: rt.Quote("x").refresh(fetch=fetch),
        lambda: rt.Quote("x").refresh(None),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
