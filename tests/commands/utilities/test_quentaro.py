"""The `quentaro` command: the history request, the bar table's columns, the saved table file
and the levels handed to the live quote entry."""

import json
import math
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

import pandas as pd
import pytest
from ib_async import BarData, Future, Stock
from whenever import ZonedDateTime

from velkor.cmds.utilities import quentaro as module
from velkor.cmds.utilities.quentaro import IOpQuentaro
from velkor.helpers import LevelBreacher


class Entry:
    def __init__(self):
        self.levels = {}


# The host's one clock, at a weekday's midday: "today" never turns over under a test's bars.
NOW = ZonedDateTime(2026, 3, 3, 12, 0, tz="US/Eastern")


class Host:
    connected = True
    cache = None
    now = NOW

    def __init__(self, contract, bars, digits=2, symbol="AAPL"):
        self.contract, self.bars, self.digits, self.symbol = contract, bars, digits, symbol
        self.requests, self.decimals_asked = [], []
        self.quoteState = {"AAPL": Entry()}
        host = self

        class Broker:
            async def reqHistoricalDataAsync(self, contract, **kwargs):
                host.requests.append((contract, kwargs))
                return host.bars

        self.ib = Broker()

    async def positionalQuoteRepopulate(self, text):
        return (self.symbol, self.contract) if self.symbol else ("", None)

    def decimals(self, contract):
        self.decimals_asked.append(contract)
        return self.digits

    def nameForContract(self, contract):
        return "/" + contract.symbol if isinstance(contract, Future) else contract.symbol


def bars(closes, start=date(2026, 1, 5), highs=None, lows=None):
    out = []
    for i, close in enumerate(closes):
        high = highs[i] if highs else close
        low = lows[i] if lows else close
        out.append(
            BarData(
                date=start + timedelta(days=i),
                open=close,
                high=high,
                low=low,
                close=close,
                volume=100,
                average=close,
                barCount=1,
            )
        )
    return out


@pytest.fixture(autouse=True)
def data_dir_set(tmp_path, monkeypatch):
    monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path / "data"))
    return tmp_path / "data"


async def quentaro(host, symbol="AAPL", back=7, interval="1 day"):
    command = IOpQuentaro(host)
    command.symbol, command.back, command.interval = symbol, back, interval
    return await command.run()


def saved_table(answer):
    return pd.read_json(answer["saved"], orient="table")


@pytest.mark.parametrize(
    "back, duration", [(1, "1 D"), (365, "365 D"), (366, "2 Y"), (730, "2 Y"), (731, "3 Y")]
)
async def test_request(back, duration):
    host = Host(Stock("AAPL", "SMART", "USD"), bars([1.0]))
    await quentaro(host, back=back)
    contract, kwargs = host.requests[0]
    assert contract is host.contract
    assert kwargs == {
        "endDateTime": "",
        "durationStr": duration,
        "barSizeSetting": "1 day",
        "whatToShow": "TRADES",
        "useRTH": False,
        "keepUpToDate": False,
        "timeout": 30,
    }


async def test_a_future_is_asked_for_through_its_continuous_series(data_dir_set):
    future = Future("ES", "20261218", "CME", conId=5)
    host = Host(future, bars([1.0, 2.0]), symbol="/ESZ6")
    answer = await quentaro(host, "/ES")
    asked = host.requests[0][0]
    assert asked.secType == "CONTFUT" and asked.conId == 5 and future.secType == "FUT"
    assert host.decimals_asked == [future]
    assert answer == {
        "symbol": "/ESZ6",
        "interval": "1 day",
        "bars": 2,
        "saved": str(data_dir_set / "bardb" / ",ES.86400.table.json"),
    }


async def test_not_found_and_no_bars(logs):
    assert await quentaro(Host(None, [], symbol=""), "xyz") == {"error": "Symbol 'xyz' not found"}
    host = Host(Stock("AAPL", "SMART", "USD"), [])
    assert await quentaro(host) == {"error": "No historical data returned for 'AAPL'"}
    assert [r.message for r in logs if r.level == "ERROR"] == [
        "Symbol not found? Can't perform a lookup!",
        "No result?",
    ]
    assert host.quoteState["AAPL"].levels == {}


