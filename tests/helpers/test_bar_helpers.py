"""velkor.helpers: bar lengths as the broker words them, and the level record."""

import pytest

from velkor.helpers import FUTS_EXCHANGE, Future, LevelLevels, convert_time


@pytest.mark.parametrize(
    "seconds, text",
    [
        (1, "1 secs"),
        (30, "30 secs"),
        (60, "1 min"),
        (120, "2 mins"),
        (300, "5 mins"),
        (3600, "1 hour"),
        (7200, "2 hours"),
        (86400, "1 day"),
        (604800, "1 week"),
        (2592000, "1 month"),
        (90, "90 secs"),
    ],
)
def test_convert_time(seconds, text):
    assert convert_time(seconds) == text


def test_names_offered():
    level = LevelLevels("open today", 86400, "1 day", 101.5)
    assert (level.levelType, level.lookback, level.lookbackName, level.level) == (
        "open today",
        86400,
        "1 day",
        101.5,
    )
    assert Future.__name__ == "Future" and FUTS_EXCHANGE["ES"].symbol == "ES"
