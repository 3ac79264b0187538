"""
Command: positions

Category: Portfolio
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPositions(velkor.cmds.base.IOp):
    """
    Display a datatable of all positions with P&L and Greeks.

        Usage:
            positions [symbol...]

        Arguments:
            * symbol: Filter to specific symbols (optional). Multiple symbols allowed.

        Examples:
            # Show all positions
            positions

            # Show specific symbols
            positions AAPL MSFT
    """

    symbols: set[str] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def totalFrame(self, df: object, costPrice: bool = False) -> object:
        """
        The table with its Total row, `w%` column and display text; None for a table without rows.
        """

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Portfolio'

    __command_names__: list = ['positions']


POSITIONS_GREEKS_WAIT: float = 2.0

POSITIONS_GREEKS_QUOTES: int = 40
