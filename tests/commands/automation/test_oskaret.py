"""The `oskaret`, `lumbrix` and `gostrina` commands over the predicate runtime."""

import pytest

from velkor.cmds.automation.gostrina import IOpPredicateClearAll
from velkor.cmds.automation.lumbrix import IOpPredicateDelete
from velkor.cmds.automation.oskaret import IOpPredicateList

from .predicates import Runtime, messages


@pytest.fixture
def runtime(sim_host, monkeypatch):
    runtime = Runtime(stored=[1, 2, 3], active=[3, 1])
    monkeypatch.setattr(sim_host, "crandivRuntime", runtime)
    return runtime


async def test_report_all(sim_host, runtime, logs):
    assert await sim_host.runop("oskaret", "") is None
    from prettyprinter import pformat

    assert messages(logs) == [
        "Active Predicates (2): [1, 3]",
        "All Predicates (3):",
        pformat(runtime.stored),
    ]


async def test_report_some(sim_host, runtime, logs):
    assert await sim_host.runop("oskaret", "3 3 +2 9") is None
    assert messages(logs) == [
        "[3] Found (ACTIVE): {'id': 3}",
        "[3] Found (ACTIVE): {'id': 3}",
        "[2] Found (NOT ACTIVE): {'id': 2}",
        "[9] Found (NOT ACTIVE): None",
    ]
    assert (await sim_host.runop("oskaret", "x"))["error"].startswith("Invalid arguments")


async def test_delete(sim_host, runtime, logs):
    assert await sim_host.runop("lumbrix", "2 7 2") is None
    assert messages(logs)[0] == "Deleting Predicates: [2, 7]"
    assert messages(logs, "WARNING") == ["[7] predicate not found; nothing deleted"]
    assert "[2] predicate deleted: {'id': 2}" in messages(logs, "INFO") and sorted(
        runtime.stored
    ) == [1, 3]
    assert (await sim_host.runop("lumbrix", "two"))["error"].startswith("Invalid arguments")


@pytest.mark.parametrize(
    "word, calls, stored",
    [
        ("", [("clearActive",)], [1, 2, 3]),
        ("everything", [("clear",)], []),
        ("EveryThing", [("clear",)], []),
    ],
)
async def test_clear(sim_host, runtime, word, calls, stored):
    assert await sim_host.runop("gostrina", word) is None
    assert runtime.calls == calls and sorted(runtime.stored) == stored


@pytest.mark.parametrize("word", ["no", "active", "everythin"])
async def test_only_the_word_everything_deletes(sim_host, runtime, word):
    assert await sim_host.runop("gostrina", word) == {
        "error": "Invalid arguments for 'gostrina'. See help for usage."
    }
    assert runtime.calls == [] and sorted(runtime.stored) == [1, 2, 3] and runtime.active == {1, 3}


@pytest.mark.parametrize("word", ["oskaret", "lumbrix 1", "gostrina"])
async def test_need_the_gateway(offline_sim_host, word):
    command, _, args = word.partition(" ")
    with pytest.raises(ConnectionError):
        await offline_sim_host.runop(command, args)


def test_texts():
    for cls in (IOpPredicateList, IOpPredicateDelete, IOpPredicateClearAll):
        assert cls.requires_gateway is True and cls.__doc__.endswith("\n    ")
    assert IOpPredicateDelete.__doc__.startswith(
        "Delete one or more predicates by their runtime ID."
    )
