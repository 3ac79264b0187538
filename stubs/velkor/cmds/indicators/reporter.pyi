"""
Command: reporter

Category: Indicators
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpMarketReporter(velkor.cmds.base.IOp):
    """
    Generate periodic market strength report using internal data.

        Usage:
            reporter [symbol ...]

        Arguments:
            * symbol: One or more symbols to enable periodic reporting for

        Returns:
            None (creates recurring background tasks)

        Examples:
            # Enable reporting for symbols
            reporter AAPL MSFT

            # Report on multiple indices
            reporter /ES /NQ /RTY
    """

    symbols: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['reporter']
