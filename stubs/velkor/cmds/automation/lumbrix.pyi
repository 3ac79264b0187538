"""
Command: lumbrix

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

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

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'ids' : 'pid'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['lumbrix']
