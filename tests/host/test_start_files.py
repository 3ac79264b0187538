"""Files the terminal and its gateway read at start, damaged: each is read as a regular file
within its size bound. A damaged cache (the session calendar's year) is set aside, said by name
and made again; a damaged user file (the aliases) is refused by name and kept as it is, the
built-in aliases go on and a definition does not overwrite it. The terminal starts every time."""

import os
import re
import stat
import sys
from pathlib import Path

import pytest

from support import bounds

CLOCK = "2026-12-18T10:00"
DAMAGES = {
    "nested JSON": lambda path: path.write_text("[" * 100_000),
    "a FIFO": lambda path: os.mkfifo(path),
    "a link to /dev/zero": lambda path: path.symlink_to("/dev/zero"),
    "300 MB": lambda path: os.truncate(path.open("wb").name, 300 << 20),
    "no JSON": lambda path: path.write_bytes(b"{\xff oops"),
    "JSON of another shape": lambda path: path.write_text("[1, 2]"),
}
# (the damaged file, the damage, what the log says of it)
# (JSON of another shape in the alias file is no failure to load: it holds no aliases, and a
# definition is refused; the alias tests hold it.)
CASES = [("sessions", damage, "Session calendar cache") for damage in DAMAGES] + [
    ("aliases", damage, "Failed to load aliases.json: ")
    for damage in DAMAGES
    if damage != "JSON of another shape"
]
CAUSES = {
    "nested JSON": ("nested deeper than", "recursion"),
    "a FIFO": ("not a regular file",),
    "a link to /dev/zero": ("not a regular file",),
    "300 MB": ("larger than",),
    "no JSON": ("not JSON", "codec can't decode", "Expecting"),
    "JSON of another shape": ("holds no year's sessions",),
}


def facts(path: Path) -> tuple:
    """What the user's file is: its kind, size and bytes (a FIFO and a device are not read)."""
    kind = os.lstat(path).st_mode
    if stat.S_ISREG(kind) and os.lstat(path).st_size < 1 << 20:
        return kind, path.read_bytes()
    return kind, os.lstat(path).st_size, os.readlink(path) if path.is_symlink() else None


@pytest.mark.parametrize(
    "which, damage, said", CASES, ids=[f"{which}: {damage}" for which, damage, _ in CASES]
)
def test_a_damaged_start_file_never_stops_the_terminal(tmp_path, monkeypatch, which, damage, said):
    home, cache = tmp_path / "home", tmp_path / "cache"
    (home / ".velkor").mkdir(parents=True)
    monkeypatch.setenv("VELKOR_CACHE_DIR", str(cache))
    from velkor import sessions

    path = sessions._cachePath(2026) if which == "sessions" else home / ".velkor" / "aliases.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    DAMAGES[damage](path)
    before = facts(path)
    env = dict(os.environ, HOME=str(home), VELKOR_CACHE_DIR=str(cache), NO_COLOR="1")
    env.setdefault("VELKOR_DATA_DIR", str(tmp_path / "data"))
    done = bounds.run(
        [sys.executable, "-m", "velkor.cli", "--clock", CLOCK, "--raw"],
        input="alias\nalias later quote AAPL\nquit\n",
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
    )
    # piped, a refused line makes the status 1: only the refused definition may
    assert done.returncode == (1 if which == "aliases" else 0), done.stderr[-3000:]
    assert "buy-spx" in done.stdout  # the built-in aliases go on
    told = [line for line in done.stderr.splitlines() if said in line]
    assert told and any(cause in told[0] for cause in CAUSES[damage]), done.stderr[-3000:]
    if which == "sessions":  # set aside, named, and made again
        assert str(path) in told[0]
        assert facts(path.with_name(path.name + ".damaged")) == before
        assert sessions._readKept(path, 2026)  # the year's sessions, kept again
        assert "'action': 'set'" in done.stdout
    else:  # refused by name, kept as it is: a definition does not overwrite it
        assert facts(path) == before
        # (the raw form splits a long text into adjacent quoted pieces where the path makes it long)
        said_whole = re.sub(r"[\"']\n\s*[\"']", "", done.stdout)
        assert "'action': 'error'" in said_whole and "Fix or remove it" in said_whole


def test_the_alias_file_bound_holds_at_every_reading(tmp_path, monkeypatch):
    """A file that grows past the bound after the start is refused at the next reading."""
    from velkor.cmds.utilities import alias

    path = tmp_path / "aliases.json"
    monkeypatch.setattr(alias, "ALIASES_FILE", path)
    monkeypatch.setattr(alias, "MAX_FILE_BYTES", 64)
    path.write_text('{"short": "quote AAPL"}')
    assert alias.is_alias("short")
    path.write_text('{"short": "quote AAPL", "long": "' + "x" * 100 + '"}')
    assert not alias.is_alias("short")
