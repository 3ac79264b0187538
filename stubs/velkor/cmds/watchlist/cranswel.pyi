"""
Command: cranswel

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteGroupDelete(velkor.cmds.base.IOp):
    """
    Delete an entire quote group.

        Usage:
            cranswel <group...>

        Arguments:
            * group: One or more quote group names to delete

        Returns:
            Groups deleted. No return value.

        Examples:
            # Delete single group
            cranswel mygroup

            # Delete multiple groups
            cranswel group1 group2
    """

    groups: set[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'groups' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['cranswel']
