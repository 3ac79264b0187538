"""The `auto` command: predicate template instances through the host's template store."""

import asyncio

import pytest

from .predicates import Runtime, messages


class Store:
    def __init__(self):
        self.calls = []
        self.instances = {("builtin:x", "f1"): [1]}  # what runs, by (template, name)

    def from_builtin(self, part, name):
        self.calls.append(("from_builtin", part, name))

    def from_file(self, part, name):
        self.calls.append(("from_file", part, name))

    def preview_template(self, name, properties):
        self.calls.append(("preview", name, dict(properties)))
        return "PREVIEW"

    def activate(self, name, instance, properties, enable=False):
        self.calls.append(("activate", name, instance, dict(properties), enable))
        return 3, [2, 3], [1, 2, 3, 9]

    def deactivate(self, name, instance):
        self.calls.append(("deactivate", name, instance))

    def get_system_health_report(self):
        return {"ok": True}

    def get_performance_summary(self, name, instance):
        return {"summary": 1}

    def get_performance_events(self, name, instance):
        return ["event"]


@pytest.fixture
def engine(sim_host, monkeypatch):
    store, runtime = Store(), Runtime(stored=[1, 2, 3])
    monkeypatch.setattr(sim_host, "crandivTemplates", store)
    monkeypatch.setattr(sim_host, "crandivRuntime", runtime)
    readied = []

    async def setup(predicate):
        readied.append(predicate["id"])
        await asyncio.sleep(0)
        assert runtime.active == set()  # every setup ends before any activation

    monkeypatch.setattr(sim_host, "predicateSetup", setup)
    monkeypatch.setattr(
        sim_host, "scanStringReplacePositionsWithSymbols", lambda text: text.replace(":0", "SPY")
    )
    return store, runtime, readied


async def test_start(sim_host, engine, logs):
    store, runtime, readied = engine
    assert (
        await sim_host.runop(
            "auto", "START Builtin:Algo_Flipper.dsl f1 watch_symbol=:0 qty=5 qty=7 x=a=b"
        )
        is None
    )
    assert store.calls == [
        ("from_builtin", "algo_flipper.dsl", "Builtin:Algo_Flipper.dsl"),
        (
            "activate",
            "Builtin:Algo_Flipper.dsl",
            "f1",
            {"watch_symbol": "SPY", "qty": "7", "x": "a=b"},
            True,
        ),
    ]
    assert readied == [1, 2, 3] and runtime.calls == [
        ("activate", 2, False),
        ("activate", 3, False),
    ]
    assert messages(logs) == [
        "Starting crandiv predicate id: 2",
        "Starting crandiv predicate id: 3",
    ]


async def test_a_file_path_reaches_the_store_as_typed(sim_host, engine):
    store, _, _ = engine
    await sim_host.runop("auto", "preview FILE:/Tmp/Flip.DSL f1")
    assert store.calls == [
        ("from_file", "/Tmp/Flip.DSL", "FILE:/Tmp/Flip.DSL"),
        ("preview", "FILE:/Tmp/Flip.DSL", {}),
    ]


async def test_other_actions(sim_host, engine, logs):
    store, _, _ = engine
    await sim_host.runop("auto", "stop builtin:x f1 watch_symbol=:0")
    assert store.calls == [("deactivate", "builtin:x", "f1")]
    await sim_host.runop("auto", "stop builtin:x nosuch")  # nothing of that name runs
    assert store.calls == [("deactivate", "builtin:x", "f1")]
    assert (
        logs.messages("ERROR")[-1]
        == "[builtin:x :: nosuch] :: No such configuration runs: nothing stopped"
    )
    await sim_host.runop("auto", "report builtin:x f1")
    await sim_host.runop("auto", "report-all builtin:x f1")
    assert messages(logs) == [
        "[builtin:x :: nosuch] :: No such configuration runs: nothing stopped",
        "[builtin:x :: f1] :: {'summary': 1}",
        "[builtin:x :: f1] :: ['event']",
        "{'ok': True}",
    ]
    with pytest.raises(ValueError):
        await sim_host.runop("auto", "preview builtin:a:b f1")


@pytest.mark.parametrize(
    "line",
    ["launch builtin:x f1", "start plain f1", "start web:x f1", "start builtin:x f1 novalue"],
)
async def test_refused_arguments(sim_host, engine, line):
    assert await sim_host.runop("auto", line) == {
        "error": "Invalid arguments for 'auto'. See help for usage."
    }
    assert engine[0].calls == []


async def test_with_the_real_store(sim_host, logs):
    await sim_host.runop("auto", "start builtin:algo_flipper.dsl spy-flipper watch_symbol=SPY")
    stored, active = sim_host.crandivRuntime.report()
    assert len(stored) == 2 and len(active) == 2
    await sim_host.runop("auto", "stop builtin:algo_flipper.dsl spy-flipper")
    assert sim_host.crandivRuntime.report() == ({}, set())
