"""The host's session: predicates it watches, settings, the toolbar style, the key-value cache in
the data directory and the calculator."""

from __future__ import annotations

from loguru import logger


class CommandSetMissing(RuntimeError):
    """The command set (`velkor.cmds.dispatch` and its commands) is not built yet."""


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
        """The persistent key-value store (diskcache) in the data directory."""
        if self._cache is None:
            import diskcache

            self.dataDir.mkdir(parents=True, exist_ok=True)
            self._cache = diskcache.Cache(str(self.dataDir / "cache"))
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
