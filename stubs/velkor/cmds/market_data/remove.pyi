"""
Command: remove

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuotesRemove(velkor.cmds.base.IOp):
    """
    Remove live quotes from display.

        Usage:
            remove <symbol...>
            rm <symbol...>

        Arguments:
            * symbol: One or more symbols to remove (supports wildcards and row IDs like :1)

        Examples:
            # Remove single quote
            remove AAPL

            # Remove multiple quotes
            remove AAPL MSFT

            # Remove by row ID
            rm :1

            # Remove all matching using glob
            remove AAPL*
    """

    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['remove', 'rm']
