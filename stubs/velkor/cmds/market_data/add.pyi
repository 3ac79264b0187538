"""
Command: add

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuotesAdd(velkor.cmds.base.IOp):
    """
    Add live quotes to the display for real-time monitoring.

        Usage:
            add <symbol...>

        Arguments:
            * symbol: One or more symbols to add (supports wildcards and spread syntax)

        Examples:
            # Add single quote
            add AAPL

            # Add multiple quotes
            add AAPL MSFT NVDA

            # Add option chain
            add SPY240412C00500000

            # Add spread
            add "bto 1 AAPL260716C00155000 sto 2 AAPL260716C00160000\"
    """

    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['add']
