"""
Command: cranswel

Category: Quote Management
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'groups' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['cranswel']
