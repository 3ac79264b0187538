"""
Command: gostrina

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateClearAll(velkor.cmds.base.IOp):
    """
    Delete all predicates or clear active predicates.

        Usage:
            gostrina [everything]

        Arguments:
            * everything: If 'everything', delete ALL cached predicates

        Returns:
            None (clears predicates from runtime)

        Examples:
            # Clear only active predicates
            gostrina

            # Clear everything
            gostrina everything
    """

    everything: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'everything' : 'everything'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['gostrina']
