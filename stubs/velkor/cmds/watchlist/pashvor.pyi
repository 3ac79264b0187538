"""
Command: pashvor

Category: Quote Management
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['pashvor']
