"""
Predicate files of one 'SYMBOL CONDITION: COMMAND' per line, loaded into a predicate runtime.
"""

import dataclasses


@dataclasses.dataclass
class CrandivDSLLoader:
    """Loads predicate lines into `runtime`; '#' starts a comment."""

    runtime: object

    def load(self, text: object | None, activate: bool = False) -> object:
        """
        Creates the file's predicates; answers (created ids, ids to start, ids to ready).
        """

    def activate(self, starts: object) -> None:
        """Activates the predicates `load` named for starting."""
