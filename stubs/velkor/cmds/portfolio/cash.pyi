"""
Command: cash

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpCash(velkor.cmds.base.IOp):
    """
    Display cash and buying power projections.

        Usage:
            cash

        Arguments:
            None

        Returns:
            Dictionary with keys:
                - available_funds: Current available funds
                - net_liquidation: Net liquidation value
                - cash: Available cash at different margin levels
                - net: Net values at different margin levels

        Examples:
            # Show cash projections
            cash
    """

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['cash']
