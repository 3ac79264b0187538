"""The `crandiv` command: parsed, readied by the host, then activated once."""

import pytest

from velkor.cmds.automation import crandiv as module
from velkor.cmds.automation.crandiv import IOpPredicateCreate

from .predicates import Runtime, messages


@pytest.fixture
def runtime(sim_host, monkeypatch):
    runtime = Runtime()
    monkeypatch.setattr(sim_host, "crandivRuntime", runtime)
    return runtime


async def test_creation(sim_host, runtime, logs, monkeypatch):
    readied = []

    async def setup(predicate):
        readied.append((predicate, list(runtime.active)))

    monkeypatch.setattr(sim_host, "predicateSetup", setup)
    assert await sim_host.runop("crandiv", "AAPL   last > 300:  buy AAPL 100 AF ") is None
    assert runtime.calls == [("parse", "AAPL last > 300: buy AAPL 100 AF"), ("activate", 1, True)]
    assert readied == [({"id": 1, "text": "AAPL last > 300: buy AAPL 100 AF"}, [])]
    assert messages(logs) == [
        "[AAPL last > 300: buy AAPL 100 AF] Configuring predicate...",
        "[1] Parsed: {'id': 1, 'text': 'AAPL last > 300: buy AAPL 100 AF'}",
    ]


@pytest.mark.parametrize(
    "text, accepted",
    [("", False), ("0123456789", False), ("0123456789A", True), ("ééééééééééé", True)],
)
async def test_text_must_be_longer_than_ten_characters(sim_host, runtime, text, accepted):
    answer = await sim_host.runop("crandiv", text)
    assert (
        (answer is None)
        if accepted
        else answer == {"error": "Invalid arguments for 'crandiv'. See help for usage."}
    )


async def test_failures_pass_through(sim_host, runtime, monkeypatch):
    async def failing(predicate):
        raise RuntimeError("setup failed")

    monkeypatch.setattr(sim_host, "predicateSetup", failing)
    with pytest.raises(RuntimeError, match="setup failed"):
        await sim_host.runop("crandiv", "SPY last < 100: sell SPY 1")
    assert 1 in runtime.stored and runtime.active == set()  # stored, not active
    monkeypatch.setattr(
        runtime, "__class__", type("Lost", (Runtime,), {"__getitem__": lambda self, pid: None})
    )
    with pytest.raises(AssertionError):
        await sim_host.runop("crandiv", "SPY last < 100: sell SPY 1")


async def test_refused_without_the_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpPredicateCreate"):
        await offline_sim_host.runop("crandiv", "AAPL last > 300: buy AAPL 100 AF")


def test_texts():
    assert module.__doc__ == "Command: crandiv\n\nCategory: Predicate Management\n"
    assert IOpPredicateCreate.__command_category__ == "Predicate Management"
    assert IOpPredicateCreate.__doc__.endswith(
        "crandiv SPY ema 120 < ema 300: buy SPY 50 MID\n    "
    )
