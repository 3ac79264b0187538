"""Predicate configuration files (YAML) loaded into a predicate runtime."""

import dataclasses


@dataclasses.dataclass
class CrandivConfigLoader:
    """
    Loads a YAML list of predicates (symbol, condition, command, start) into `runtime`.
    """

    runtime: object

    def load(self, text: object | None, activate: bool = False) -> object:
        """
        Creates the file's predicates; answers (created ids, ids to start, ids to ready).
        """

    def activate(self, starts: object) -> None:
        """Activates the predicates `load` named for starting."""