async def test_columns_and_worked_numbers():
    closes = [float(c) for c in range(1, 21)]
    answer = await quentaro(Host(Stock("AAPL", "SMART", "USD"), bars(closes)))
    table = saved_table(answer)
    assert list(table.columns) == [
        "date",
        "open",
        "high",
        "low",
        "close",
        "volume",
        "average",
        "barCount",
        "diff",
        "sma_5",
        "5±",
        "sma_10",
        "10±",
        "sma_20",
        "20±",
        "sma_30",
        "30±",
        "sma_60",
        "60±",
        "sma_220",
        "220±",
        "sma_325",
        "325±",
        "bb_2",
        "bb_0",
        "bb_-2",
        "bb_zscore",
        "range",
        "atr",
    ]
    last = table.iloc[-1]
    assert (last["bb_0"], last["bb_2"], last["bb_-2"], last["bb_zscore"]) == (
        10.5,
        22.03,
        -1.03,
        1.65,
    )
    assert math.isnan(table["diff"][0]) and table["diff"][1] == 1.0
    assert list(table["5±"][:5]) == ["=", "=", "=", "=", "+"] and set(table["325±"]) == {"="}


def intraday_bars(count: int) -> list[BarData]:
    """Five-minute bars stamped in New York time, a close missing and a volume missing."""
    start = datetime(2026, 1, 5, 9, 30, tzinfo=ZoneInfo("America/New_York"))
    out = [
        BarData(
            date=start + timedelta(minutes=5 * i),
            open=100 + i * 0.01,
            high=100.5 + i * 0.01,
            low=99.5,
            close=100 + (i % 7) * 0.013,
            volume=float(1000 + i),
            average=100.0,
            barCount=i % 5,
        )
        for i in range(count)
    ]
    out[3].close, out[5].volume = float("nan"), float("nan")
    return out


@pytest.mark.parametrize(
    "made",
    [
        lambda: bars([float(c % 37) + 0.005 * c for c in range(400)]),
        lambda: intraday_bars(300),
        lambda: bars([1.0, 2.0, 3.0]),
    ],
    ids=["daily", "intraday with gaps", "three bars"],
)
async def test_the_bar_table_is_the_one_the_client_library_makes(made, tmp_path, monkeypatch):
    """The table is built from the broker's list of records in one pass; the same records in
    another sequence go through the client library's own table maker: the saved files are the
    same, byte for byte."""
    saved = []
    for found in (list(made()), tuple(made())):
        monkeypatch.setenv("VELKOR_DATA_DIR", str(tmp_path / str(len(saved))))
        answer = await quentaro(Host(Stock("AAPL", "SMART", "USD"), found))
        saved.append(open(answer["saved"], "rb").read())
    assert saved[0] == saved[1]


@pytest.mark.parametrize(
    "closes, digits, column, row, value, mark",
    [
        (
            [100.00, 100.01, 100.00, 100.01, 100.00],
            2,
            "sma_5",
            4,
            100.0,
            "=",
        ),  # rounded before the mark
        ([10.5, 10.5, 10.5, 10.45, 10.4], 0, "sma_5", 4, 10.0, "+"),
    ],
)
async def test_marks_use_the_rounded_average(closes, digits, column, row, value, mark):
    table = saved_table(
        await quentaro(Host(Stock("AAPL", "SMART", "USD"), bars(closes), digits=digits))
    )
    assert table[column][row] == value and table["5±"][row] == mark


async def test_flat_window_and_atr():
    flat = saved_table(await quentaro(Host(Stock("AAPL", "SMART", "USD"), bars([7.0] * 20))))
    assert (flat["bb_2"].iloc[-1], flat["bb_-2"].iloc[-1]) == (7.0, 7.0) and math.isnan(
        flat["bb_zscore"].iloc[-1]
    )
    highs, lows = [106.0] + [100.0] * 5, [100.0] * 6
    table = saved_table(
        await quentaro(
            Host(Stock("AAPL", "SMART", "USD"), bars([100.0] * 6, highs=highs, lows=lows))
        )
    )
    assert table["atr"].isna().tolist()[:5] == [True] * 5 and table["atr"].iloc[5] == 2.41
    assert table["range"].tolist() == [6.0, 0, 0, 0, 0, 0]


