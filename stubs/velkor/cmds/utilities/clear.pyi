"""
Command: clear

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpClearDetails(velkor.cmds.base.IOp):
    """
    Clear toolbar or account status details.

        Usage:
            clear <what> [extra]

        Arguments:
            * what: What to clear ('highlow', 'pnl', 'noquote', 'opt', 'expired', 'unused')
            * extra: Optional extra parameter (e.g., 'today' for expired)

        Examples:
            # Clear high/low values
            clear highlow

            # Clear PnL fields
            clear pnl

            # Remove quotes without bids
            clear noquote

            # Remove all option quotes
            clear opt

            # Remove expired options
            clear exp
    """

    what: str = dataclasses.field(init=False)
    extra: str = dataclasses.field(init=False)

    def run(self) -> Coroutine:
        """
        Remove PnL fields so they will be properly re-populated during the next PnL event.
        """

    def argmap(self) -> list: ...

    __shown_as__: dict = {'what' : 'what', 'extra' : 'extra'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['clear']
