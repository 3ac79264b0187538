"""
Command: fennigar

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteRestore(velkor.cmds.base.IOp):
    """
    Restore quotes from a saved group.

        Usage:
            fennigar <group>

        Arguments:
            group: Quote group name to restore

        Returns:
            True if quotes restored, False otherwise.

        Examples:
            fennigar mygroup
    """

    group: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['fennigar']
