"""
Command: orders

Category: Portfolio
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['orders']
