"""Symbol text <-> contract, as the terminal reads and shows them.

The companion module `velkor.helpers` owns these rules once it exists; until then the
host uses the forms below: stocks by symbol, indexes by symbol ("SPX", or "I:NAME"),
futures as "/ROOT" (front month) or "/LOCALSYMBOL", options in OCC form
("SPY260116C00590000", blanks allowed after the root).
"""

from __future__ import annotations

import re

from ib_async import Bag, ContFuture, Contract, Future, Index, Option, Stock
from velkor.helpers import typedNumber

INDEX_EXCHANGES = {"SPX": "CBOE", "VIX": "CBOE", "XSP": "CBOE", "NDX": "NASDAQ", "RUT": "RUSSELL"}
FUTURE_EXCHANGES = {
    "ES": "CME",
    "MES": "CME",
    "NQ": "CME",
    "MNQ": "CME",
    "RTY": "CME",
    "CL": "NYMEX",
    "GC": "COMEX",
}
OCC = re.compile(r"([A-Z]{1,6})\s*(\d{6})([CP])(\d{8})")
FUTURE_LOCAL = re.compile(r"([A-Z]{1,4})([FGHJKMNQUVXZ])(\d{1,2})")


def _helper(name: str):
    try:
        import velkor.helpers as helpers
    except ImportError:
        return None
    return getattr(helpers, name, None)


def futuresExchange(root: str) -> str:
    try:
        from velkor.morvatch import FUTS_EXCHANGE

        entry = FUTS_EXCHANGE.get(root)
        if entry is not None:
            return getattr(entry, "exchange", None) or entry[0]
    except (ImportError, AttributeError, TypeError, IndexError, KeyError):
        pass
    return FUTURE_EXCHANGES.get(root, "CME")


def contractForName(text: str) -> Contract | None:
    """An unqualified contract for a symbol text, or None when the text names no instrument."""
    helper = _helper("contractForName")
    if helper is not None:
        return helper(text)
    sym = (
        text.strip().upper().replace(" ", "")
        if OCC.fullmatch(text.strip().upper())
        else text.strip().upper()
    )
    if not sym or not re.fullmatch(r"[A-Z0-9/:.\- ]+", sym):
        return None
    if sym.startswith("/"):
        root = sym[1:]
        local = FUTURE_LOCAL.fullmatch(root)
        if local and local.group(1) in FUTURE_EXCHANGES:
            return Future(
                local.group(1),
                exchange=futuresExchange(local.group(1)),
                localSymbol=root,
                currency="USD",
            )
        return ContFuture(root, futuresExchange(root), currency="USD") if root else None
    option = OCC.fullmatch(sym)
    if option:
        root, ymd, right, strike = option.groups()
        underlying = "SPX" if root == "SPXW" else root
        return Option(
            underlying,
            "20" + ymd,
            int(strike) / 1000,
            right,
            "SMART",
            currency="USD",
            tradingClass=root,
        )
    if sym.startswith("I:"):
        return Index(sym[2:], INDEX_EXCHANGES.get(sym[2:], "CBOE"), "USD")
    if sym in INDEX_EXCHANGES:
        return Index(sym, INDEX_EXCHANGES[sym], "USD")
    if re.fullmatch(r"[A-Z][A-Z0-9.]{0,9}", sym):
        return Stock(sym, "SMART", "USD")
    return None


def lookupKey(contract: Contract) -> str:
    """The quote key of a contract."""
    helper = _helper("lookupKey")
    if helper is not None:
        return helper(contract)
    if isinstance(contract, Bag) or contract.secType == "BAG":
        return "BAG " + " ".join(
            f"{leg.action[:1]}{leg.ratio}:{leg.conId}" for leg in contract.comboLegs
        )
    if contract.secType in ("OPT", "FOP"):
        root = contract.tradingClass if contract.tradingClass == "SPXW" else contract.symbol
        expiry = contract.lastTradeDateOrContractMonth[2:8]
        return f"{root}{expiry}{contract.right[:1].upper()}{round(contract.strike * 1000):08d}"
    if contract.secType in ("FUT", "CONTFUT"):
        return "/" + (contract.localSymbol or contract.symbol)
    return contract.localSymbol.replace(" ", ".") if contract.localSymbol else contract.symbol


def nameForContract(contract: Contract) -> str:
    """The display name of a contract (also a combination)."""
    helper = _helper("nameForContract")
    if helper is not None:
        return helper(contract)
    return lookupKey(contract)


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
