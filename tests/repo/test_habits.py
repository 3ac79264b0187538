"""What the build and the repository keep true of every module: C++ formatted as .clang-format
asks, Python linted and formatted as ruff's settings in pyproject.toml ask, and a current typed
face (stub) for each extension module of the two packages."""

import ast
import sys
from pathlib import Path

import pytest
from support import bounds

ROOT = Path(__file__).resolve().parents[2]
# The sanitizer run imports its own tree; the stubs live here.
PKG = ROOT / "build" / "release" / "pkg"


def run(*command):
    return bounds.run(command, cwd=ROOT, capture_output=True, text=True)


def test_sources_are_formatted_and_linted():
    done = run(str(ROOT / "scripts" / "format"), "--check")
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_extension_module_has_a_current_stub():
    done = run(sys.executable, str(ROOT / "cmake" / "stubs.py"), str(PKG), "--check")
    assert done.returncode == 0, done.stdout + done.stderr


def package_binaries():
    return sorted(
        p
        for package in ("velkor", "halvix", "mortiva")
        for p in (PKG / package).rglob("*.so")
        if "_lib" not in p.parts
    )


def module_name(binary):
    return ".".join((*binary.relative_to(PKG).parts[:-1], binary.name.split(".")[0]))


@pytest.mark.parametrize("binary", package_binaries(), ids=module_name)
def test_stubs_parse_as_python(binary):
    stub = binary.with_name(binary.name.split(".")[0] + ".pyi")
    ast.parse(stub.read_text(encoding="utf-8"), str(stub))


@pytest.mark.parametrize("package", ["velkor", "halvix", "mortiva"])
def test_packages_are_marked_typed(package):
    assert (ROOT / "src" / package / "py.typed").is_file()
    assert (PKG / package / "py.typed").is_file()
