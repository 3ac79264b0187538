"""Writes the typed face of every extension module of the package tree: `<module>.pyi` next to
its binary, made by nanobind's stub generator from the imported module. The build runs it after
the modules are linked; a stub is written only when its text changes, and the others are touched
so that the build sees them up to date.

    python cmake/stubs.py PKG_DIR            write the stubs
    python cmake/stubs.py PKG_DIR --check    write nothing; list stubs that are missing or stale
    python cmake/stubs.py PKG_DIR --lenient  skip (with a warning) modules that cannot be imported,
                                             as in a wheel build without the run-time dependencies
    python cmake/stubs.py PKG_DIR --reference stubs
                                             copy the package tree's stubs over the reviewed
                                             references in stubs/ (after an API change)

The references (stubs/<package path>.pyi) are committed: tests/repo/test_habits.py compares the
built stubs with them, so that a change of a module's typed face shows in review.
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


# Names that annotations give as text, and where they live.
FORWARD_NAMES = {"VUZADevovidEdi": ("velkor.cli", "VUZADevovidEdi")}

# What @dataclass writes into a class: the stub says @dataclass and its fields instead.
DATACLASS_MADE = frozenset(
    {"__dataclass_params__", "__dataclass_fields__", "__hash__", "__init__", "__repr__", "__eq__",
     "__match_args__", "__replace__", "__annotations__", "__annotate__"}
)


def generator_class():
    import dataclasses
    import typing

    from nanobind.stubgen import StubGen

    class Generator(StubGen):
        """nanobind's stub generator, with dataclasses written as dataclasses: the decorator,
        each field with its annotation (text annotations resolved), and none of the methods
        the decorator makes."""

        def annotation_str(self, annotation) -> str:
            if isinstance(annotation, typing.ForwardRef):
                annotation = annotation.__forward_arg__
            if isinstance(annotation, str):
                if annotation in FORWARD_NAMES:
                    return self.bind(*FORWARD_NAMES[annotation])
                return repr(annotation)
            return self.type_str(annotation)

        def put_field(self, field) -> None:
            line = f"{field.name}: {self.annotation_str(field.type)}"
            has_default = field.default is not dataclasses.MISSING or field.default_factory is not dataclasses.MISSING
            if not field.init:
                line += f" = {self.bind('dataclasses')}.field(init=False)"
            elif has_default:
                line += " = ..."
            self.write_ln(line)

        def put(self, value, name=None, parent=None):
            # A coroutine function made in C++ is typed as the method it wraps (a call that
            # returns a coroutine), never as the runtime's wrapper class, which no module names.
            wrapped = getattr(value, "__wrapped_cpp__", None)
            if wrapped is not None and getattr(value, "_is_coroutine_marker", None) is not None:
                return super().put(wrapped, name, parent)
            return super().put(value, name, parent)

        def put_type(self, tp, name):
            own = name is None or (name == tp.__name__ and tp.__module__ == self.module.__name__)
            if not (own and dataclasses.is_dataclass(tp)):
                return super().put_type(tp, name)
            self.bind("dataclasses")
            self.write_ln("@dataclasses.dataclass")
            bases = [self.type_str(base) for base in getattr(tp, "__orig_bases__", tp.__bases__)]
            self.write_ln(f"class {tp.__name__}({', '.join(bases)}):" if bases != ["object"] else f"class {tp.__name__}:")
            self.depth += 1
            if tp.__doc__ and self.include_docstrings:
                self.put_docstr(tp.__doc__)
                self.write("\n")
            own_fields = tp.__dict__.get("__annotations__", {})
            fields = [f for f in dataclasses.fields(tp) if f.name in own_fields]
            for field in fields:
                self.put_field(field)
            if fields:
                self.write("\n")
            names = {f.name for f in fields}
            for key, value in dict(tp.__dict__).items():
                if key not in DATACLASS_MADE and key not in names:
                    self.put(value, key, tp)
            self.depth -= 1
            self.write("\n")

    return Generator


def stub_text(name: str, path: Path) -> str:
    module = importlib.import_module(name)
    generator = generator_class()(module=module, quiet=True, include_docstrings=True, output_file=path)
    generator.put(module)
    return generator.get()


def write_references(pkg_dir: Path, reference: Path) -> int:
    """Makes `reference` hold exactly the package tree's stubs."""
    built = {stub.with_suffix("").relative_to(pkg_dir) for stub in extension_modules(pkg_dir).values()}
    for old in reference.rglob("*.pyi"):
        if old.relative_to(reference).with_suffix("") not in built:
            old.unlink()
    for relative in sorted(built):
        target = (reference / relative).with_suffix(".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text((pkg_dir / relative).with_suffix(".pyi").read_text(encoding="utf-8"), encoding="utf-8")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pkg_dir", type=Path)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--lenient", action="store_true")
    parser.add_argument("--reference", type=Path)
    opt = parser.parse_args()
    pkg_dir = opt.pkg_dir.resolve()
    if opt.reference:
        return write_references(pkg_dir, opt.reference.resolve())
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
