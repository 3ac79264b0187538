"""Background tasks: schedules, the runner, task control and the registry."""

import asyncio
import dataclasses
import re
from datetime import datetime, timedelta, timezone, UTC

import pytest
from support.loops import VirtualTimeLoop

from halvix.mirrolet import BGSchedule, Mirrolet, Mirrolets, MirroletsAvailable

EPOCH = datetime(2026, 1, 6, 15, 30, tzinfo=UTC)


class LoopSchedule(BGSchedule):
    """A schedule whose clock is the running loop's (virtual) clock."""

    __slots__ = ()

    def now(self):
        return EPOCH + timedelta(seconds=asyncio.get_running_loop().time())


@pytest.fixture
def vrun():
    def runner(main):
        with asyncio.Runner(loop_factory=VirtualTimeLoop) as r:
            return r.run(main())

    return runner


def elapsed(moments):
    return [(t - EPOCH).total_seconds() - 1000.0 for t in moments]


# ---------------------------------------------------------------------------- schedule


def test_schedule_defaults_and_slots():
    s = BGSchedule()
    assert s.start == s.created and s.created.tzinfo is UTC
    assert (s.stop, s.delay, s.runtimes, s.pause, s.started, s.stopped, s.runcount) == (
        None,
        0,
        1,
        0,
        [],
        [],
        0,
    )
    assert BGSchedule().started is not s.started
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(TypeError):
        hash(s)
    assert repr(s).startswith("BGSchedule(start=") and "tz=datetime.timezone.utc)" in repr(s)


@pytest.mark.parametrize(
    "start, delay, shift",
    [
        (None, 1, timedelta(days=1)),
        (None, 0.5, timedelta(hours=12)),
        (None, -1, timedelta(days=-1)),
        (EPOCH, 2, timedelta(days=2)),
    ],
)
def test_delay_moves_the_start_in_days(start, delay, shift):
    s = BGSchedule(start=start, delay=delay)
    assert s.start == (start or s.created) + shift


# ---------------------------------------------------------------------------- runner


def test_schedules_read_the_clock_the_module_setting_names(vrun, monkeypatch):
    """A host whose market keeps its own time (years behind the wall clock here) hands its clock
    over: a task set ten seconds ahead on that clock waits ten seconds, not none."""
    import halvix.mirrolet as mirrolet

    past = datetime(2019, 3, 1, 9, 30, tzinfo=UTC)

    def market_clock(tz):
        return (past + timedelta(seconds=asyncio.get_running_loop().time())).astimezone(tz)

    monkeypatch.setattr(mirrolet, "CLOCK", market_clock)
    ran = []

    async def main():
        start = asyncio.get_running_loop().time()

        async def work():
            ran.append(asyncio.get_running_loop().time() - start)

        task = Mirrolet(
            "later", work, schedule=BGSchedule(start=market_clock(UTC) + timedelta(seconds=10))
        )
        assert task.schedule.created.year == 2019
        await task
        return task

    task = vrun(main)
    assert ran == [10] and task.started[0].year == 2019


def test_repeating_passes_record_every_pass_and_pause_after_the_last(vrun):
    calls = []

    async def main():
        async def work():
            calls.append(asyncio.get_running_loop().time() - 1000)

        task = Mirrolet(
            "rep",
            work,
            schedule=LoopSchedule(start=EPOCH + timedelta(seconds=1010), runtimes=3, pause=90),
        )
        await task
        return task, asyncio.get_running_loop().time() - 1000

    task, end = vrun(main)
    assert calls == [10, 100, 190] and end == 280
    assert task.schedule.runcount == 3
    assert elapsed(task.started) == [10, 100, 190] and elapsed(task.stopped) == [10, 100, 190]


def test_stop_time_ends_the_series_with_a_pass_that_runs_nothing(vrun):
    calls = []

    async def main():
        async def work():
            calls.append(asyncio.get_running_loop().time() - 1000)

        schedule = LoopSchedule(stop=EPOCH + timedelta(seconds=1600), runtimes=10, pause=240)
        task = Mirrolet("stop", work, schedule=schedule)
        await task
        return task

    task = vrun(main)
    assert calls == [0, 240, 480]
    assert task.schedule.runcount == 4 and elapsed(task.started) == [0, 240, 480, 720]


@pytest.mark.parametrize("runtimes", [0, -2])
def test_no_pass_closes_single_work_unrun(vrun, runtimes):
    ran = []

    async def main():
        async def work():
            ran.append(1)

        coro = work()
        task = Mirrolet(
            "none",
            coro,
            schedule=LoopSchedule(start=EPOCH + timedelta(seconds=1030), runtimes=runtimes),
        )
        await task
        return task, coro, asyncio.get_running_loop().time() - 1000

    task, coro, end = vrun(main)
    assert ran == [] and end == 30 and coro.cr_frame is None
    assert (task.started, task.stopped, task.schedule.runcount) == ([], [], 0)


