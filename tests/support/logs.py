"""`logs`: every loguru record written while a test runs, at any level, in order."""

from __future__ import annotations

from typing import Any, NamedTuple

import pytest
from loguru import logger


class Logged(NamedTuple):
    level: str  # the level's name: "INFO", "FRAME", ...
    message: str
    exception: Any  # loguru's (type, value, traceback) triple, or None
    name: str  # the module that logged
    function: str
    line: int
    file: Any  # loguru's file record: `.name`, `.path`
    levelno: int


class LogCapture(list):
    """The records, with the views most tests compare."""

    def messages(self, level: str | None = None, name: str | None = None) -> list[str]:
        """The messages at `level` (any when None), of module `name` and its submodules when given."""
        return [
            r.message
            for r in self
            if (level is None or r.level == level)
            and (name is None or r.name == name or r.name.startswith(name + "."))
        ]

    def levels(self) -> list[str]:
        return [r.level for r in self]

    def brief(self) -> list[tuple[str, str, Any]]:
        """(level, message, exception) of each record."""
        return [(r.level, r.message, r.exception) for r in self]


@pytest.fixture
def logs():
    captured = LogCapture()

    def keep(message):
        r = message.record
        captured.append(
            Logged(
                r["level"].name,
                r["message"],
                r["exception"],
                r["name"],
                r["function"],
                r["line"],
                r["file"],
                r["level"].no,
            )
        )

    sink = logger.add(keep, level=0, format="{message}")
    yield captured
    logger.remove(sink)
