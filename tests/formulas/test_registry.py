"""The formula registry: registration order, look-up, removal and what it refuses."""

import gc
import weakref

import pytest

import velkor.formulas
from velkor.formulas import FormulaRegistry


def first(bars):
    return {"value": 1.0}


def second(bars):
    return {"value": 2.0}


def test_package_registry_is_a_formula_registry():
    assert isinstance(velkor.formulas.registry, FormulaRegistry)


def test_order_lookup_and_removal():
    reg = FormulaRegistry()
    assert reg.list() == [] and reg.get("A") is None
    reg.register("A", first)
    reg.register("B", second)
    reg.register("C", first)
    reg.register("A", second)  # registered again: keeps its place, takes the new callable
    assert reg.list() == ["A", "B", "C"]
    assert reg.get("A") is second and reg.get("C") is first
    assert reg.get("missing") is None
    names = reg.list()
    names.append("X")
    assert reg.list() == ["A", "B", "C"], "list() hands out a copy"
    assert reg.remove("B") is True
    assert reg.remove("B") is False
    assert reg.list() == ["A", "C"]
    reg.register("B", first)
    assert reg.list() == ["A", "C", "B"]


@pytest.mark.parametrize(
    "args, message",
    [
        ((5, first), r"register\(\) argument 'name' must be str, not int"),
        ((None, first), r"register\(\) argument 'name' must be str, not NoneType"),
        (("A", 3), r"register\(\) argument 'formula' must be callable, not int"),
    ],
)
def test_register_refuses(args, message):
    reg = FormulaRegistry()
    with pytest.raises(TypeError, match=message):
        reg.register(*args)
    assert reg.list() == []


def test_a_registry_in_a_cycle_is_collected():
    reg = FormulaRegistry()

    class Formula:
        def __call__(self, bars):
            return {"value": None}

    formula = Formula()
    formula.registry = reg
    reg.register("cycle", formula)
    gone = weakref.ref(formula)
    del reg, formula
    gc.collect()
    assert gone() is None
