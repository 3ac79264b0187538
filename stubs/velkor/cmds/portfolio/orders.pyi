"""
Command: orders

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpOrders(velkor.cmds.base.IOp):
    """
    Show all currently active orders with status and fills.

        Usage:
            orders [symbol...]

        Arguments:
            * symbol: Filter to specific symbols (optional). Multiple symbols allowed.

        Examples:
            # Show all active orders
            orders

            # Show orders for specific symbol
            orders AAPL
    """

    symbols: set[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['orders']


BULK_TURN: float = 0.01
