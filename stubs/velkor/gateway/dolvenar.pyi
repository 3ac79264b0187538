"""
K-line query result cache using Tessilor (memory + diskcache).

Cache key scheme:
    count mode:  {SYMBOL}:{period}:{adjust}:count_{N}      e.g. SPY:day:none:count_250
    range mode:  {SYMBOL}:{period}:{adjust}:{start}_{end}  e.g. SPY:1m:none:20260520_20260527

Storage:
    L1: Tessilor in-memory dict (~30ns read)
    L2: diskcache SQLite at ~/.velkor/cache-kline/

Staleness:
    get() discards entries older than STALE_AFTER per period.
    try_larger_count() inherits this check via get().
"""



STALE_AFTER: dict = ...

class Dolvenar:
    def __init__(self, data_dir: object | None = None) -> None: ...

    @staticmethod
    def count_key(symbol: object | None, period: object | None, adjust: object | None, count: object | None) -> str: ...

    @staticmethod
    def intraday_key(symbol: object | None) -> str: ...

    @staticmethod
    def range_key(symbol: object | None, period: object | None, adjust: object | None, start: object | None, end: object | None) -> str: ...

    def get(self, key: object | None) -> object: ...

    def set(self, key: object | None, bars: object | None) -> None: ...

    def try_larger_count(self, symbol: object | None, period: object | None, adjust: object | None, count: object | None) -> object: ...

    def invalidate(self, symbol: object | None) -> int: ...
