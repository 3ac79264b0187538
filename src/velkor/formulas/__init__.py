"""Indicator formulas by name: the formula registry every user of formulas finds them in."""

from velkor.formulas._registry import FormulaRegistry, registry

__all__ = ["FormulaRegistry", "registry"]
