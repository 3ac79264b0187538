"""
Command: buy

Category: Order Management
"""

import dataclasses

import velkor
import velkor.cmds.base


BUY_QUOTE_WAIT: float = 5.0

@dataclasses.dataclass
class IOpBuy(velkor.cmds.base.IOp):
    """
    Send one order for a symbol or a spread, priced from the live quote or at a given limit.

        Usage:
            buy <symbol|"leg leg ..."> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]

        Arguments:
            * symbol: a symbol, quote key, option name or row reference (:N); a spread is one quoted
              word of legs, each [+|-][ratio*]name, "-" selling that leg.
            * quantity: signed (negative sells), or a dollar amount $N (-$N sells).
            * algorithm: LMT (or LIM) at the price or the quote's midpoint; MKT; PRTMKT (protected
              market); MIDPRICE (the price, if given, as its cap); AF (limit at the far side).
            * price: the limit price, rounded to a valid tick.

        Examples:
            buy AAPL 10 LMT 150.25
            buy AAPL -10 MKT
            buy SPY $5000 AF
            buy "SPY260116C00590000 -SPY260116C00600000" 2 LMT 1.50
    """

    words: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __command_category__: str = 'Order Management'

    __command_names__: list = ['buy']
