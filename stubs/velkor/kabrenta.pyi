"""
The instrument database: market rules, instrument records, their caches, and price rounding.
"""

from collections.abc import Coroutine
import dataclasses

import halvix.numeric
import halvix.tessilor


CONTRACT_DETAILS_TIMEOUT: float = 5.0

@dataclasses.dataclass
class MarketRuleId:
    """
    One market rule of the broker: the lower edge of each price band (`minTick`) and the
    price increment valid inside it (`increment`), with the decimal places of its prices.
    """

    ruleId: object
    minTick: object
    increment: object
    decimals: object
    memoize: object = ...

    def incrementForSize(self, size: object | None) -> object:
        """The increment of the price band that `size` falls in."""

    def incrementForSizeWithMagnifier(self, size: object | None, priceMagnifier: object) -> object:
        """The band's increment for `size`, multiplied by the price magnifier."""

    def decimalsForIncrement(self, increment: object | None) -> int:
        """The decimal places of one increment (never below 0)."""

    def round(self, price: object | None, direction: object | None = halvix.numeric.ROUND.NEAR, priceMagnifier: object | None = 1) -> object:
        """`price` moved onto this rule's grid in `direction`."""


@dataclasses.dataclass
class MarketRuleIdCache(halvix.tessilor.Tessilor):
    """
    The market rules the instruments need, keyed by rule id, kept in the data directory.
    """

    cacheName: object = ...
    cachePrefix: object = ...

    def __post_init__(self) -> None: ...

    def fetch(self, db: object | None, ruleId: object | None) -> Coroutine:
        """
        The market rule `ruleId` from memory, disk or the broker; None when it has no bands.
        """


@dataclasses.dataclass
class IInstrument:
    """
    The trading rules of one instrument: order types, tick and sizes, price magnifier, and
    the market rule of each exchange it trades on.
    """

    secType: object
    tradingClass: object
    orderTypes: object
    minTick: object
    minSize: object
    sizeIncrement: object
    suggestedSizeIncrement: object
    priceMagnifier: object
    exchanges: object = ...
    decimalmemo: object = ...

    def round(self, exchange: object | None, price: object | None, direction: object | None = halvix.numeric.ROUND.NEAR) -> object:
        """`price` rounded to a valid increment of the market rule of `exchange`."""

    def roundOn(self, exchanges: object | None, price: object | None, direction: object | None = halvix.numeric.ROUND.NEAR) -> object:
        """
        `round` on the first of `exchanges` the instrument trades on, as a float; None on none of them.
        """

    def decimals(self, exchange: object | None) -> object:
        """The decimal places of this instrument's prices on `exchange`."""

    @classmethod
    def create(cls, db, contract):
        """A new record from the broker's details of `contract`, or None."""


@dataclasses.dataclass
class IInstrumentCache(halvix.tessilor.Tessilor):
    """
    Instrument records by (security type, trading class), kept in the data directory.
    """

    cacheName: object = ...
    cachePrefix: object = ...

    def __post_init__(self) -> None: ...

    def lookup(self, contract: object | None) -> object:
        """The record memory holds for `contract`, or None; never waits."""

    def fetch(self, db: object | None, contract: object | None) -> Coroutine:
        """
        The record of `contract` from memory, disk or the broker; None when none can be had.
        """


@dataclasses.dataclass
class IInstrumentDatabase:
    """
    Rounds prices to valid ticks for any contract and answers its decimal places, exchanges
    and order types, from instrument records fetched once and cached in the data directory.
    """

    state: object
    ib: object = dataclasses.field(init=False)
    symbolToTradingClassMap: object = ...
    ridCache: object = ...
    iiCache: object = ...
    asyncTaskLocker: object = ...

    def __post_init__(self) -> None: ...

    def round(self, contract: object | None, price: object | None, direction: object | None = halvix.numeric.ROUND.NEAR) -> Coroutine:
        """
        `price` rounded to a valid tick for `contract`, fetching its instrument when needed.
        """

    def roundOrNothing(self, contract: object | None, price: object | None) -> object:
        """
        `price` rounded to the nearest valid tick as a float, or None while the instrument is unknown.
        """

    def exchanges(self, contract: object | None) -> object:
        """The exchanges the instrument trades on."""

    def orderTypes(self, contract: object | None) -> object:
        """The order types the broker accepts for it."""

    def exchangesCount(self, contract: object | None) -> int:
        """How many exchanges it trades on."""

    def decimals(self, contract: object | None) -> object:
        """
        The decimal places of its prices on its exchange, or None while the instrument is unknown.
        """

    def load(self, *contracts) -> None:
        """Start fetching every given contract that is not in memory."""
