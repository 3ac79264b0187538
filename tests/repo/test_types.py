"""The type checker over the Python layer (pyproject.toml's [tool.mypy]: the terminal, the
simulated market, broker and gateway, and the order gate's typed face), held to a baseline that
only shrinks: an error of a kind a file did not have, or more of it, fails here with its lines;
a file that has fewer than its baseline says so, so that the baseline is lowered with the fix.

The baseline declares what the first run found (types_baseline.txt: a count, the file and the
error's code a line). Most of it is the simulated broker's areas, mixins over one state that
SimBroker composes, each reading what another declares."""

import collections
import re
import sys
from pathlib import Path

import pytest
from support import bounds

ROOT = Path(__file__).resolve().parents[2]
BASELINE = Path(__file__).with_name("types_baseline.txt")
PKG = "build/release/pkg/"
ERROR = re.compile(r"^(?P<path>[^:]+):(?P<line>\d+): error: (?P<text>.*?)\s+\[(?P<code>[a-z-]+)\]$")

pytest.importorskip("mypy")


def source_path(path: str) -> str:
    """The file as the repository holds it (the built tree links the sources)."""
    return "src/" + path[len(PKG) :] if path.startswith(PKG) else path


def checked() -> tuple[collections.Counter, dict]:
    done = bounds.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--no-pretty"],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert done.returncode in (0, 1), done.stdout + done.stderr  # 2: mypy itself failed
    counts, lines = collections.Counter(), collections.defaultdict(list)
    for line in done.stdout.splitlines():
        found = ERROR.match(line)
        if found:
            key = (source_path(found["path"]), found["code"])
            counts[key] += 1
            lines[key].append(f"{key[0]}:{found['line']}: {found['text']} [{key[1]}]")
    return counts, lines


def baseline() -> collections.Counter:
    declared = collections.Counter()
    for line in BASELINE.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            count, path, code = line.split()
            declared[(path, code)] = int(count)
    return declared


def test_the_python_layer_has_no_type_error_beyond_its_baseline():
    counts, lines = checked()
    declared = baseline()
    grown = [
        f"{path} [{code}]: {counts[key]} where the baseline has {declared[key]}:\n    "
        + "\n    ".join(lines[key])
        for key in sorted(counts)
        if counts[key] > declared[key]
        for path, code in [key]
    ]
    assert not grown, "new type errors (fix them):\n" + "\n".join(grown)
    fixed = [
        f"{declared[key]} -> {counts[key]} {key[0]} {key[1]}"
        for key in sorted(declared)
        if counts[key] < declared[key]
    ]
    assert not fixed, (
        "fewer type errors than the baseline: lower tests/repo/types_baseline.txt:\n"
        + "\n".join(fixed)
    )
