"""
The futures exchange catalogue: FUTS_EXCHANGE (futures symbol or trading class to exchange, name,
class, currency and options flag) and FUTS_TICK_DETAIL (symbol to contract size, months, tick,
decimals and value per tick), with the developer functions that regenerate their rows.
"""

import dataclasses
import decimal


BROKER_SITE: str = 'https://www.interactivebrokers.com'

CONTRACT_TERMS_PAGE: str = ''

@dataclasses.dataclass
class FutureSymbol:
    """
    FutureSymbol(symbol: str, exchange: str, name: str, tradingClass: str, currency: str, hasOptions: bool)
    """

    symbol: str
    exchange: str
    name: str
    tradingClass: str
    currency: str
    hasOptions: bool


def generateFuturesMapping() -> dict:
    """
    Generate the mapping from futures symbol to exchange and product name from the broker's
    margin tables (at least for the common exchanges).

    These values change rarely, so a manual run of this function is stored as the module's
    table FUTS_EXCHANGE.
    """

FUTS_EXCHANGE: dict = ...

def addTradingClassToTopLevel() -> dict: ...

@dataclasses.dataclass
class FutureDetail:
    """
    FutureDetail(symbol: str, exchange: str, name: str, size: str, months: str, tick: decimal.Decimal, decimals: int, valuePerTick: str)
    """

    symbol: str
    exchange: str
    name: str
    size: str
    months: str
    tick: decimal.Decimal
    decimals: int
    valuePerTick: str


def buildTickDetail() -> dict: ...

FUTS_TICK_DETAIL: dict = ...
