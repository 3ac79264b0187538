"""
Command: plonter

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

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

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group', 'symbols' : 'symbol'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['plonter']
