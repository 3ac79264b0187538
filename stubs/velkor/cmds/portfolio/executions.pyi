"""
Command: executions

Category: Portfolio
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['executions']
