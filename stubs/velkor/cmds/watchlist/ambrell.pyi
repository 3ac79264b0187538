"""
Command: ambrell

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteList(velkor.cmds.base.IOp):
    """
    Show the current quote group names used by the other quote group commands.

        Usage:
            ambrell [group...]

        Arguments:
            * group: Filter to specific group names (optional)

        Examples:
            # List all groups
            ambrell

            # List specific groups
            ambrell mygroup
    """

    groups: set[str] = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'groups' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['ambrell']
