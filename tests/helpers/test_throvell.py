import asyncio
import dataclasses
import time

import pytest
from support.loops import VirtualTimeLoop

from halvix.throvell import Throvell


@pytest.fixture
def run(monkeypatch):
    """Runs a coroutine function on a virtual-time loop that time.monotonic follows."""

    def runner(main):
        with asyncio.Runner(loop_factory=VirtualTimeLoop) as r:
            loop = r.get_loop()
            monkeypatch.setattr(time, "monotonic", loop.time)
            return r.run(main(loop))

    return runner


def test_fields_defaults_and_private_state(monkeypatch):
    monkeypatch.setattr(time, "monotonic", lambda: 42.5)
    limiter = Throvell()
    assert (limiter.rate, limiter.bucket_seconds, limiter.updated) == (120, 60, 42.5)
    assert [f.name for f in dataclasses.fields(Throvell)] == ["rate", "bucket_seconds", "updated"]
    assert limiter._timestamps.maxlen == 120 and len(limiter._timestamps) == 0
    assert isinstance(limiter._lock, asyncio.Lock)
    assert Throvell(bucket_seconds=5, rate=1).rate == 1


def test_defaults_admit_120_then_the_121st_waits_a_minute(run):
    async def main(loop):
        limiter = Throvell()
        start = loop.time()
        waits = [await limiter.guard() for _ in range(121)]
        return waits, loop.time() - start, len(limiter._timestamps)

    waits, elapsed, kept = run(main)
    assert waits == [False] * 120 + [True]
    assert elapsed == pytest.approx(60)
    assert kept == 1  # all of the first 120 are exactly 60 s old by then: gone together


def test_one_per_five_seconds(run):
    async def main(loop):
        limiter = Throvell(rate=1, bucket_seconds=5)
        answers = [(await limiter.guard(), loop.time())]
        await asyncio.sleep(1)
        answers.append((await limiter.guard(), loop.time()))
        await asyncio.sleep(5)  # exactly the window after the last admission
        answers.append((await limiter.guard(), loop.time()))
        return answers

    assert run(main) == [(False, 1000.0), (True, 1005.0), (False, 1010.0)]


def test_two_waiters_see_the_same_oldest_entry(run):
    async def main(loop):
        limiter = Throvell(1, 5)
        await limiter.guard()
        await asyncio.sleep(1)

        async def caller():
            waited = await limiter.guard()
            return waited, loop.time()

        return await asyncio.gather(caller(), caller())

    assert sorted(run(main)) == [(True, 1005.0), (True, 1010.0)]


def test_many_concurrent_callers_never_exceed_the_rate(run):
    async def main(loop):
        limiter = Throvell(rate=5, bucket_seconds=2)
        admitted = []

        async def caller(i):
            await asyncio.sleep(i * 0.01)
            await limiter.guard()
            admitted.append(loop.time())

        await asyncio.gather(*(caller(i) for i in range(60)))
        return admitted

    admitted = run(main)
    assert len(admitted) == 60
    for i, t in enumerate(admitted):
        in_window = [u for u in admitted if t <= u < t + 2]
        assert len(in_window) <= 5, (i, t)
    # The window is used fully: 60 events at 5 per 2 s take about 22 s, not much more.
    assert admitted[-1] - admitted[0] == pytest.approx(22, abs=0.7)


def test_guard_never_sleeps_holding_the_lock(run):
    async def main(loop):
        limiter = Throvell(1, 5)
        await limiter.guard()
        waiter = asyncio.ensure_future(limiter.guard())
        await asyncio.sleep(1)
        return limiter._lock.locked(), waiter

    locked, _ = run(main)
    assert locked is False


def test_cancelled_sleeper_leaves_the_queue_unchanged(run):
    async def main(loop):
        limiter = Throvell(1, 5)
        await limiter.guard()
        before = list(limiter._timestamps)
        sleeper = asyncio.ensure_future(limiter.guard())
        await asyncio.sleep(1)
        sleeper.cancel()
        with pytest.raises(asyncio.CancelledError):
            await sleeper
        after = list(limiter._timestamps)
        # A later caller takes the freed place as if the cancelled one never came.
        waited = await limiter.guard()
        return before, after, limiter._lock.locked(), waited, loop.time()

    before, after, locked, waited, at = run(main)
    assert after == before and not locked
    assert (waited, at) == (True, 1005.0)


def test_cancelled_while_waiting_for_the_lock(run):
    async def main(loop):
        limiter = Throvell(2, 5)
        await limiter._lock.acquire()
        blocked = asyncio.ensure_future(limiter.guard())
        await asyncio.sleep(0.1)
        blocked.cancel()
        await asyncio.gather(blocked, return_exceptions=True)
        limiter._lock.release()
        return blocked.cancelled(), list(limiter._timestamps), await limiter.guard()

    assert run(main) == (True, [], False)


def test_a_lock_held_elsewhere_is_waited_for_then_the_caller_is_admitted(run):
    async def main(loop):
        limiter = Throvell(2, 5)
        await limiter._lock.acquire()
        blocked = asyncio.ensure_future(limiter.guard())
        await asyncio.sleep(0.1)
        waiting = (blocked.done(), list(limiter._timestamps))
        limiter._lock.release()
        return waiting, await blocked, list(limiter._timestamps), limiter._lock.locked()

    assert run(main) == ((False, []), False, [1000.1], False)


def test_zero_window_admits_everything(run):
    async def main(loop):
        limiter = Throvell(1, 0)
        return [await limiter.guard() for _ in range(5)], loop.time()

    assert run(main) == ([False] * 5, 1000.0)


def test_rate_zero_and_negative(run):
    with pytest.raises(ValueError):
        Throvell(rate=-1)

    async def main(loop):
        limiter = Throvell(rate=0)
        with pytest.raises(IndexError):
            await limiter.guard()
        return limiter._lock.locked()

    assert run(main) is False
