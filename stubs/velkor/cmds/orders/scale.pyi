"""
Command: scale

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpScaleOrder(velkor.cmds.base.IOp):
    """
    Scale-in order entry with price stepping in tick increments until quantity filled.

        Usage:
            scale <order_command>

        Arguments:
            * order_command: Order command in Order Lang format (same as buy command)

        Examples:
            # Scale in with market order
            scale AAPL 100 MKT

            # Scale in with limit order
            scale AAPL 100 LMT @ 150.00
    """

    cmd: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'cmd' : 'order_command'}

    __command_category__: str = 'Order Management'

    __command_names__: list = ['scale']
