"""
Command: align

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuotesAlign(velkor.cmds.base.IOp):
    """
    Add a preset group of aligned quotes and spreads.

        Adds ATM strangle, straddle, call spread, and put spread at specified widths.

        Usage:
            align <symbol> [width]

        Arguments:
            * symbol: Underlying symbol

        Returns:
            Quotes added to live display. No return value.

        Examples:
            # Add aligned quotes
            align AAPL

            # Add with custom width
            align AAPL 10
    """

    symbol: str = dataclasses.field(init=False)
    points: float = dataclasses.field(init=False)
    width: float = dataclasses.field(init=False)
    tradingClass: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    @property
    def strikeWidthOffset(self) -> object: ...

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['align']
