"""
Command: bexilt

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuotesAddFromOrderId(velkor.cmds.base.IOp):
    """
    Add symbols from active orders to the live quotes view.

        Usage:
            bexilt [order_id...]

        Arguments:
            * order_id: Specific order IDs to add quotes for (optional)

        Returns:
            Quotes added to live display. No return value.

        Examples:
            # Add all order symbols
            bexilt

            # Add specific order
            bexilt 123 456
    """

    orderIds: list[int] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'orderIds' : 'order_id'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['bexilt']