def test_failing_pass_is_logged_and_ends_the_task(vrun, logs):
    count = []

    async def main():
        async def work():
            count.append(1)
            if len(count) == 2:
                raise ValueError("second {pass}")

        task = Mirrolet("failing", work, schedule=LoopSchedule(runtimes=5, pause=5))
        with pytest.raises(ValueError, match="second"):
            await task
        return task

    task = vrun(main)
    assert len(count) == 2 and task.schedule.pause == 0 and task.schedule.runcount == 2
    assert len(task.started) == len(task.stopped) == 2
    errors = [r for r in logs if r.level == "ERROR"]
    assert [r.message for r in errors] == ["[failing] Exception: second {pass}"] and errors[
        0
    ].exception


async def test_single_work_cannot_repeat():
    async def work():
        pass

    coro = work()
    task = Mirrolet("single", coro, schedule=BGSchedule(runtimes=2))
    with pytest.raises(
        AssertionError, match=r"must provide a coroutine _function_ instead of a single coroutine"
    ):
        await task
    assert task.started == [] and coro.cr_frame is None


def test_cancellation_at_each_stage(vrun):
    async def main():
        loop = asyncio.get_running_loop()
        ran = []

        async def work():
            ran.append(1)
            await asyncio.sleep(100)

        # During the initial wait: nothing recorded, single work closed unrun.
        coro = work()
        waiting = Mirrolet(
            "wait", coro, schedule=LoopSchedule(start=EPOCH + timedelta(seconds=2000))
        )
        await asyncio.sleep(1)
        assert waiting.stop() is True
        with pytest.raises(asyncio.CancelledError):
            await waiting
        assert ran == [] and waiting.started == [] and coro.cr_frame is None

        # While the work runs: the pass is recorded and the pause still taken.
        running = Mirrolet("run", work, schedule=LoopSchedule(runtimes=3, pause=50))
        await asyncio.sleep(10)
        began = loop.time()
        assert running.stop() is True and running.stop() is True
        with pytest.raises(asyncio.CancelledError):
            await running
        assert (
            loop.time() - began == 50
            and running.schedule.runcount == 1
            and len(running.stopped) == 1
        )

        # During the pause: ends at once.
        pausing = Mirrolet("pause", work, schedule=LoopSchedule(runtimes=3, pause=50))
        await asyncio.sleep(120)
        began = loop.time()
        pausing.stop()
        with pytest.raises(asyncio.CancelledError):
            await pausing
        assert loop.time() == began and pausing.schedule.runcount == 1
        assert pausing.stop() is False

    vrun(main)


def test_building_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        Mirrolet("nowhere", asyncio.sleep)


# ---------------------------------------------------------------------------- control and report


async def test_identity_hash_and_views():
    schedule = BGSchedule()
    a = Mirrolet("same", asyncio.sleep(0), id="aaaaaaaa", schedule=schedule, meta=1)
    b = Mirrolet("same", asyncio.sleep(0), schedule=schedule)
    c = Mirrolet("other", asyncio.sleep(0))
    assert hash(a) == hash(b) != hash(c)
    assert re.fullmatch(r"[0-9a-f]{8}", c.id)
    assert (
        a.created is schedule.created
        and a.started is schedule.started
        and a.stopped is schedule.stopped
    )
    assert "task=" not in repr(a) and "final=" not in repr(a) and repr(a).endswith("meta=1)")
    await asyncio.gather(a, b, c)


async def test_final_callbacks_run_once_each_with_the_record_even_when_one_fails():
    loop = asyncio.get_running_loop()
    handled, seen = [], []
    loop.set_exception_handler(lambda _loop, context: handled.append(context))

    def fails(record):
        raise KeyError("callback")

    def record_it(record):
        seen.append(record)

    async def boom():
        raise ValueError("work")

    task = Mirrolet("final", boom)
    task.add_done_callback(record_it)
    task.add_done_callback(record_it)
    task.add_done_callback(fails)
    with pytest.raises(ValueError):
        await task
    await asyncio.sleep(0)
    assert seen == [task]
    assert [type(c["exception"]) for c in handled] == [KeyError]
    task.add_done_callback(record_it)
    await asyncio.sleep(0)
    assert seen == [task]


async def test_stop_answers():
    task = Mirrolet("sleeper", asyncio.sleep(100))
    assert task.stop() is True and task.stop() is True
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.stop() is False
    bare = object.__new__(Mirrolet)
    assert bare.stop() is False
    with pytest.raises(AttributeError):
        await bare


