"""
Command: report

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpOrderReport(velkor.cmds.base.IOp):
    """
    Show position details and trade history using OrderMgr logged records.

        Usage:
            report [symbols...] [stopPct]

        Arguments:
            * symbols: One or more symbols to filter by (optional)
            * stopPct: Stop loss percentage (optional). Default: 10%

        Examples:
            # Show full position report
            report

            # Show with custom stop loss
            report 10

            # Filter by symbol
            report NVDA

            # Filter by multiple symbols
            report NVDA TSLA

            # Filter by symbol with custom stop loss
            report NVDA 5
    """

    stopPct: object = ...
    symbols: list[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbols'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['report']
