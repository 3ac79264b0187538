"""
Command: straddle

Category: Indicators
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpStraddleQuote(velkor.cmds.base.IOp):
    """
    Generate straddle/strangle quotes for a symbol. ONLY adds quotes, does NOT place orders.

        Usage:
            straddle <symbol> <widths...>
            straddle <symbol> vertical [call|put] <strike1> <strike2>
            straddle <symbol> v [c|p] <offset1> <offset2>

        Arguments:
            * symbol: Symbol to quote (stock, future, or option chain)
            * widths: Strike widths from ATM. 0 = ATM straddle. Negative = short (sell) side.
            * vertical: Use vertical spread mode
            * call/put: Call or put side for vertical
            * v c / v p: Shorthand for vertical call/put

        Returns:
            Quote data added to live quotes display. No return value.

        Examples:
            # ATM straddle
            straddle AAPL 0

            # Iron condor (0 at ATM, -10 short both sides)
            straddle AAPL 0 -10

            # Vertical call spread
            straddle AAPL vertical call 0 10

            # Shorthand vertical put spread
            straddle AAPL v p -5 -10
    """

    symbol: str = dataclasses.field(init=False)
    widths: list = dataclasses.field(init=False)
    tradingClass: str = dataclasses.field(init=False)
    overrideATM: float = ...

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol', 'widths' : 'widths'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['straddle']
