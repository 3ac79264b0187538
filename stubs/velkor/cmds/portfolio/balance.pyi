"""
Command: balance

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpBalance(velkor.cmds.base.IOp):
    """
    Display account balance summary with available funds and buying power.

        Usage:
            balance [field...]

        Arguments:
            * field: Specific balance fields to display (optional). Partial match supported.

        Examples:
            # Show full balance
            balance

            # Show specific field
            balance AvailableFunds

            # Show multiple fields
            balance AvailableFunds BuyingPower
    """

    fields: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'fields' : 'field'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['balance']
