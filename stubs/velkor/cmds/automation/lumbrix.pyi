"""
Command: lumbrix

Category: Predicate Management
"""

import dataclasses

import velkor
import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateDelete(velkor.cmds.base.IOp):
    """
    Delete one or more predicates by their runtime ID.

        Usage:
            lumbrix <pid> [pid ...]

        Arguments:
            * pid: One or more predicate IDs to delete

        Returns:
            None (removes predicates from runtime)

        Examples:
            # Delete single predicate
            lumbrix 1

            # Delete multiple predicates
            lumbrix 1 2 3
    """

    ids: set = dataclasses.field(init=False)

    requires_gateway: bool = True

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'ids' : 'pid'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['lumbrix']
