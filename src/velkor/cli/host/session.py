"""The host's session: predicates it watches, settings, the toolbar style, the key-value cache in
the data directory and the calculator."""

from __future__ import annotations

import contextlib
import re
import secrets
import sqlite3
import threading
from datetime import date, timedelta
from pathlib import Path
from typing import TYPE_CHECKING

from loguru import logger

if TYPE_CHECKING:
    from .surface import HostSurface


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


# The store's mode for a packed record, beside diskcache's own (raw, binary, text, pickle: 1-4),
# and the folder of the store that holds the larger ones.
PACKED_MODE = 5
PACKED_FOLDER = "records"


def recordDisk():
    """diskcache's own disk, but for a record that holds broker contracts (a client's quote
    snapshot, rewritten whole after each `add` and `rm`): that is stored packed by
    `velkor.helpers.packRecord`, where the pickler reduced each of thousands of contracts through
    Python calls (0.1 s and more a line at 10,000 quotes). Records saved before, and every other
    value, are stored and read as diskcache always did."""
    import diskcache
    from velkor.helpers import RecordPacker, packRecord, unpackRecord

    class RecordDisk(diskcache.Disk):
        def __init__(self, directory, **settings):
            super().__init__(directory, **settings)
            # A packer for each key written: the snapshot's contracts that did not change since
            # its last write (all but the one `rm` took off) are copied, not packed again.
            self._packers: dict = {}

        def _pack(self, value, key):
            try:
                packer = self._packers.get(key)
            except TypeError:  # a key that is no dict key: packed on its own
                return packRecord(value)
            if packer is None:
                packer = self._packers[key] = RecordPacker()
            return packer.pack(value)

        def store(self, value, read, key=diskcache.core.UNKNOWN):
            packed = None if read else self._pack(value, key)
            if packed is None:
                return super().store(value, read, key)
            if len(packed) < self.min_file_size:
                return 0, PACKED_MODE, None, sqlite3.Binary(packed)
            # In one folder of their own: the disk's own place for a value is two new folders
            # of a random name, made for it and removed with it, on every write of the record.
            filename = str(Path(PACKED_FOLDER) / f"{secrets.token_hex(16)}.val")
            self._write(str(Path(self._directory) / filename), iter((packed,)), "xb")
            return len(packed), PACKED_MODE, filename, None

        def remove(self, file_path):
            if Path(file_path).parent != Path(PACKED_FOLDER):
                return super().remove(file_path)
            with contextlib.suppress(OSError):  # another process removed it first
                (Path(self._directory) / file_path).unlink()

        def fetch(self, mode, filename, value, read):
            if mode != PACKED_MODE:
                return super().fetch(mode, filename, value, read)
            if value is None:
                with open(Path(self._directory) / filename, "rb") as stored:
                    value = stored.read()
            return unpackRecord(bytes(value))

    return RecordDisk


# Held while a host opens its cache: two threads asking at once open it once.
_OPENING = threading.Lock()


