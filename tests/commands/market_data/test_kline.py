"""The `kline` command: recent bars from the broker's bar history."""

import pytest

from velkor.cmds.market_data.kline import IOpKline


def test_declaration():
    assert IOpKline.__command_names__ == ["kline"] and IOpKline.requires_gateway is True
    assert "kline <symbol> [size] [count]" in IOpKline.__doc__


@pytest.mark.parametrize(
    "words, setting, duration, count",
    [
        ("SPY", "1 day", "1 Y", 20),
        ("aapl 5m 30", "5 mins", "2 D", 30),
        ("SPY 1H 3", "1 hour", "2 D", 3),
        ("SPY 1w 60", "1 week", "2 Y", 60),
    ],
)
async def test_bars_oldest_first(
    sim_host, broker, monkeypatch, logs, words, setting, duration, count
):
    asked = []
    real = broker.reqHistoricalDataAsync

    async def spy(contract, **kw):
        asked.append(kw)
        return await real(contract, **kw)

    monkeypatch.setattr(broker, "reqHistoricalDataAsync", spy)
    answer = await sim_host.runop("kline", words)
    assert (asked[0]["barSizeSetting"], asked[0]["durationStr"], asked[0]["whatToShow"]) == (
        setting,
        duration,
        "TRADES",
    )
    assert answer["barSize"] == setting and answer["count"] == count == len(answer["bars"])
    bars = answer["bars"]
    assert list(bars[0]) == [
        "date",
        "open",
        "high",
        "low",
        "close",
        "volume",
        "average",
        "barCount",
    ]
    assert [b["date"] for b in bars] == sorted(b["date"] for b in bars)
    assert all(
        b["low"] <= min(b["open"], b["close"]) <= max(b["open"], b["close"]) <= b["high"]
        for b in bars
    )
    symbol = words.split()[0].upper()
    assert f"{symbol} :: {count} bars of {setting} :: Row count: {count}" in logs.messages("INFO")


@pytest.mark.parametrize(
    "words", ["SPY 7x", "SPY 0m", "SPY 5m 0", "SPY 5m 1001", "SPY 5m many", ""]
)
async def test_bad_lines_are_refused(sim_host, words):
    assert await sim_host.runop("kline", words) == {
        "error": "Invalid arguments for 'kline'. See help for usage."
    }


@pytest.mark.parametrize(
    "words, error",
    [
        ("NOSUCH", "No contract found for: NOSUCH"),
    ],
)
async def test_failures_answer_an_error(sim_host, words, error):
    assert await sim_host.runop("kline", words) == {"error": error}


async def test_an_option_charts_the_midpoints_its_model_gives(sim_host, broker):
    answer = await sim_host.runop("kline", "SPY260116C00590000 5m 3")
    quote = broker.reqMktData(broker.market.option("SPY", "20260116", "C", 590.0))
    bars = answer["bars"]
    assert answer["count"] == 3 and all(b["volume"] == -1 for b in bars)
    assert bars[-1]["close"] == quote.last  # the bar in progress ends at the model's price


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="Command 'IOpKline' requires"):
        await offline_sim_host.runop("kline", "SPY")
