"""The formula registry: named indicator formulas, in registration order."""

from collections.abc import Callable


class FormulaRegistry:
    """Formulas by name. Each formula is a callable taking the bars alone."""

    def __init__(self) -> None: ...

    def register(self, name: str, formula: Callable[[list], dict]) -> None:
        """
        Register `formula` under `name`; a name registered again keeps its place.
        """

    def list(self) -> list[str]:
        """The registered names, in registration order."""

    def get(self, name: str) -> Callable[[list], dict] | None:
        """The formula registered under `name`, or None."""

    def remove(self, name: str) -> bool:
        """Remove the formula registered under `name`; True when there was one."""

registry: FormulaRegistry = ...
