"""
Command: chain

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


FETCH_TIMEOUT: int = 180

@dataclasses.dataclass
class IOpOptionChain(velkor.cmds.base.IOp):
    """
    Print option chain for a symbol showing all strikes and expirations.

        Usage:
            chain <symbol> [expiration]

        Arguments:
            * symbol: Underlying symbol to show option chain
            * expiration: (optional) Specific expiration date (e.g., 04-17, 20260417)

        Returns:
            Option chain displayed in table format. No return value.

        Examples:
            # Show AAPL option chain for all expirations
            chain AAPL

            # Show AAPL option chain for specific expiration
            chain AAPL 04-17
    """

    args: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'args' : 'args'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['chain']
