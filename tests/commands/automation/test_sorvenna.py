"""The `sorvenna` command: predicate files loaded through the engine's loaders."""

import pytest

from velkor.cmds.automation import sorvenna as module
from velkor.cmds.automation.sorvenna import IOpPredicateGroup

from .predicates import Runtime, messages

YAML = """\
- symbol: AAPL
  condition: last > 300
  command: buy AAPL 1 AF
- symbol: MSFT
  condition: last < 10
  command: sell MSFT 1 AF
  start: false
"""


@pytest.fixture
def runtime(sim_host, monkeypatch):
    runtime = Runtime()
    order = []

    async def setup(predicate):
        order.append(("setup", predicate["id"], sorted(runtime.active)))

    monkeypatch.setattr(sim_host, "crandivRuntime", runtime)
    monkeypatch.setattr(sim_host, "predicateSetup", setup)
    runtime.order = order
    return runtime


@pytest.mark.parametrize(
    "name, text, starts",
    [
        ("preds.yaml", YAML, [1]),
        ("my preds.yml", YAML, [1]),
        (
            "flow.crandiv",
            "SPY last > 700: buy SPY 1 AF\n# note\r\nQQQ last < 1: sell QQQ 1 AF\r\n",
            [1, 2],
        ),
    ],
)
async def test_loading(sim_host, runtime, tmp_path, logs, name, text, starts):
    path = tmp_path / name
    path.write_bytes(text.encode())
    assert await sim_host.runop("sorvenna", f":load {path}") is None
    assert [call[0] for call in runtime.calls].count("parse") == 2
    assert (
        runtime.order == [("setup", 1, []), ("setup", 2, [])] and sorted(runtime.active) == starts
    )
    said = messages(logs)
    assert (
        said[0] == f"Loading predicate config file: {path}"
        and said[-1] == f"[{path}] Created [1, 2] predicates!"
    )


@pytest.mark.parametrize("name", ["preds.YAML", "preds.txt", ".yaml", "preds."])
async def test_other_names_are_refused(sim_host, runtime, logs, name):
    assert await sim_host.runop("sorvenna", f":load {name}") is None
    assert messages(logs) == [
        f"Loading predicate config file: {name}",
        f"[{name}] Filename must end in .yaml, .yml, or .crandiv depending on flow control syntax.",
    ]
    assert runtime.calls == []


@pytest.mark.parametrize(
    "line, logged",
    [
        (":LOAD x.yaml", "[:LOAD] -> x.yaml"),
        ("mygroup buy SPY 100 AF", "[mygroup] -> buy SPY 100 AF"),
    ],
)
async def test_other_first_words_are_only_logged(sim_host, runtime, logs, line, logged):
    assert await sim_host.runop("sorvenna", line) is None
    assert messages(logs) == [logged] and runtime.calls == []


async def test_a_failing_setup_activates_nothing(sim_host, runtime, tmp_path, monkeypatch):
    async def failing(predicate):
        raise RuntimeError("no")

    monkeypatch.setattr(sim_host, "predicateSetup", failing)
    (tmp_path / "p.crandiv").write_text("SPY last > 1: buy SPY 1 AF\n")
    with pytest.raises(RuntimeError):
        await sim_host.runop("sorvenna", f":load {tmp_path / 'p.crandiv'}")
    assert runtime.active == set() and 1 in runtime.stored


def test_declaration():
    assert module.__doc__ == "Command: sorvenna\n\nCategory: Predicate Management\n"
    assert IOpPredicateGroup.requires_gateway is True and IOpPredicateGroup.__command_names__ == [
        "sorvenna"
    ]
    assert IOpPredicateGroup.__doc__.endswith("sorvenna mygroup buy SPY 100 AF\n    ")
