"""Fixtures of the instrument database's tests: its small broker (`ib`) and host
(`instrument_host`, see `support.instruments`), and a data directory per test."""

import pytest

from support.instruments import (
    FakeIB,
    InstrumentHost,
    corn_future,
    details_for,
    index_option,
    stock,
)


@pytest.fixture
def kabrenta():
    import velkor.kabrenta

    return velkor.kabrenta


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def ib():
    broker = FakeIB()
    broker.details["AAPL"] = [details_for(stock(), "26,26,26", "SMART,NYSE,ARCA")]
    broker.details["SPX"] = [details_for(index_option(), "110,110", "CBOE,SMART", min_tick=0.05)]
    broker.details["ZC"] = [details_for(corn_future(), "239", "CBOT", min_tick=0.25, magnifier=100)]
    return broker


@pytest.fixture
def instrument_host(ib):
    return InstrumentHost(ib)


@pytest.fixture
def db(kabrenta, data_dir, instrument_host):
    return kabrenta.IInstrumentDatabase(instrument_host)