def openCache(folder: Path):
    """The diskcache in `folder`, or an `UnusableCache` saying why it cannot be opened."""
    import diskcache

    cache = diskcache.Cache.__new__(diskcache.Cache)
    try:
        folder.parent.mkdir(parents=True, exist_ok=True)
        cache.__init__(str(folder), disk=recordDisk())
        return cache
    except (sqlite3.Error, OSError) as error:
        # The database it got as far as opening is closed now, not whenever the collector frees
        # it (at the start, never: what the start made is frozen out of its passes), and the
        # database's side files go with it: the folder stays as it was.
        with contextlib.suppress(sqlite3.Error, AttributeError):
            cache.close()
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

    async def predicateSetup(self: HostSurface, predicate) -> None:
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
        when its file cannot be opened. Opened once, whichever thread asks first (the start opens
        it beside the command set's load, which asks for it too)."""
        if self._cache is None:
            with _OPENING:
                if self._cache is None:
                    self._cache = openCache(self.dataDir / "cache")
        return self._cache

    def updateGlobalStateVariable(self: HostSurface, key: str, value) -> None:
        """Session settings: an empty key lists them, no value shows one, an empty value removes it,
        any other value is stored (numbers and true/false converted, `settingValue`). A value the
        setting cannot hold is refused with a ValueError that names the setting and the reason, and
        the setting keeps its old value."""
        if not key:
            for name, current in sorted(self.localvars.items()):
                logger.info("{} = {!r}", name, current)
            return
        if value is None:
            logger.info("{} = {!r}", key, self.localvars.get(key))
        elif value == "":
            self.localvars.pop(key, None)
        else:
            self.localvars[key] = settingValue(key, value, self.clockNow().date())

    def updateToolbarStyle(self, style) -> None:
        """Sets the toolbar's look (`toolbarRule`): a style it cannot take is refused with a
        ValueError naming it, and the toolbar keeps its look."""
        toolbarRule(style)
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


# The toolbar's named looks, the ones `vinquol`'s help offers (`vinquol dark`, `vinquol light`).
# "noreverse": the prompt's own toolbar style is reversed, which would swap these colours.
TOOLBAR_STYLES = {
    "dark": "noreverse bg:#262626 #e4e4e4",
    "light": "noreverse bg:#e4e4e4 #262626",
}


# A colour written as hexadecimal digits: "#rgb" or "#rrggbb" (the prompt reads any three or six
# characters after "#" as such, and would draw "#zzzzzz" as nothing at all).
_HEX_COLOUR = re.compile(r"#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})")


def _coloursReadable(style: str) -> bool:
    """Whether every "#..." colour of a style text is one the toolbar can draw."""
    for word in style.split():
        colour = word.split(":", 1)[1] if word.startswith(("bg:", "fg:")) else word
        if colour.startswith("#") and not (
            _HEX_COLOUR.fullmatch(colour) or colour[1:].startswith("ansi")
        ):
            return False
    return True


def toolbarRule(style) -> str | None:
    """The prompt's style text for the toolbar look `style`: a named look (TOOLBAR_STYLES, in
    any case), a style text of the prompt ("bg:#202020 #e0e0e0") as it is, or None for the
    prompt's own look. Anything else is refused with a ValueError that names it: a text that is
    no style (an empty one among them), and a colour the toolbar cannot draw."""
    if style is None:
        return None
    if isinstance(style, str) and style.strip():
        named = TOOLBAR_STYLES.get(style.strip().lower())
        if named is not None:
            return named
        from prompt_toolkit.styles import Style

        try:
            Style.from_dict({"bottom-toolbar": style})
            if _coloursReadable(style):
                return style
        except (ValueError, TypeError, AssertionError):
            pass
    names = ", ".join(TOOLBAR_STYLES)
    raise ValueError(
        f"no toolbar style {style!r}: use {names} or a style such as 'bg:#202020 #e0e0e0'"
    )


# The settings commands read as whole numbers (`straddle`: "dte" moves its start date, today or
# tomorrow, by that many days, either way; "roundto" is the increment a future's price rounds to),
# with what each can hold, said in the refusal of any other value. A check answers why a whole
# number does not fit, given today's date on the host's clock (None: it fits).
WHOLE_SETTINGS = {
    "dte": (
        "a whole number of days, such as 0, 1 or -1",
        lambda days, today: _offCalendar(today, days),
    ),
    "roundto": (
        "a whole price increment above 0, such as 5",
        lambda number, today: None if number > 0 else "",
    ),
}


def _offCalendar(today: date, days: int) -> str | None:
    """Why no start date lies `days` from today (or from tomorrow), with a day to spare at either
    end of the calendar for the zone's offset; None when one does."""
    try:
        start = today + timedelta(days=days)
        if date.min + timedelta(days=1) <= start <= date.max - timedelta(days=2):
            return None
    except OverflowError:
        pass
    return "no date of the calendar (years 1 to 9999) lies that many days from today"


def settingValue(key: str, text, today: date):
    """The value a setting stores for `text`, read as a trader types it: true or false (any case),
    a number by the host's one number reader (`typedNumber`: "1e400", "nan" or digits of another
    script are no numbers), else the text itself. A setting of WHOLE_SETTINGS takes only a whole
    number it can hold on `today` (the host's date); anything else is refused (ValueError naming
    the setting and why)."""
    if not isinstance(text, str):
        return text
    from velkor.helpers import typedNumber

    def number(whole: bool):
        try:
            return typedNumber(text, whole=whole)
        except ValueError:
            return None

    rule = WHOLE_SETTINGS.get(key)
    if rule is not None:
        holds, unfit = rule
        read = number(True)
        why = "" if read is None else unfit(read, today)
        if why is not None:
            raise ValueError(f"{key} takes {holds}, not {text!r}" + (f": {why}" if why else ""))
        return read
    lowered = text.lower()
    if lowered in ("true", "false"):
        return lowered == "true"
    for whole in (True, False):
        read = number(whole)
        if read is not None:
            return read
    return text
