"""
Command: buy

Category: Order Management
"""

import dataclasses

import velkor
import velkor.cmds.base


BUY_QUOTE_WAIT: float = 5.0

BUY_ANSWER_WAIT: float = 5.0

BUY_MAX_QUANTITY: int = 10000

BUY_MAX_VALUE: float = 1000000.0

def limit_refusal(ib: object, legs: list[tuple[object, float, float | None, float | None]], quantity: float, limit: float | None = None, exclude: object | None = None) -> str | None:
    """
    The refusal of an order under BUY_MAX_QUANTITY and BUY_MAX_VALUE, or None: `legs` as
    (contract, signed ratio, bid, ask), `quantity` signed (negative sells), `limit` its limit
    price. Units count every leg by its ratio; the value is taken at the price the order can
    trade at (a limit through the market at the market's far side). An order that only reduces
    positions, net of the working orders (all but `exclude`) that already reduce them, passes.
    The host's safeModify and automations hold their orders to the rule `buy` holds.
    """

def size_limit_refusal(quantity: float, value: float) -> str | None:
    """
    The refusal of an order of `quantity` units worth `value` that opens or adds to a position
    when it exceeds BUY_MAX_QUANTITY or BUY_MAX_VALUE; None within them. The host's
    automations that send orders outside `buy` hold them to the same limits.
    """

def read_order(words: list[str]) -> dict[str, object]:
    """
    An order's words read by this command's rule: {symbol, quantity (signed), money, algo,
    price (None when none)}; ValueError with the refusal for words that are no order. The
    host's order language reads its orders through it.
    """

def untradable_refusal(contract: object) -> str | None:
    """
    Why the broker takes no order on `contract` (an index, a continuous future, ...); None
    for a type it trades. The host's automations refuse such orders before sending, as `buy`.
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
        (10,000) or BUY_MAX_VALUE in value (1,000,000), settings of velkor.cmds.orders.buy.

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
