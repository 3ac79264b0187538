"""
Command: plonter

Category: Quote Management
"""

import dataclasses

import velkor
import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteRemove(velkor.cmds.base.IOp):
    """
    Remove symbols from a saved quote group.

        Usage:
            plonter <group> [symbol...]

        Arguments:
            * group: Quote group name

        Examples:
            # Remove specific symbol
            plonter mygroup AAPL
    """

    group: str = dataclasses.field(init=False)
    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group', 'symbols' : 'symbol'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['plonter']