def test_helpers():
    assert list(module.bollinger_bands(pd.Series([1.0] * 3), 2, [1, -1], "x").columns) == [
        "x1",
        "x-1",
    ]
    with pytest.raises(TypeError, match="argument 'length' must be int"):
        module.bollinger_zscore(pd.Series([1.0]), 2.5)
    series = module.wwma(pd.Series([6.0, None, 0, 0, 0, 0, 0]), 6)
    assert (
        series.isna().tolist()[:6] == [True] * 6 and round(series.iloc[6], 2) == 2.41
    )  # gaps do not decay


def today_bars(n, seconds):
    now = datetime.fromtimestamp(NOW.timestamp())  # the host's now, in the machine's zone
    return [
        BarData(
            date=now - timedelta(seconds=seconds * (n - 1 - i)),
            open=1.0 + i,
            high=2.0 + i,
            low=0.5 + i,
            close=1.5 + i,
            volume=1,
            average=1.2 + i,
            barCount=1,
        )
        for i in range(n)
    ]


@pytest.mark.parametrize(
    "interval, seconds, labels",
    [
        ("1 min", 60, ["sma"]),
        ("5 mins", 300, ["sma"]),
        # both rows of the current day: open and bands only (the previous row has no bands yet)
        (
            "30 mins",
            1800,
            ["open previous", "open today", "sma", "bb_2 today", "bb_0 today", "bb_-2 today"],
        ),
    ],
)
async def test_levels_by_bar_length(interval, seconds, labels):
    host = Host(Stock("AAPL", "SMART", "USD"), today_bars(20, 60))
    await quentaro(host, interval=interval)
    watcher = host.quoteState["AAPL"].levels[seconds]
    assert isinstance(watcher, LevelBreacher) and watcher.duration == seconds
    assert list(dict.fromkeys(level.levelType for level in watcher.levels)) == labels


async def test_daily_levels_of_an_earlier_day_and_an_untracked_symbol(logs):
    host = Host(Stock("AAPL", "SMART", "USD"), bars([float(c) for c in range(1, 31)]))
    await quentaro(host)
    types = [level.levelType for level in host.quoteState["AAPL"].levels[86400].levels]
    assert types[:8] == [
        "open previous",
        "high previous",
        "low previous",
        "close previous",
        "average previous",
        "bb_2 previous",
        "bb_0 previous",
        "bb_-2 previous",
    ]
    assert types[8:13] == ["open today", "high today", "low today", "close today", "average today"]
    smas = [
        level for level in host.quoteState["AAPL"].levels[86400].levels if level.levelType == "sma"
    ]
    assert [(level.lookback, level.lookbackName) for level in smas] == [
        (5, "5"),
        (10, "10"),
        (20, "20"),
        (30, "30"),
    ]

    host.quoteState.clear()
    await quentaro(host)
    assert logs.messages("WARNING")[-1] == (
        "[AAPL] Symbol not tracked in quoteState, skipping level update "
        "(run 'add AAPL' first to enable live tracking)"
    )


@pytest.mark.parametrize("interval", ["1 Day", "1 mins", "2 min"])
async def test_unknown_bar_sizes_fail_after_printing(interval, logs, data_dir_set):
    with pytest.raises(KeyError, match=interval):
        await quentaro(Host(Stock("AAPL", "SMART", "USD"), bars([1.0])), interval=interval)
    assert "AAPL History :: Row count: 1" in logs.messages("INFO")
    assert not (data_dir_set / "bardb").exists()


async def test_data_directory_is_required(monkeypatch):
    monkeypatch.delenv("VELKOR_DATA_DIR")
    with pytest.raises(KeyError, match="VELKOR_DATA_DIR"):
        await quentaro(Host(Stock("AAPL", "SMART", "USD"), bars([1.0])))


async def test_on_the_simulated_host(sim_host, logs):
    await sim_host.runop("add", "AAPL")
    answer = await sim_host.runop("quentaro", "aapl 30")
    assert (
        answer["symbol"] == "AAPL"
        and answer["bars"] > 0
        and answer["saved"].endswith("AAPL.86400.table.json")
    )
    assert 86400 in sim_host.quoteState["AAPL"].levels
    refused = await sim_host.runop("quentaro", "AAPL 0")
    assert "error" in refused and "back must be >= 1" in str(refused) + " ".join(logs.messages())
    assert IOpQuentaro.__doc__.endswith('quentaro /ES 10 "5 mins"\n    ')
