"""The predicate engine's interface: the file loaders and the template store."""

import pytest

from mortiva.crandiv import CrandivConfigLoader
from mortiva.crandiv_dsl import CrandivDSLLoader
from mortiva.templates import BUILTIN_TEMPLATES, CrandivTemplates
from velkor.cli.services import PredicateStore


def test_loaders_create_without_activating():
    runtime = PredicateStore()
    created, starts, populate = CrandivDSLLoader(runtime).load(
        "SPY last > 1: buy SPY 1 AF\n\n# x\n"
    )
    assert created == [1] and starts == [1] and populate == [1] and runtime.report()[1] == set()
    created, starts, _ = CrandivConfigLoader(runtime).load(
        "- {symbol: A, condition: last > 1, command: buy A 1, start: false}"
    )
    assert created == [2] and starts == [] and runtime[2]["symbol"] == "A"
    CrandivDSLLoader(runtime).load("Q last > 2: buy Q 1", activate=True)
    assert runtime.report()[1] == {3}


@pytest.mark.parametrize(
    "loader, text, message",
    [
        (CrandivDSLLoader, "no colon here", "Line 1"),
        (CrandivConfigLoader, "{a: 1}", "list of predicates"),
        (CrandivConfigLoader, "- {symbol: A}", "has no 'condition'"),
    ],
)
def test_loader_errors(loader, text, message):
    with pytest.raises(ValueError, match=message):
        loader(PredicateStore()).load(text)


def test_templates(tmp_path):
    store = CrandivTemplates(PredicateStore())
    store.from_builtin("algo_flipper.dsl", "builtin:algo_flipper.dsl")
    assert "SPY ema 12 > ema 26: buy SPY 100 AF" in store.preview_template(
        "builtin:algo_flipper.dsl", {"watch_symbol": "SPY"}
    )
    with pytest.raises(KeyError, match="watch_symbol"):
        store.preview_template("builtin:algo_flipper.dsl", {})
    path = tmp_path / "Mine.dsl"
    path.write_text("{sym} last > {level}: buy {sym} 1 AF\n")
    store.from_file(str(path), "file:x")
    count, starts, ids = store.activate(
        "file:x", "one", {"sym": "NVDA", "level": "100"}, enable=True
    )
    assert count == 1 and starts == ids == [1]
    assert store.get_performance_summary("file:x", "one") == {
        "template": "file:x",
        "name": "one",
        "predicates": 1,
        "active": 0,
    }
    store.deactivate("file:x", "one")
    assert store.runtime.report() == ({}, set()) and [
        e["event"] for e in store.get_performance_events("file:x", "one")
    ] == ["started", "stopped"]
    assert "algo_flipper.dsl" in BUILTIN_TEMPLATES
