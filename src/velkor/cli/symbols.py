"""Symbol text <-> contract, as the terminal reads and shows them.

The rules are the command set's own (`velkor.helpers`): stocks by symbol, indexes by symbol
("SPX", or "I:NAME"), futures as "/ROOT" (front month) or "/LOCALSYMBOL", options in OCC form
("SPY260116C00590000", blanks allowed after the root). The spread texts the quote table takes
are read here.
"""

from __future__ import annotations

from ib_async import Contract
from velkor.helpers import contractForName, lookupKey, nameForContract, typedNumber

__all__ = ["contractForName", "lookupKey", "nameForContract", "spreadLegs"]

SPREAD_ACTIONS = {
    "BUY": "BUY",
    "BTO": "BUY",
    "BTC": "BUY",
    "SELL": "SELL",
    "STO": "SELL",
    "STC": "SELL",
}


def spreadLegs(text: str) -> list[tuple[str, int, Contract]] | None:
    """The legs of a spread text, "BUY 1 AAPL260716C00155000 SELL 1 AAPL260716C00160000" (bto/btc
    buy, sto/stc sell; quotes around it allowed): (action, ratio, unqualified contract) per leg,
    or None when the text is no spread."""
    words = text.strip().strip('"').split()
    if not words or len(words) % 3:
        return None
    legs = []
    for action, ratio, symbol in zip(words[0::3], words[1::3], words[2::3]):
        action = SPREAD_ACTIONS.get(action.upper())
        if action is None or not ratio.isascii() or not ratio.isdecimal():
            return None
        ratio = typedNumber(ratio, whole=True)
        if ratio < 1:
            return None
        contract = contractForName(symbol)
        if not contract:
            return None
        legs.append((action, ratio, contract))
    return legs
