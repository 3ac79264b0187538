"""
Live algorithms on trade prices: price bars and their aggregation into fixed time windows, and
indicators fed one price at a time (RSI, ATR, the nine-turn counter).
"""

import collections
import dataclasses


@dataclasses.dataclass
class Bar:
    """
    One price bar: the start of its time window in seconds (`timestamp`) and the
    first, highest, lowest and last price of the window (`open`, `high`, `low`,
    `close`). Each is made a float, and each may be replaced.
    """

    timestamp: float
    open: float
    high: float
    low: float
    close: float

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...


class BarAggregator:
    """
    Turns trade prices with their times into fixed-length time bars.

    Windows are [alignment + k * period_seconds, ... + period_seconds). The bar in
    progress is `current`; finished bars go to `history`, a deque of at most
    `max_history` bars, oldest first. A bar finishes only when a price of a later
    window arrives.
    """

    def __init__(self, period_seconds: int, alignment: int = 0, max_history: int = 500) -> None: ...

    @property
    def period_seconds(self) -> int:
        """Length of every window, in seconds."""

    @period_seconds.setter
    def period_seconds(self, arg: object, /) -> None: ...

    @property
    def alignment(self) -> int:
        """Offset of the window starts, in seconds."""

    @alignment.setter
    def alignment(self, arg: object, /) -> None: ...

    @property
    def max_history(self) -> int:
        """Capacity the history was made with."""

    @max_history.setter
    def max_history(self, arg: object, /) -> None: ...

    @property
    def current_bar(self) -> object:
        """The bar in progress, or None before the first price."""

    @current_bar.setter
    def current_bar(self, arg: object, /) -> None: ...

    @property
    def history(self) -> object:
        """Finished bars, oldest first (a bounded deque)."""

    @history.setter
    def history(self, arg: object, /) -> None: ...

    @property
    def current(self) -> object:
        """
        The bar in progress itself (not a copy), or None before the first price.
        """

    def update(self, price: float, timestamp: float) -> Bar | None:
        """
        Feed one trade price and its time. Returns the bar just finished when this price opens a
        later window, else None.
        """

@dataclasses.dataclass
class RSI:
    """
    Relative Strength Index of closing prices, updated one close at a time.

    The average gain and loss are running means over the first `length` price changes
    and follow Wilder's smoothing with period `length` after that. `current` lies
    between 0.0 and 100.0; it is 50.0 until a second close arrives. A `prevClose` of 0
    means that no close has been seen yet.
    """

    length: int = ...
    prevClose: float = ...
    current: float = ...
    updated: int = ...
    avgGain: float = ...
    avgLoss: float = ...

    def update(self, close: float) -> float:
        """Feed the next close; returns the new `current`."""

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, arg: object, /) -> None: ...


@dataclasses.dataclass
class RSILive:
    """
    The RSI fed directly with live trade prices, each price taken as a close.

    Owns one `RSI` of period `length` (`rsi`) and forwards every price to it.
    """

    length: int = ...
    rsi: RSI = dataclasses.field(init=False)

    @property
    def current(self) -> float:
        """The inner RSI's value."""

    def update(self, price: float) -> float:
        """Feed one trade price as a close; returns the new value."""

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, arg: object, /) -> None: ...


@dataclasses.dataclass
class ATR:
    """
    Average true range of price bars, updated one bar (high, low, close) at a time.

    The running mean of the bars' ranges (high - low for the first bar, the true range
    after it) until `length` bars have been seen, Wilder's smoothing with period
    `length` after that. A `current` of zero means that there is no average yet: the
    next bar starts it over.
    """

    length: int = ...
    prevClose: float = ...
    current: float = ...
    updated: int = ...

    def update(self, high: float, low: float, close: float) -> float:
        """Feed the next bar; returns the new `current`."""

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, arg: object, /) -> None: ...


@dataclasses.dataclass
class ATRLive:
    """
    The ATR fed with live trade prices instead of bars.

    Keeps the last `bufferLength` prices (`buffer`, oldest first) and feeds its `atr`
    a pseudo-bar at each price: the highest and lowest price kept, closing at the new
    one.
    """

    length: int = ...
    bufferLength: int = ...
    buffer: collections.deque = dataclasses.field(init=False)
    atr: ATR = dataclasses.field(init=False)

    @property
    def current(self) -> float:
        """The inner ATR's value."""

    def update(self, price: float) -> float:
        """Feed one trade price; returns the new average true range."""

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, arg: object, /) -> None: ...


@dataclasses.dataclass
class NineTurn:
    """
    Nine-turn setup counter over closing prices, fed one close at a time.

    Counts the updates in a row that close below (`buy_count`) or above (`sell_count`) the
    oldest close kept, once more than `close_diff` closes are kept; `_closes` keeps the last
    `buffer_events` + 1. `buy_signal` / `sell_signal` are true only after the update on
    which a count reaches `buy_th` / `sell_th`.
    """

    buy_th: int = ...
    sell_th: int = ...
    close_diff: int = ...
    buffer_events: int = ...
    prevClose: float = ...
    buy_count: int = ...
    sell_count: int = ...
    buy_signal: bool = ...
    sell_signal: bool = ...
    updated: int = ...
    _closes: collections.deque = dataclasses.field(init=False)

    @property
    def current(self) -> dict[str, int | bool]:
        """A new dict of the two counts and the two signals, in that order."""

    def update(self, close: float) -> tuple[bool, bool]:
        """
        Feed one close; returns (buy_signal, sell_signal) as they are after it.
        """

    def __ne__(self, other: object, /) -> bool: ...

    def __reduce__(self) -> object: ...

    def __setstate__(self, arg: object, /) -> None: ...
