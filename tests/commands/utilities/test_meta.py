"""The `meta` command: the registry as tables and rows, and its statistics."""

import os

import pytest

import velkor.cmds
from velkor.cmds.utilities import meta as meta_module
from velkor.cmds.utilities.meta import IOpMeta

HERE = os.path.relpath(__file__, os.getcwd())


def klass(name, category, words, doc=None, module=__name__):
    cls = type(name, (), {"__doc__": doc, "__module__": module})
    cls.__command_category__ = category
    cls.__command_names__ = list(words)
    return cls


ALPHA = klass("IOpAlpha", "Zeta", ["alpha", "beta", "gamma"], "\n    First line here.\n    More.")
LOWER = klass("IOpaLower", "Tools", ["low"], "x" * 81)
UPPER = klass("IOpBUpper", "Tools", ["up"], "y" * 80)
BARE = klass("IOpBare", "Tools", ["bare"], None)
NOWHERE = klass("IOpNowhere", "Aardvark", ["nowhere"], "Built in.", module="builtins")


@pytest.fixture
def classes(registry, monkeypatch):
    registry[:] = [ALPHA, LOWER, UPPER, BARE, NOWHERE]
    monkeypatch.setattr(
        velkor.cmds,
        "OP_MAP",
        {
            "Zeta": {"alpha": ALPHA, "beta": ALPHA, "gamma": ALPHA},
            "Tools": {"low": LOWER, "up": UPPER, "bare": BARE},
            "Aardvark": {"nowhere": NOWHERE},
            "A category with a name longer than thirty": {},
        },
        raising=False,
    )
    return registry


async def meta(host, mode=None):
    command = IOpMeta(host)
    if mode is not None:
        command.mode = mode
    return await command.run()


def frames(logs):
    return [r.message for r in logs if "Row count" in r.message]


async def test_summary(fake_host, classes, logs):
    answer = await meta(fake_host)
    assert list(answer) == ["mode", "commands", "files", "statistics"]
    assert answer["mode"] == "summary" and answer["files"] == [] and answer["statistics"] == {}
    assert answer["commands"] == [
        {"Category": "Aardvark", "Command": "nowhere", "Aliases": "", "Class": "IOpNowhere"},
        {"Category": "Tools", "Command": "up", "Aliases": "", "Class": "IOpBUpper"},  # "U" < "a"
        {"Category": "Tools", "Command": "bare", "Aliases": "", "Class": "IOpBare"},
        {"Category": "Tools", "Command": "low", "Aliases": "", "Class": "IOpaLower"},
        {"Category": "Zeta", "Command": "alpha", "Aliases": "beta, gamma", "Class": "IOpAlpha"},
    ]
    assert frames(logs) == ["Command System Overview :: Row count: 5"]
    table = [r.message for r in logs if r.level == "FRAME"][0]
    assert table.splitlines()[1].split() == ["Category", "Command", "Aliases", "Class"]


@pytest.mark.parametrize(
    "mode, shown", [("Detail", "detail"), ("details", "details"), ("DETAIL", "detail")]
)
async def test_detail(fake_host, classes, logs, mode, shown):
    answer = await meta(fake_host, mode)
    assert answer["mode"] == shown
    rows = {row["Class"]: row for row in answer["commands"]}
    assert list(rows["IOpAlpha"]) == [
        "Category",
        "Command",
        "Aliases",
        "Class",
        "File",
        "Description",
    ]
    assert rows["IOpAlpha"]["Description"] == "First line here."
    assert rows["IOpaLower"]["Description"] == "x" * 80 + "..."
    assert rows["IOpBUpper"]["Description"] == "y" * 80
    assert rows["IOpBare"]["Description"] == ""
    assert rows["IOpAlpha"]["File"] == HERE and rows["IOpNowhere"]["File"] == "unknown"
    assert frames(logs) == ["Command System Detailed View :: Row count: 5"]


