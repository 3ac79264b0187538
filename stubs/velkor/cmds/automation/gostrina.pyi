"""
Command: gostrina

Category: Predicate Management
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'everything' : 'everything'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['gostrina']
