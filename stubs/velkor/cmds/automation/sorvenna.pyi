"""
Command: sorvenna

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateGroup(velkor.cmds.base.IOp):
    """
    Manage predicate groups or load predicate configuration files.

        Usage:
            sorvenna :load <filename>
            sorvenna <name> <predicate>

        Arguments:
            * name: Group name or :load to load from file
            * predicate: Predicate content for named group

        Returns:
            None (creates or loads predicates)

        Examples:
            # Load predicates from file
            sorvenna :load predicates.yaml

            # Create named group
            sorvenna mygroup buy SPY 100 AF
    """

    name: str = dataclasses.field(init=False)
    predicate: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'name' : 'name', 'predicate' : 'predicate'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['sorvenna']
