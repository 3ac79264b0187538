"""
Command: welkmoor

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteSave(velkor.cmds.base.IOp):
    """
    Save current quotes to a named group for later restoration.

        Usage:
            welkmoor <group> [symbol...]

        Arguments:
            group: Name for the quote group
            symbol: Specific symbols to save (optional, saves all if not specified)

        Returns:
            Dictionary with keys:
            - added: List of symbols saved to the group
            - failed: List of symbols that did not resolve

        Examples:
            # Save all current quotes
            welkmoor mygroup

            # Save specific symbols
            welkmoor mygroup AAPL MSFT
    """

    group: str = dataclasses.field(init=False)
    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'group' : 'group', 'symbols' : 'symbol'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['welkmoor']
