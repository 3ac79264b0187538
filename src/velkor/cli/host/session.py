"""The host's session: predicates it watches, settings, the toolbar style, the key-value cache in
the data directory and the calculator."""

from __future__ import annotations

import sqlite3
from pathlib import Path

from loguru import logger


class CommandSetMissing(RuntimeError):
    """The command set (`velkor.cmds.dispatch` and its commands) is not built yet."""


class CacheUnusable(OSError):
    """The key-value cache in the data directory cannot be opened."""


class UnusableCache:
    """Stands where the key-value cache goes when its file cannot be opened: every use fails with
    the file's name and what to do, and the commands that never touch the cache run as usual.
    Nothing is moved or deleted: the file may be the user's only copy of their groups."""

    def __init__(self, problem: str):
        self.problem = problem

    def _refuse(self, *args, **kwargs):
        raise CacheUnusable(self.problem)

    __getitem__ = __setitem__ = __delitem__ = __contains__ = __iter__ = __len__ = _refuse

    def __getattr__(self, name: str):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._refuse

    def close(self) -> None:
        pass


def openCache(folder: Path):
    """The diskcache in `folder`, or an `UnusableCache` saying why it cannot be opened."""
    import diskcache

    try:
        folder.parent.mkdir(parents=True, exist_ok=True)
        return diskcache.Cache(str(folder))
    except (sqlite3.Error, OSError) as error:
        where = folder / "cache.db" if folder.is_dir() else folder
        reason = getattr(error, "strerror", None) or str(error)
        problem = (
            f"The cache {where} cannot be opened ({reason}). Commands that keep quote groups, "
            "colours or strike lists fail until it is fixed; nothing was moved or deleted. "
            "Move it aside (or set --data-dir / VELKOR_DATA_DIR to another directory) and "
            "start the terminal again."
        )
        logger.warning(problem)
        return UnusableCache(problem)


class Session:
    """Session settings and stores."""

    async def predicateSetup(self, predicate) -> None:
        """Starts the live quote that a stored predicate watches."""
        symbol = (
            predicate.get("symbol")
            if isinstance(predicate, dict)
            else getattr(predicate, "symbol", None)
        )
        if symbol and symbol not in self.quoteState:
            await self.addQuotes([symbol])

    @property
    def cache(self):
        """The persistent key-value store (diskcache) in the data directory; an `UnusableCache`
        when its file cannot be opened."""
        if self._cache is None:
            self._cache = openCache(self.dataDir / "cache")
        return self._cache

    def updateGlobalStateVariable(self, key: str, value) -> None:
        """Session settings: an empty key lists them, no value shows one, an empty value removes it,
        any other value is stored (numbers and true/false converted)."""
        if not key:
            for name, current in sorted(self.localvars.items()):
                logger.info("{} = {!r}", name, current)
            return
        if value is None:
            logger.info("{} = {!r}", key, self.localvars.get(key))
        elif value == "":
            self.localvars.pop(key, None)
        else:
            self.localvars[key] = _settingValue(value)

    def updateToolbarStyle(self, style) -> None:
        self.toolbarStyle = style

    @property
    def calc(self):
        """The expression calculator over this host."""
        if self._calc is None:
            try:
                from velkor.calc import Calculator
            except ImportError as error:
                raise CommandSetMissing(
                    f"The calculator is not available in this build ({error})"
                ) from error
            self._calc = Calculator(self)
        return self._calc


def _settingValue(text):
    if isinstance(text, str):
        lowered = text.lower()
        if lowered in ("true", "false"):
            return lowered == "true"
        for kind in (int, float):
            try:
                return kind(text)
            except ValueError:
                pass
    return text
