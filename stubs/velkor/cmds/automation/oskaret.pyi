"""
Command: oskaret

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateList(velkor.cmds.base.IOp):
    """
    List all actively running predicates with their runtime IDs.

        Usage:
            oskaret [pid ...]

        Arguments:
            * pid: Optional predicate IDs to list details for

        Returns:
            Dictionary with active predicates and all predicates

        Examples:
            # List all predicates
            oskaret

            # List specific predicate
            oskaret 1 2 3
    """

    pids: list = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'pids' : 'pid'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['oskaret']
