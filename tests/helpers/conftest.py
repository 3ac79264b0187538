import pytest
from loguru import logger


@pytest.fixture
def log_records():
    """Every loguru record written during the test: level, name, function, line, message."""
    records = []

    def sink(message):
        r = message.record
        records.append(
            {
                "level": r["level"].name,
                "name": r["name"],
                "function": r["function"],
                "line": r["line"],
                "message": r["message"],
                "exception": r["exception"],
            }
        )

    handler = logger.add(sink, level=0, format="{message}")
    yield records
    logger.remove(handler)
