"""Memory-over-disk cache with per-key fetch locks."""

from collections.abc import Coroutine
import dataclasses


@dataclasses.dataclass
class Tessilor:
    """
    Key-value cache: reads from memory, writes through to a diskcache directory that is loaded whole at construction; per-key event locks for concurrent fetchers.
    """

    cacheName: object
    cachePrefix: object = ...
    cacheMem: object = dataclasses.field(init=False)
    cacheDisk: object = dataclasses.field(init=False)
    events: object = ...

    def __post_init__(self) -> None: ...

    def destroy(self) -> None:
        """Remove the cache directory from disk (memory keeps its entries)."""

    def __getitem__(self, who: object | None) -> object: ...

    def get(self, who: object | None, default: object | None = None) -> object:
        """The value in memory under `who`, or `default`."""

    def __setitem__(self, who: object | None, what: object | None) -> None: ...

    def __delitem__(self, who: object | None) -> None: ...

    def __contains__(self, who: object | None) -> bool: ...

    def iterkeys(self) -> object:
        """The keys held in memory, lazily."""

    def keys(self) -> object:
        """The keys held in memory, lazily."""

    def items(self) -> object:
        """The (key, value) pairs held in memory, lazily."""

    def values(self) -> object:
        """The values held in memory, lazily."""

    def clear(self) -> None:
        """Empty memory, then the disk layer."""

    def checkDisk(self, who: object | None) -> object:
        """
        Read `who` from disk; a true value is copied into memory and returned, else None.
        """

    def lock(self, key: object | None) -> Coroutine:
        """
        Hold `key`, or wait for its holder to release it (and then not hold it).
        """

    def locked(self, key: object | None) -> Coroutine:
        """Wait while `key` is held."""

    def unlock(self, key: object | None) -> None:
        """Release `key`, waking every task waiting on it."""

    @classmethod
    def __init_subclass__(cls, /, **kwargs) -> None:
        """Subclasses that keep Tessilor's __getitem__ keep its fast subscript."""