async def test_files(fake_host, classes, logs):
    answer = await meta(fake_host, "files")
    assert answer["commands"] == [] and answer["statistics"] == {}
    assert answer["files"] == [
        {"File": HERE, "Command": "alpha, beta, gamma", "Class": "IOpAlpha", "Category": "Zeta"},
        {"File": HERE, "Command": "low", "Class": "IOpaLower", "Category": "Tools"},
        {"File": HERE, "Command": "up", "Class": "IOpBUpper", "Category": "Tools"},
        {"File": HERE, "Command": "bare", "Class": "IOpBare", "Category": "Tools"},
        {"File": "unknown", "Command": "nowhere", "Class": "IOpNowhere", "Category": "Aardvark"},
    ]
    assert frames(logs) == ["Commands by Source File :: Row count: 5"]


async def test_statistics(fake_host, classes, logs):
    answer = await meta(fake_host, "stats")
    assert answer["statistics"] == {
        "total_categories": 4,
        "total_commands": 7,
        "unique_command_classes": 5,
        "total_aliases": 2,
        "category_counts": {
            "Zeta": 3,
            "Tools": 3,
            "Aardvark": 1,
            "A category with a name longer than thirty": 0,
        },
    }
    rule = "=" * 60
    assert [r.message for r in logs if r.level == "INFO"] == [
        rule,
        "COMMAND SYSTEM STATISTICS",
        rule,
        "",
        "Total Categories:       4",
        "Total Commands:         7",
        "Unique Command Classes: 5",
        "Total Command Aliases:  2",
        "",
        "Commands by Category:",
        "-" * 60,
        "  A category with a name longer than thirty   0 commands",
        "  Aardvark                         1 commands",
        "  Tools                            3 commands",
        "  Zeta                             3 commands",
        "",
        rule,
        "Commands per Category :: Row count: 5",
    ]
    table = [r.message for r in logs if r.level == "FRAME"][0].splitlines()
    assert [line.split()[1] for line in table[2:]] == ["Zeta", "Tools", "Aardvark", "A", "TOTAL"]


async def test_all_prints_three_reports_in_order(fake_host, classes, logs):
    answer = await meta(fake_host, "all")
    assert (
        len(answer["commands"]) == len(answer["files"]) == 5
        and answer["statistics"]["total_commands"] == 7
    )
    assert frames(logs) == [
        "Command System Detailed View :: Row count: 5",
        "Commands by Source File :: Row count: 5",
        "Commands per Category :: Row count: 5",
    ]


@pytest.mark.parametrize("mode", ["bogus", "BOGUS"])
async def test_unknown_mode(fake_host, classes, logs, mode):
    assert await meta(fake_host, mode) == {
        "error": "Unknown mode 'bogus'. Valid: summary, detail, files, stats, all"
    }
    assert frames(logs) == []


async def test_empty_registry(fake_host, registry, monkeypatch, logs):
    registry.clear()
    monkeypatch.setattr(velkor.cmds, "OP_MAP", {}, raising=False)
    answer = await meta(fake_host, "all")
    assert answer["commands"] == answer["files"] == [] and answer["statistics"] == {
        "total_categories": 0,
        "total_commands": 0,
        "unique_command_classes": 0,
        "total_aliases": 0,
        "category_counts": {},
    }
    assert frames(logs)[-1] == "Commands per Category :: Row count: 1"


def test_shape(fake_host):
    assert meta_module._COMMAND_REGISTRY is velkor.cmds.base._COMMAND_REGISTRY
    assert meta_module.__doc__ == "Command: meta\n\nCategory: Utilities\n"
    assert IOpMeta.__doc__.startswith("Show internal command system state and debug information.\n")
    assert IOpMeta.requires_gateway is False and IOpMeta(fake_host).mode == "summary"
    [arg] = IOpMeta(fake_host).argmap()
    assert (
        arg.name == "mode"
        and arg.desc == "Display mode: 'summary' (default), 'detail', 'files', or 'stats'"
    )


def test_from_the_terminal(run_terminal):
    done = run_terminal("meta detail", "meta stats")
    out = done.stdout + done.stderr
    assert "Command System Detailed View :: Row count:" in out and "IOpMeta" in out
    assert "COMMAND SYSTEM STATISTICS" in out