async def test_report_lines(logs):
    async def work():
        pass

    plain = Mirrolet("plain{x}", work, schedule=BGSchedule(runtimes=2))
    await plain
    plain.report()
    created = str(plain.created)
    lines = logs.messages("INFO")
    assert lines[0] == f"[{created} :: plain{{x}} :: {id(plain)}] {work}"
    assert (
        lines[1].startswith(f"[{created} :: plain{{x}}] Schedule: BGSchedule(start=")
        and "\n" in lines[1]
    )
    assert (
        lines[2] == f"[{created} :: plain{{x}}] Started: {plain.started} Stopped: {plain.stopped}"
    )
    durations = [b - a for a, b in zip(plain.started, plain.stopped)]
    assert lines[3] == f"[{created} :: plain{{x}}] Durations: {durations}"

    logs.clear()
    meta = Mirrolet("m", asyncio.sleep(0), meta="quote SPY")
    meta.schedule.started.append(meta.created)
    meta.report()
    lines = logs.messages("INFO")
    assert lines[0].startswith(f"[{meta.created} :: m :: [quote SPY]  :: {id(meta)}] ")
    assert lines[3] == f"[{meta.created} :: m :: [quote SPY] ] Durations: []"
    await meta


# ---------------------------------------------------------------------------- registry


async def settle():
    for _ in range(3):
        await asyncio.sleep(0)


async def test_empty_registry(logs):
    r = Mirrolets("empty")
    assert len(r) == 0 and list(r) == [] and r.cancel("x") == set() and r.stopId("x") is False
    assert "x" not in r
    r.report()
    assert logs == []
    with pytest.raises(AttributeError):
        r.other = 1
    assert MirroletsAvailable().requestTarget == {}


async def test_registry_keeps_tasks_until_they_end():
    endings = []
    r = Mirrolets("reg", final=lambda: endings.append(len(r)))
    first = r.create("twin", asyncio.sleep, schedule=BGSchedule(runtimes=1))
    second = r.create("twin", asyncio.sleep(100))
    assert len(r) == 2 and "twin" in r
    cancelled = r.cancel("twin")
    assert cancelled == {first, second} and len(r) == 2
    await asyncio.gather(first, second, return_exceptions=True)
    await settle()
    assert len(r) == 0 and "twin" not in r and endings == [2, 1]
    again = r.create("twin", asyncio.sleep(0))
    assert "twin" in r
    await again


async def test_stop_by_id_and_identity():
    r = Mirrolets("ids")
    older = BGSchedule()
    late = r.create("late", asyncio.sleep(100), id="dup00000")
    early = r.create("early", asyncio.sleep(100), id="dup00000", schedule=older)
    assert list(r) == [early, late]
    assert r.stopId("dup00000") is True
    assert early.task.cancelling() == 1 and late.task.cancelling() == 0
    assert r.stopId(str(id(late))) is False
    assert r.stopId(id(late)) is True
    await asyncio.gather(early, late, return_exceptions=True)
    await settle()
    assert r.stopId(id(late)) is False and len(r) == 0


async def test_iteration_follows_schedule_creation():
    r = Mirrolets("order")
    schedules = [BGSchedule() for _ in range(3)]
    tasks = {i: r.create(f"t{i}", asyncio.sleep(0), schedule=schedules[i]) for i in (2, 0, 1)}
    assert list(r) == [tasks[0], tasks[1], tasks[2]]
    await asyncio.gather(*tasks.values())


async def test_task_cancels_itself_through_its_registry():
    r = Mirrolets("self")
    seen = []

    async def event():
        seen.append(r.cancel("event"))
        await asyncio.sleep(0)

    task = r.create("event", event())
    with pytest.raises(asyncio.CancelledError):
        await task
    assert seen == [{task}]
    await settle()
    assert len(r) == 0


async def test_failing_registry_final_still_lets_the_task_go():
    loop = asyncio.get_running_loop()
    handled = []
    loop.set_exception_handler(lambda _loop, context: handled.append(context))

    def final():
        raise RuntimeError("final")

    r = Mirrolets("fails", final=final)
    await r.create("once", asyncio.sleep(0))
    await settle()
    assert len(r) == 0 and [str(c["exception"]) for c in handled] == ["final"]


def test_create_without_loop_leaves_the_registry_unchanged():
    r = Mirrolets("idle")
    with pytest.raises(RuntimeError):
        r.create("x", asyncio.sleep)
    assert len(r) == 0
    assert dataclasses.fields(r)[0].name == "name"
