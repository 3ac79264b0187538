"""The settings tables of docs/settings.md (and the order gate's own page) name real module
settings with their real defaults, and the environment settings docs/settings.md lists are the
ones the code reads: a default changed in the code, or a setting renamed or removed, fails here
until the table says so too.

The modules are read in a process of their own: some take over the process as they load
(halvix.brelline's import replaces every log sink with its own, which writes a file in the working
directory), which would leave the tests that run after these in the same worker without theirs."""

import json
import math
import re
import sys
from pathlib import Path

import pytest

from support import bounds

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "settings.md"
# Pages that table some of the settings again, beside their subject.
TOPIC_PAGES = (ROOT / "docs" / "order-gate.md",)

UNITS = {"": 1, "s": 1, "ms": 1e-3, "KiB": 1 << 10, "MiB": 1 << 20}
DEFAULT = re.compile(r"([\d,.]+)\s*(s|ms|KiB|MiB)?")
ROW = re.compile(r"^\| `([\w.]+)` \| `([\w.]+)` \| ([^|]+?) \| [^|]+\|$")


def section(heading, doc=DOC):
    return doc.read_text(encoding="utf-8").split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]


def table_rows():
    """(module, setting, default text) of each row of the settings tables."""
    pages = [section("The tables")] + [page.read_text(encoding="utf-8") for page in TOPIC_PAGES]
    return [
        match.groups() for page in pages for line in page.splitlines() if (match := ROW.match(line))
    ]


def expected_value(text):
    if text == "None":
        return None
    match = DEFAULT.fullmatch(text)
    assert match, f"a default the table cannot state: {text!r}"
    number, unit = match.groups()
    return float(number.replace(",", "")) * UNITS[unit or ""]


def test_the_tables_are_found():
    rows = table_rows()
    assert len(rows) > 50
    assert {module for module, _, _ in rows} >= {"velkor.ordergate", "halvix.tellvane"}


def test_no_page_tables_a_setting_this_test_does_not_read():
    """A row added to another page (the map held the table once) would go unchecked."""
    unread = [
        page.name
        for page in [ROOT / "README.md", *(ROOT / "docs").glob("*.md")]
        if page not in (DOC, *TOPIC_PAGES)
        and any(ROW.match(line) for line in page.read_text(encoding="utf-8").splitlines())
    ]
    assert not unread


# Each row's setting as its module holds it once loaded: [type, value], or null when it has none.
READ_SETTINGS = """
import importlib, json, sys
read = {}
for module, setting in json.loads(sys.argv[1]):
    value = importlib.import_module(module)
    for name in setting.split("."):
        value = getattr(value, name, read)
    number = isinstance(value, int | float) and not isinstance(value, bool)
    read[f"{module} {setting}"] = None if value is read else [
        type(value).__name__, value if number or value is None else repr(value)
    ]
print(json.dumps(read))
"""


@pytest.fixture(scope="module")
def settings(tmp_path_factory):
    rows = [[module, setting] for module, setting, _ in table_rows()]
    done = bounds.run(
        [sys.executable, "-c", READ_SETTINGS, json.dumps(rows)],
        capture_output=True,
        text=True,
        cwd=tmp_path_factory.mktemp("settings"),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize(("module", "setting", "default"), table_rows(), ids=lambda v: str(v))
def test_each_setting_has_its_documented_default(settings, module, setting, default):
    held = settings[f"{module} {setting}"]
    assert held is not None, f"{module} has no setting {setting}"
    kind, value = held
    expected = expected_value(default)
    if expected is None:
        assert value is None
    else:
        assert kind in ("int", "float"), (module, setting, kind)
        assert math.isclose(value, expected), (
            f"{module}.{setting} is {value!r}, the table says {default}"
        )


def test_the_environment_settings_are_the_ones_the_code_reads():
    listed = set(re.findall(r"`(VELKOR_[A-Z_]+)`", section("Environment settings")))
    read = {
        name
        for path in (ROOT / "src").rglob("*")
        if path.suffix in (".cpp", ".hpp", ".py")
        for name in re.findall(r"\bVELKOR_[A-Z_]+", path.read_text(encoding="utf-8"))
    }
    assert listed == read, {
        "listed, read by no source": listed - read,
        "read, not listed": read - listed,
    }
