"""Velkor: the command library of a trading and market-research terminal."""

import os
import signal
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
from types import ModuleType

# What Ctrl-C says when it ends the terminal before its prompt takes it.
START_INTERRUPTED = "Stopped by Ctrl-C while starting."


def startInterrupted(signum=None, frame=None) -> None:
    """Ends a terminal that is still importing: one line and status 130, where the import that
    the KeyboardInterrupt cut would print its traceback. Nothing is started yet that needs an
    orderly end."""
    os.write(2, f"{START_INTERRUPTED}\n".encode())
    os._exit(130)


def _startedAsTheTerminal() -> bool:
    """Whether the program is the terminal (`python -m velkor.cli`)."""
    argv = sys.orig_argv
    return "-m" in argv and argv[argv.index("-m") + 1 :][:1] == ["velkor.cli"]


# The terminal's imports take a second: from the first of its own code on, Ctrl-C ends it in one
# line (`startInterrupted`) until its event loop takes Ctrl-C over (`velkor.cli.__main__`).
if _startedAsTheTerminal() and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, startInterrupted)


def keepSettingNames(name: str, homes: dict[str, ModuleType]) -> None:
    """Keeps the settings of module `name` that moved to other modules under their old names:
    `homes` maps each NAME to the module it lives in now, and `name.NAME` reads and sets it there,
    so a program or a table that sets it where it was documented still reaches the code that
    reads it at use. (The simulator, which imports nothing of the terminal's, keeps its own.)"""
    module = sys.modules[name]

    def forwarded(home, setting: str) -> property:
        return property(
            lambda _: getattr(home, setting), lambda _, value: setattr(home, setting, value)
        )

    kept = type("Settings", (type(module),), {s: forwarded(h, s) for s, h in homes.items()})
    kept.__doc__ = f"{name}, each of its moved settings a property over its new home's attribute."
    module.__class__ = kept


# The packages of the development tree's package folder (build/VARIANT/pkg).
_OURS = ("velkor", "halvix", "mortiva")


def builtBehind(error: ImportError) -> str | None:
    """What to tell a user whose import failed because the development tree's native modules
    were built from older sources, or None when `error` is anything else. In that tree the
    Python modules are the checkout's own files, so they move with every pull while the native
    modules wait for the next build: a name or module the sources ask for is then missing."""
    package = Path(__file__).absolute().parents[1]  # build/VARIANT/pkg, as the tree lays it out
    if package.name != "pkg" or not (package.parent / "build.ninja").is_file():
        return None  # an installed package: sources and native modules come together
    if isinstance(error, ModuleNotFoundError):
        behind = (error.name or "").partition(".")[0] in _OURS  # one the last build did not make
    else:  # a name a native module of the tree lacks (a Python one would be a fault of its own)
        origin = Path(error.path).absolute() if error.path else None
        behind = origin is not None and origin.is_relative_to(package)
        behind = behind and origin.name.endswith(tuple(EXTENSION_SUFFIXES))
    if not behind:
        return None
    variant = package.parent.name
    return (
        f"velkor's native modules in build/{variant} are older than its sources ({error}): "
        f"run scripts/setup {variant} (scripts/terminal runs it before it starts)"
    )
