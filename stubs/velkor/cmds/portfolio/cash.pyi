"""
Command: cash

Category: Portfolio
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['cash']
