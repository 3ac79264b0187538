"""Writes the typed face of every extension module of the package tree: `<module>.pyi` next to
its binary, made by nanobind's stub generator from the imported module. The build runs it after
the modules are linked; a stub is written only when its text changes, and the others are touched
so that the build sees them up to date.

    python cmake/stubs.py PKG_DIR            write the stubs
    python cmake/stubs.py PKG_DIR --check    write nothing; list stubs that are missing or stale
    python cmake/stubs.py PKG_DIR --lenient  skip (with a warning) modules that cannot be imported,
                                             as in a wheel build without the run-time dependencies
"""

from __future__ import annotations

import argparse
import importlib
import importlib.machinery
import os
import sys
from pathlib import Path

PACKAGES = ("velkor", "halvix", "mortiva")


def extension_modules(pkg_dir: Path) -> dict[str, Path]:
    """Dotted module name -> its stub's path, for every extension module of the packages."""
    found = {}
    for package in PACKAGES:
        for binary in sorted((pkg_dir / package).rglob("*.so")):
            relative = binary.relative_to(pkg_dir)
            if "_lib" in relative.parts:  # shared libraries, not modules
                continue
            suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if binary.name.endswith(s)), None)
            if suffix is None:
                continue
            leaf = binary.name[: -len(suffix)]
            found[".".join((*relative.parts[:-1], leaf))] = binary.with_name(leaf + ".pyi")
    return found


def stub_text(name: str, path: Path) -> str:
    from nanobind.stubgen import StubGen

    module = importlib.import_module(name)
    generator = StubGen(module=module, quiet=True, include_docstrings=True, output_file=path)
    generator.put(module)
    return generator.get()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pkg_dir", type=Path)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--lenient", action="store_true")
    opt = parser.parse_args()
    pkg_dir = opt.pkg_dir.resolve()
    sys.path.insert(0, str(pkg_dir))
    # Importing a module may write files where it is imported (halvix.brelline starts a log
    # file in the working directory): import them away from the source tree.
    import tempfile

    os.chdir(tempfile.mkdtemp(prefix="velkor-stubs-"))
    os.environ["NB_STUBGEN"] = "1"  # as nanobind's own command sets it for the imported modules

    stale = []
    for name, path in extension_modules(pkg_dir).items():
        try:
            text = stub_text(name, path)
        except Exception as error:
            if not opt.lenient:
                raise
            print(f"stubs: {name} skipped: {type(error).__name__}: {error}", file=sys.stderr)
            continue
        current = path.read_text(encoding="utf-8") if path.exists() else None
        if opt.check:
            if current != text:
                stale.append(f"{name} ({'missing' if current is None else 'stale'}: {path})")
        elif current != text:
            path.write_text(text, encoding="utf-8")
        else:
            path.touch()
    if stale:
        print("stubs out of date (the build writes them: scripts/setup):\n  " + "\n  ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
