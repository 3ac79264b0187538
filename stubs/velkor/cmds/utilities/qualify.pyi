"""
Command: qualify

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQualify(velkor.cmds.base.IOp):
    """
    Qualify contracts in the cache for future usage.

        Usage:
            qualify <symbol> [symbol ...]

        Arguments:
            * symbol: One or more symbols to qualify

        Returns:
            List of qualified contracts

        Examples:
            # Qualify a single symbol
            qualify AAPL

            # Qualify multiple symbols
            qualify AAPL MSFT NVDA

            # Qualify futures contracts
            qualify /ES /NQ
    """

    symbols: list = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['qualify']
