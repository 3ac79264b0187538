"""Every pinned outside package imports on this interpreter."""

import importlib

import pytest

# Import names of the packages in requirements.in (prctl's one system call is made from C++).
MODULES = [
    "ib_async",
    "pandas",
    "numpy",
    "loguru",
    "httpx",
    "aiohttp",
    "yfinance",
    "edgar",
    "pandas_market_calendars",
    "whenever",
    "dateutil",
    "pytz",
    "lark",
    "prettyprinter",
    "questionary",
    "diskcache",
    "orjson",
    "websockets",
    "fastapi",
    "aiofiles",
    "ulid",
    "uvloop",
    "setproctitle",
    "click",
    "requests",
    "yarl",
    "forexfactory",
]


@pytest.mark.parametrize("name", MODULES)
def test_imports(name):
    importlib.import_module(name)


def test_websockets_keeps_the_classic_server_and_client_forms():
    import inspect

    import websockets

    assert "read_limit" in inspect.signature(websockets.serve).parameters
    assert "read_limit" in inspect.signature(websockets.connect).parameters


def test_ulid_offers_new():
    import ulid

    assert len(str(ulid.new())) == 26
