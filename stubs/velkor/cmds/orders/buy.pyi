"""
Command: buy

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


BUY_QUOTE_WAIT: float = 5.0

BUY_ANSWER_WAIT: float = 5.0

def read_order(words: list[str]) -> dict[str, object]:
    """
    An order's words read by this command's rule: {symbol, quantity (signed), money, algo,
    price (None when none)}; ValueError with the refusal for words that are no order. The
    host's order language reads its orders through it.
    """

@dataclasses.dataclass
class IOpBuy(velkor.cmds.base.IOp):
    """
    Send one order for a symbol or a spread, priced from the live quote or at a given limit.

        Usage:
            buy <symbol|"leg leg ..."> <quantity|$amount> [LMT|MKT|PRTMKT|MIDPRICE|AF] [[@] price]

        Arguments:
            * symbol: a symbol, quote key, option name or row reference (:N); a spread is one quoted
              word of legs, each [+|-][ratio*]name, "-" selling that leg.
            * quantity: a signed whole number (negative sells), or a dollar amount $N (-$N sells);
              thousands may be grouped as 10_000 (and $10,000).
            * algorithm: LMT (or LIM) at the price or the quote's midpoint; MKT; PRTMKT (protected
              market); MIDPRICE (the price, if given, as its cap); AF (limit at the far side).
            * price: the limit price, rounded to a valid tick on the trader's side (down to buy,
              up to sell).

        Limits: an order that opens or adds to a position is refused above BUY_MAX_QUANTITY units
        (10,000) or BUY_MAX_VALUE in value (1,000,000), settings of velkor.ordergate.

        Examples:
            buy AAPL 10 LMT 150.25
            buy AAPL -10 MKT
            buy SPY $5000 AF
            buy "SPY260116C00590000 -SPY260116C00600000" 2 LMT 1.50
    """

    words: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'words' : 'words'}

    __command_category__: str = 'Order Management'

    __command_names__: list = ['buy']
