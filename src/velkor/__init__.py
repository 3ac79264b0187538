"""Velkor: the command library of a trading and market-research terminal."""

from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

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
