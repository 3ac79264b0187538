"""
Command: clear

Category: Utilities
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'what' : 'what', 'extra' : 'extra'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['clear']
