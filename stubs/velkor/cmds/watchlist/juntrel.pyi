"""
Command: juntrel

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteAppend(velkor.cmds.base.IOp):
    """
    Add symbols to a quote group.

        Usage:
            juntrel <group> <symbol...>

        Arguments:
            group: Quote group name
            symbol: One or more symbols to add to the group

        Returns:
            Dictionary with keys:
            - added: List of successfully added symbols
            - failed: List of symbols that failed

        Examples:
            # Add symbols to a group
            juntrel mygroup AAPL MSFT

            # Create new group and add symbols
            juntrel newgroup SPY
    """

    group: str = dataclasses.field(init=False)
    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group', 'symbols' : 'symbol'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['juntrel']
