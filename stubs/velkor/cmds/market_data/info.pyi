"""
Command: info

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpInfo(velkor.cmds.base.IOp):
    """
    Show the underlying IBKR contract details for a symbol.

        Usage:
            info <symbol...>

        Arguments:
            * symbol: One or more symbols to show details for

        Returns:
            Contract details displayed. No return value.

        Examples:
            info AAPL
            info AAPL MSFT
    """

    symbols: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['info']
