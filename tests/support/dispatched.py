"""`dispatched`: the command lines that run through the simulated host's dispatcher, the
test's own and those that commands run by word (`runoplive`), as (word, text) pairs in order.
Import the fixture into a test module: `from support.dispatched import dispatched`."""

from __future__ import annotations

import pytest


class RecordingDispatch:
    def __init__(self, inner):
        self.inner = inner
        self.lines: list[tuple[str, str]] = []

    def runop(self, cmd, args, state):
        self.lines.append((cmd, args))
        return self.inner.runop(cmd, args, state)

    def __getattr__(self, name):
        return getattr(self.inner, name)


@pytest.fixture
def dispatched(sim_host) -> list[tuple[str, str]]:
    recorder = RecordingDispatch(sim_host.dispatch)
    sim_host._dispatch = recorder
    return recorder.lines
