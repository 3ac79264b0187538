"""The background process pool: worker counts, the worker loop, shutdown and failed starts."""

import functools
import multiprocessing
import os
import signal
import time

import pytest

from halvix import tuvrelin
from halvix.tuvrelin import BackgroundProcessPool


def write_sum(folder, name, a, b):
    total = a + b
    with open(os.path.join(folder, name), "w") as f:
        f.write(str(total))


def sleep_long(seconds):
    time.sleep(seconds)


class FakeProcess:
    """Stands in for multiprocessing.Process: records its start; never alive."""

    started = []
    fail_at = None

    def __init__(self, target, args, daemon):
        self.name, self.pid, self.daemon = f"Fake-{len(FakeProcess.started)}", 0, daemon
        self.terminated = False

    def start(self):
        if FakeProcess.fail_at == len(FakeProcess.started):
            raise OSError("cannot start")
        FakeProcess.started.append(self)

    def is_alive(self):
        return False

    def join(self, timeout=None):
        pass

    def terminate(self):
        self.terminated = True


@pytest.fixture
def fake_processes(monkeypatch):
    FakeProcess.started, FakeProcess.fail_at = [], None
    monkeypatch.setattr(multiprocessing, "Process", FakeProcess)
    return FakeProcess


@pytest.mark.parametrize(
    "cpus, multiple, max_workers, expected",
    [
        (8, 0.5, None, 4),
        (5, 0.5, None, 2),
        (7, 0.5, None, 4),
        (4, 0.1, None, 1),
        (None, 1.0, None, 4),
        (8, 8.0, 3, 3),
        (8, 1.0, 0, 1),
        (8, 1.0, -2, 1),
        (8, 1.0, 2.7, 2),
    ],
)
def test_worker_count(fake_processes, monkeypatch, logs, cpus, multiple, max_workers, expected):
    monkeypatch.setattr(os, "cpu_count", lambda: cpus)
    pool = BackgroundProcessPool(lambda: None, multiple, max_workers)
    with pool as submit:
        assert len(pool._processes) == expected and all(p.daemon for p in pool._processes)
        submit(())
    # No worker is alive to take the queued items: exit stops waiting instead of hanging.
    assert pool._processes == [] and pool._task_queue is None
    assert "BackgroundProcessPool for target <lambda> shut down successfully." in logs.messages(
        "INFO"
    )


def test_noop_pool_and_argument_checks(logs):
    pool = BackgroundProcessPool(None)
    with pool as submit:
        assert submit(1, 2, key=3) is None
    assert pool._task_queue is None and pool._processes == []
    assert logs.messages("DEBUG") == [
        "No target function provided; BackgroundProcessPool will be a no-op.",
        "BackgroundProcessPool exiting (no-op or not started).",
    ]
    for bad in ({"cpu_multiple": "2"}, {"max_workers": "2"}):
        with pytest.raises(TypeError):
            BackgroundProcessPool(print, **bad)
    with pytest.raises(TypeError):
        BackgroundProcessPool()


def test_failed_start_stops_the_workers_already_started(fake_processes):
    fake_processes.fail_at = 2
    pool = BackgroundProcessPool(print, max_workers=4)
    with pytest.raises(OSError, match="cannot start"):
        pool.__enter__()
    assert [p.terminated for p in fake_processes.started] == [
        False,
        False,
    ]  # never alive: only joined
    assert pool._processes == [] and pool._task_queue is None


def test_unnamed_target_is_unknown_function(fake_processes, logs):
    with BackgroundProcessPool(functools.partial(print), max_workers=1):
        pass
    assert (
        "BackgroundProcessPool started with 1 worker process(es) for target: unknown_function."
        in logs.messages("INFO")
    )


def test_tasks_run_in_workers_and_failures_cost_one_task(tmp_path, logs):
    pool = BackgroundProcessPool(write_sum, max_workers=2)
    with pytest.raises(KeyError):
        with pool as submit:
            for i in range(6):
                submit((str(tmp_path), f"r{i}", i, 1))
            submit((str(tmp_path),))  # wrong length: logged in the worker
            submit((str(tmp_path), "bad", "x", 1))  # the target fails
            raise KeyError("scope")
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"r{i}" for i in range(6)]
    assert [(tmp_path / f"r{i}").read_text() for i in range(6)] == [str(i + 1) for i in range(6)]
    assert (
        logs.messages("INFO")[-1]
        == "BackgroundProcessPool for target write_sum shut down successfully."
    )
    with pool:  # again, after exit
        pass
    pool.__exit__(None, None, None)
    assert logs.messages("DEBUG")[-1] == "BackgroundProcessPool exiting (no-op or not started)."


def test_exit_does_not_wait_for_killed_workers():
    pool = BackgroundProcessPool(sleep_long, max_workers=2)
    with pool as submit:
        for _ in range(4):
            submit((60,))
        time.sleep(0.3)
        for p in pool._processes:
            os.kill(p.pid, signal.SIGKILL)
    assert pool._processes == []


def test_worker_loop_in_process(logs):
    queue = multiprocessing.JoinableQueue()
    seen = []

    def target(x):
        if x == "interrupt":
            raise KeyboardInterrupt
        if x == "fail":
            raise ValueError("task")
        seen.append(x)

    for item in [(1,), ("fail",), (1, 2), (3,), None]:
        queue.put(item)
    tuvrelin._process_task_executor(queue, target)
    assert seen == [1, 3]
    errors = logs.messages("ERROR")
    assert errors == ["Unhandled exception in background task execution for target: target."] * 2
    assert logs.messages("DEBUG")[-1] == "Worker process received sentinel, exiting."

    for item in [("interrupt",), ["not a tuple"]]:
        logs.clear()
        queue.put(item)
        tuvrelin._process_task_executor(queue, target)
        assert logs.messages("INFO") + logs.messages("ERROR") == [
            "Worker process exiting due to KeyboardInterrupt/SystemExit."
            if item[0] == "interrupt"
            else "Unexpected error in worker process loop. Exiting."
        ]
