"""Shard SQLite DBs by key but allow range searches"""

import dataclasses


class Cursor:
    """A cursor of a store's SQLite database."""

    def execute(self, sql: str, parameters: object | None = None) -> object: ...

    def fetchone(self) -> object: ...

    def fetchall(self) -> list: ...

    def __iter__(self) -> object: ...

    def __next__(self) -> object: ...

class Connection:
    """A store's SQLite database, in autocommit mode."""

    def cursor(self) -> Cursor: ...

    def execute(self, sql: str, parameters: object | None = None) -> Cursor: ...

class StreamedScan:
    """Rows of a range scan, read from the shard as they are asked for."""

    def __iter__(self) -> object: ...

    def __next__(self) -> object: ...

class FetchedScan:
    """Rows of a range scan fetched in full, decoded as they are reached."""

    def __iter__(self) -> object: ...

    def __next__(self) -> object: ...

@dataclasses.dataclass
class Graventil:
    """Shard SQLite DBs by key but allow range searches."""

    shards: object = ...
    path: object = ...
    keylen: object = ...
    shardidx: object = ...
    readstmt_EXACT: object = ...
    readstmt_LT: object = ...
    readstmt_GT: object = ...
    readstmt_GT_2: object = ...
    readstmt_GTLT: object = ...

    def __post_init__(self) -> None: ...

    def cursorForKey(self, key: object) -> object:
        """The cursor of the shard that holds `key`."""

    def __getitem__(self, key: object) -> object: ...

    def __setitem__(self, key: object, value: object | None) -> None: ...

    def rangeGT(self, partialKey: object) -> StreamedScan:
        """
        Rows whose key_0 equals partialKey[0] and key_1 >= partialKey[1], streamed.
        """

    def rangeGTLT(self, partialKey: object, maxLT: object | None) -> object:
        """
        Rows whose key_0 equals partialKey[0] and partialKey[1] <= key_1 <= maxLT, or None.
        """

    def doall(self, stmt: object | None) -> list:
        """
        Run `stmt` on every shard at once; the first row of each, in finishing order.
        """

    def __len__(self) -> int: ...

    def clear(self) -> None:
        """Delete every row of every shard."""
