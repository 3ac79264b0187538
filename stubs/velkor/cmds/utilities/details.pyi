"""
Command: details

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpDetails(velkor.cmds.base.IOp):
    """
    Show the IBKR contract market details for a symbol.

        Usage:
            details <symbol> [symbol ...]

        Arguments:
            * symbol: One or more symbols to check for contract details.

        Returns:
            Dictionary with "details" (one record per symbol: ids, exchanges, market rules by
            exchange, trading sessions and futures catalogue rows, or an error record) and "count"

        Examples:
            # Get details for a single symbol
            details AAPL

            # Get details for multiple symbols
            details AAPL MSFT NVDA

            # Get details for futures
            details /ES /NQ
    """

    symbols: list = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['details']
