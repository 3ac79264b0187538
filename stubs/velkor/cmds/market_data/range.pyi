"""
Command: range

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpOptionChainRange(velkor.cmds.base.IOp):
    """
    Print OCC option symbols for an underlying with specified strike width range.

        Usage:
            range <symbol> <width>

        Arguments:
            * symbol: Underlying symbol
            * width: Strike width from ATM (e.g., 5 = ATM ±5 strikes)

        Returns:
            OCC symbols printed to console. No return value.

        Examples:
            # Print range with ±5 strikes
            range AAPL 5
    """

    symbol: str = dataclasses.field(init=False)
    width: float = dataclasses.field(init=False)
    rename: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['range']
