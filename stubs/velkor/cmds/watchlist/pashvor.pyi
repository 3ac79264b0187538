"""
Command: pashvor

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteClean(velkor.cmds.base.IOp):
    """
    Remove expired option quotes from a quote group.

        Usage:
            pashvor <group>

        Examples:
            pashvor mygroup
    """

    group: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['pashvor']
