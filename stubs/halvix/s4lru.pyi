"""Segmented LRU of keys and sizes, persisted in SQLite."""

from collections.abc import Iterator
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

class CacheNode:
    """
    One key of an LRU: its neighbours in its level's chain, its level, size and key.
    """

    def __init__(self, prev: object | None, next: object | None, level: object, size: object, key: object) -> None: ...

    @property
    def prev(self) -> object: ...

    @prev.setter
    def prev(self, value: object | None) -> None: ...

    @property
    def next(self) -> object: ...

    @next.setter
    def next(self, value: object | None) -> None: ...

    @property
    def level(self) -> int: ...

    @level.setter
    def level(self, arg: object, /) -> None: ...

    @property
    def size(self) -> int: ...

    @size.setter
    def size(self, arg: object, /) -> None: ...

    @property
    def key(self) -> object: ...

    @key.setter
    def key(self, arg: object, /) -> None: ...

    def append(self, new: object | None) -> None:
        """Link `new` behind this node, which must be the tail of its chain."""

    def prepend(self, new: object | None) -> None:
        """
        Link the detached node `new` in front of this node, the head of its chain.
        """

    def remove(self) -> None:
        """Unlink this node from its neighbours and leave it detached."""

    def __repr__(self) -> str: ...

class CacheLevel:
    """
    One level of an LRU: a chain of nodes from head to tail, with its size and count.
    """

    def __init__(self, prev: object | None = None, next: object | None = None, head: object | None = None, tail: object | None = None, level: object = 0, size: object = 0, count: object = 0) -> None: ...

    @property
    def prev(self) -> object: ...

    @prev.setter
    def prev(self, value: object | None) -> None: ...

    @property
    def next(self) -> object: ...

    @next.setter
    def next(self, value: object | None) -> None: ...

    @property
    def head(self) -> object: ...

    @head.setter
    def head(self, value: object | None) -> None: ...

    @property
    def tail(self) -> object: ...

    @tail.setter
    def tail(self, value: object | None) -> None: ...

    @property
    def level(self) -> int: ...

    @level.setter
    def level(self, arg: object, /) -> None: ...

    @property
    def size(self) -> int: ...

    @size.setter
    def size(self, arg: object, /) -> None: ...

    @property
    def count(self) -> int: ...

    @count.setter
    def count(self, arg: object, /) -> None: ...

    def appendTail(self, key: object | None, size: object | None) -> object:
        """Create a node for `key` at the tail and return it."""

    def removeForMove(self, mv: object | None) -> None:
        """Take the node `mv` out of this level, leaving it detached."""

    def prependHead(self, key: object | None, size: object | None) -> object:
        """Create a node for `key` at the head and return it."""

    def prependHeadNode(self, new: object | None) -> None:
        """Place the detached node `new` at the head."""

    def removeTail(self) -> object:
        """
        Take the tail node out and return it detached; None when the level is empty.
        """

    def evict(self, targetCapacity: object | None) -> list:
        """
        Trim the level to `targetCapacity`: tail nodes go to the head of the level below, or leave from level 0 (at most 26 per call); returns the nodes that left.
        """

    def __repr__(self) -> str: ...

class NodeIndex:
    """The key index of an S4LRU: each key held, with its CacheNode."""

    def __init__(self) -> None: ...

    def __len__(self) -> int: ...

    def __contains__(self, key: object | None) -> bool: ...

    def __getitem__(self, key: object | None) -> object: ...

    def get(self, key: object | None, default: object | None = None) -> object: ...

    def keys(self) -> list: ...

    def values(self) -> list: ...

    def items(self) -> list: ...

    def __iter__(self) -> Iterator: ...

    def __repr__(self) -> str: ...

class KeyCounter:
    """Pending hits per key; a key never counted reads 0."""

    def __init__(self) -> None: ...

    def __len__(self) -> int: ...

    def __contains__(self, key: object | None) -> bool: ...

    def __getitem__(self, key: object | None) -> int: ...

    def get(self, key: object | None, default: object | None = None) -> object: ...

    def __setitem__(self, key: object | None, value: object | None) -> None: ...

    def __delitem__(self, key: object | None) -> None: ...

    def clear(self) -> None: ...

    def keys(self) -> list: ...

    def values(self) -> list: ...

    def items(self) -> list: ...

    def __iter__(self) -> Iterator: ...

    def __eq__(self, other: object | None) -> object: ...

    def __repr__(self) -> str: ...

def makeKeyCounter() -> KeyCounter:
    """A new, empty KeyCounter: the default of S4LRU.keyCounter."""

@dataclasses.dataclass
class S4LRU:
    """
    Segmented LRU of keys and sizes, kept in the SQLite file "sn4lru-<name>.sqlite": new keys enter low, hits promote a key a level, evict() trims each level to its share and hands back the keys that left level 0.
    """

    name: object
    capacity: object
    levelCount: object = ...
    itemNode: object = ...
    size: object = ...
    capacityPerLevel: object = ...
    keyCounter: object = ...

    def __post_init__(self) -> None: ...

    def evictCheck(self) -> bool:
        """Whether the store as a whole is over its capacity."""

    @property
    def count(self) -> int: ...

    def increment(self, key: object | None, size: object | None) -> None:
        """
        Record an access: a new key enters at the tail of level 0, a held one moves up a level.
        """

    def incrementBoost(self, key: object | None, size: object | None) -> None:
        """
        Record an access weighted by size: small keys start and climb higher than large ones.
        """

    def evict(self) -> list:
        """Trim every level to its share; returns the keys that left the store."""

    def flushCounters(self) -> None:
        """Write the pending hit counts and current levels to the table."""

    def repr(self, msg: object | None = '', logger: object = ...) -> None:
        """
        Write the store, level by level and node by node, one line per `logger` call.
        """
