"""
Command: depth

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpDepth(velkor.cmds.base.IOp):
    """
    Display market depth (order book) for a symbol.

        Usage:
            depth <symbol> [count]

        Arguments:
            * symbol: Symbol to show market depth
            * count: Number of price levels (default: 3)

        Returns:
            Market depth displayed in table format. No return value.

        Examples:
            # Show AAPL depth
            depth AAPL

            # Show 5 levels
            depth AAPL 5
    """

    sym: object = dataclasses.field(init=False)
    count: object = dataclasses.field(init=False)
    depthState: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'sym' : 'symbol', 'count' : 'count'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['depth']


def becomeDepth(side: object, sortHighToLowPrice: object, decimal_size: object) -> object:
    """
    One side of a book as a price-grouped table: total size, number of levels and market makers per price, best price first, and a closing "sum" row.
    """
