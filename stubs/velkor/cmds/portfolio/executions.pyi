"""
Command: executions

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpExecutions(velkor.cmds.base.IOp):
    """
    Display all executions (fills) for the current day with commissions and PnL.

        Usage:
            executions [symbol...]

        Arguments:
            * symbol: Filter to specific symbols (optional). Multiple symbols allowed.

        Examples:
            # Show all executions
            executions

            # Show executions for a specific symbol
            executions AAPL
    """

    symbols: set[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['executions']
