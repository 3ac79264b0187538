import ast
import importlib
import sys
from pathlib import Path

import pytest

import velkor.cmds
from velkor.cmds import ralvonet
from velkor.cmds.base import command
from velkor.cmds.ralvonet import build_op_map
from support import bounds

COMMAND_SET = Path(__file__).parents[2] / "src" / "velkor" / "cmds" / "command_set.txt"


def command_set():
    """The table the build and the loader read: category package -> its command modules."""
    table = {}
    for line in COMMAND_SET.read_text().splitlines():
        if line.strip() and not line.lstrip().startswith("#"):
            category, modules = line.split(":")
            table[category.strip()] = modules.split()
    return table


FULL_TABLE = command_set()
FULL_ORDER = [
    name
    for package, modules in FULL_TABLE.items()
    for name in [f"velkor.cmds.{package}"] + [f"velkor.cmds.{package}.{m}" for m in modules]
]


def test_import_table_loads_every_module_in_table_order():
    assert list(ralvonet._IMPORT_TABLE) == FULL_ORDER


def test_the_build_made_every_command_module_of_the_table_and_no_other():
    built = {
        f"velkor.cmds.{package}.{path.name.split('.')[0]}"
        for package in FULL_TABLE
        for path in (Path(velkor.cmds.__file__).parent / package).glob("*.so")
    }
    assert built == {name for name in FULL_ORDER if name.count(".") == 3}


def test_classes_register_in_table_order():
    # The registry as a fresh interpreter fills it: the modules as they actually loaded.
    probe = (
        "from velkor.cmds import ralvonet\n"
        "print(repr([c.__module__ for c in ralvonet._COMMAND_REGISTRY]))"
    )
    found = bounds.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    loaded = list(dict.fromkeys(ast.literal_eval(found.stdout)))
    assert loaded == [name for name in FULL_ORDER if name.count(".") == 3]


def test_a_missing_module_stops_the_load_with_the_import_systems_error():
    # Hidden as the import system hides a module: None in sys.modules.
    probe = """
import sys
sys.modules["velkor.cmds.orders.modify"] = None
try:
    import velkor.cmds.ralvonet
except ModuleNotFoundError as error:
    from velkor.cmds.base import _COMMAND_REGISTRY
    registered = {cls.__module__ for cls in _COMMAND_REGISTRY}
    print(repr((error.name, str(error), "velkor.cmds.ralvonet" in sys.modules,
                "velkor.cmds.orders.fast" in registered, "velkor.cmds.orders.scale" in sys.modules)))
"""
    found = bounds.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    name, text, loaded, earlier, later = ast.literal_eval(found.stdout)
    assert name == "velkor.cmds.orders.modify" and "velkor.cmds.orders.modify" in text
    assert not loaded, "the operation map exists without one of its modules"
    assert earlier and not later  # the modules before it stay loaded and registered; none after it


def test_public_names_and_the_package_reexport():
    assert ralvonet.__all__ == ["OP_MAP", "Dispatch", "IOp", "command", "build_op_map"]
    for name in ralvonet.__all__:
        assert getattr(velkor.cmds, name) is getattr(ralvonet, name)
    assert ralvonet.OP_MAP is not build_op_map()


def test_op_map_categories_follow_the_package_order():
    # In a fresh interpreter, as the terminal loads it: here other tests may have imported a
    # command module (and so registered its class) before the operation map was built.
    probe = "from velkor.cmds import ralvonet; print(repr([(c, list(w)) for c, w in ralvonet.OP_MAP.items()]))"
    found = bounds.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    op_map = dict(ast.literal_eval(found.stdout))
    order = list(FULL_TABLE)
    categories = {
        importlib.import_module(f"velkor.cmds.{p}").CATEGORY: i for i, p in enumerate(order)
    }
    seen = [categories[c] for c in op_map if c in categories]
    assert seen == sorted(seen)
    assert op_map[velkor.cmds.utilities.CATEGORY][0] == "alias"


# ---- build_op_map over a registry of our own ----------------------------------------------


def registered(registry, *entries):
    """Replaces the registry with classes made from (class name, category, words)."""
    registry.clear()
    classes = []
    for name, category, words in entries:
        classes.append(
            command(names=words, category=category)(type(name, (), {"__module__": "tests"}))
        )
    return classes


def test_map_shape_and_order(registry):
    a, b, c, d = registered(
        registry,
        ("IOpA", "One", ["rm", "remove"]),
        ("IOpB", "Two", ["b"]),
        ("IOpC", "One", ["Rm"]),
        ("IOpD", "Three", []),
    )
    ops = build_op_map()
    assert list(ops) == ["One", "Two", "Three"]
    assert list(ops["One"].items()) == [("rm", a), ("remove", a), ("Rm", c)]
    assert ops["Two"] == {"b": b} and ops["Three"] == {}


@pytest.mark.parametrize(
    "entries, text",
    [
        (
            [("IOpA", "One", ["rm"]), ("IOpB", "One", ["rm"])],
            "Duplicate command name 'rm' in category 'One': IOpA and IOpB",
        ),
        (
            [("IOpA", "One", ["rm", "rm"])],
            "Duplicate command name 'rm' in category 'One': IOpA and IOpA",
        ),
        (
            [("IOpA", "One", ["rm"]), ("IOpB", "Two", ["rm"])],
            "Duplicate command name 'rm' across categories:\n  - One: IOpA\n  - Two: IOpB",
        ),
    ],
)
def test_duplicate_words_are_refused(registry, entries, text):
    registered(registry, *entries)
    with pytest.raises(ValueError) as caught:
        build_op_map()
    assert str(caught.value) == text


def test_a_class_registered_later_is_only_in_a_new_map(registry):
    before = ralvonet.OP_MAP
    snapshot = {category: dict(words) for category, words in before.items()}
    late = command(names=["t-late"], category="Late")(type("IOpLate", (), {"__module__": "tests"}))
    assert ralvonet.OP_MAP is before and ralvonet.OP_MAP == snapshot
    assert build_op_map()["Late"] == {"t-late": late}
