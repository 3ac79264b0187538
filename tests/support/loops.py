"""`each_loop`: runs a test once on asyncio's own event loop and once on uvloop's, for code whose
behaviour could differ between them (coroutines, tasks, cancellation, timers, signals).
`substitute_sleep`: a test's own stand-in for asyncio.sleep, kept out of other threads' loops.

An async test that asks for it runs on each loop in turn; a plain test runs its coroutines with
`each_loop.run(coro)`. `each_loop.name` is "asyncio" or "uvloop". Every async test of the command
and host folders (`BOTH_LOOPS_FOLDERS`) runs on both loops too; any other runs on asyncio's."""

from __future__ import annotations

import asyncio
import inspect
import threading

import pytest
import uvloop

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


class EventLoopKind:
    def __init__(self, name: str):
        self.name = name
        self.new_loop = LOOPS[name]

    def run(self, coro):
        """Runs `coro` to its end on a fresh loop of this kind, as `asyncio.run` does."""
        with asyncio.Runner(loop_factory=self.new_loop) as runner:
            return runner.run(coro)

    def __repr__(self) -> str:
        return f"<event loop {self.name}>"


def pytest_generate_tests(metafunc):
    # An async test's loop comes from pytest-asyncio (the hook below); a plain test gets the kind.
    if "each_loop" in metafunc.fixturenames and not inspect.iscoroutinefunction(metafunc.function):
        metafunc.parametrize("each_loop", list(LOOPS), indirect=True)


# The folders whose async tests run on both loops: the commands and the host, which the
# interactive terminal runs on uvloop.
BOTH_LOOPS_FOLDERS = ("commands", "host")


def runs_on_both_loops(item) -> bool:
    if "each_loop" in item.fixturenames:
        return True
    parts = item.path.parts
    return any(
        parts[i] == "tests" and parts[i + 1] in BOTH_LOOPS_FOLDERS for i in range(len(parts) - 1)
    )


def pytest_asyncio_loop_factories(config, item):
    if runs_on_both_loops(item):
        return LOOPS
    return {"asyncio": LOOPS["asyncio"]}


@pytest.fixture
def each_loop(request):
    if hasattr(request, "param"):
        return EventLoopKind(request.param)
    factory = request.node.callspec.params["_asyncio_loop_factory"]
    return EventLoopKind(next(name for name, made in LOOPS.items() if made is factory))


class VirtualTimeLoop(asyncio.SelectorEventLoop):
    """An event loop whose clock only moves when every coroutine waits: a wait for a timer
    jumps straight to it. Tests point their own clocks (time.monotonic, a schedule's `now`)
    at `time()`."""

    def __init__(self):
        import selectors

        self.now = 1000.0
        loop = self

        class Selector(selectors.DefaultSelector):
            def select(self, timeout=None):
                ready = super().select(0)
                if not ready and timeout:
                    loop.now += timeout
                return ready

        super().__init__(Selector())

    def time(self):
        return self.now


def substitute_sleep(monkeypatch, sleep):
    """asyncio.sleep becomes `sleep` (same parameters) for the loops of the test's own thread.
    A loop that a library runs in a thread of its own keeps the real sleep: it is no part of the
    test, and a stand-in that returns at once would make it spin (edgartools' rate limiter wakes
    every 10 s to leak its buckets)."""
    real = asyncio.sleep
    test_thread = threading.get_ident()

    async def dispatched(seconds, *args, **kwargs):
        if threading.get_ident() != test_thread:
            return await real(seconds, *args, **kwargs)
        return await sleep(seconds, *args, **kwargs)

    monkeypatch.setattr(asyncio, "sleep", dispatched)
