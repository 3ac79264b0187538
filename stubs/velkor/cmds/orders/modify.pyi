"""
Command: modify

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


MODIFY_ANSWER_WAIT: float = 5.0

@dataclasses.dataclass
class IOpOrderModify(velkor.cmds.base.IOp):
    """
    Modify an existing order's price, quantity, or stop level.

        Usage:
            modify [order_id] [@ price] [- stop] [quantity]

        Arguments:
            * order_id: Order ID to modify (required for non-interactive mode)
            * @ price: New limit price, prefixed with @ (optional)
            * - stop: New stop price, prefixed with - (optional)
            * quantity: New quantity (optional)

        Examples:
            # Interactive modify
            modify

            # Modify price
            modify 123 @ 155.00

            # Modify price and quantity
            modify 123 @ 155.00 200

            # Modify stop price
            modify 123 - 150.00

            # Modify stop and quantity
            modify 123 - 150.00 200

            # Modify price and stop
            modify 123 @ 155.00 - 150.00

            # Modify all three
            modify 123 @ 155.00 - 150.00 200

            # Modify quantity only (no @ or - prefix = quantity)
            modify 123 200
    """

    order_id: int = dataclasses.field(init=False)
    price: float = dataclasses.field(init=False)
    stop: float = dataclasses.field(init=False)
    quantity: float = dataclasses.field(init=False)
    tokens: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def parse_tokens(self) -> None: ...

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'tokens' : 'tokens'}

    __command_category__: str = 'Order Management'

    __command_names__: list = ['modify']
