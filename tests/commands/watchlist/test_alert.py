"""The `alert` command: shows and switches the level alerts of a live quote."""

import pytest

from velkor.helpers import LevelBreacher


@pytest.fixture
async def levels(quoted):
    (entry,) = await quoted("SPY")
    entry.levels.update(
        {60: LevelBreacher(60, [1.0]), 300: LevelBreacher(300, [2.0], enabled=False)}
    )
    return entry.levels


def enabled(levels):
    return {k: v.enabled for k, v in levels.items()}


def switches(logs):
    return [m for m in logs.messages("INFO") if m.startswith("Now enabled=")]


async def test_all_bars_off(sim_host, levels, logs):
    assert await sim_host.runop("alert", "spy off bar") == {"symbol": "SPY", "enabled": False}
    assert enabled(levels) == {60: False, 300: False}
    assert switches(logs) == [
        f"Now enabled=False for {levels[60]}",
        f"Now enabled=False for {levels[300]}",
    ]
    assert logs.messages("INFO")[0] == "[SPY] Updating alert settings..."


async def test_named_bars(sim_host, levels, logs):
    assert await sim_host.runop("alert", "SPY on BAR 300 900 300") == {
        "symbol": "SPY",
        "enabled": True,
    }
    assert enabled(levels) == {60: True, 300: True}
    assert len(switches(logs)) == 2  # 300 twice, 900 passed over silently


@pytest.mark.parametrize(
    "mode, value",
    [
        ("OFF", False),
        ("No", False),
        ("FALSE", False),
        ("0", False),
        ("disable", False),
        ("disabled", True),
        ("yes", True),
        ("on", True),
    ],
)
async def test_mode_words(sim_host, levels, mode, value):
    assert (await sim_host.runop("alert", f"SPY {mode} bar"))["enabled"] is value
    assert enabled(levels) == {60: value, 300: value}


@pytest.mark.parametrize("words", ["off", "off bars", "on last 60", "show last"])
async def test_nothing_changes_without_bar(sim_host, levels, logs, words):
    answer = await sim_host.runop("alert", f"SPY {words}")
    assert answer == {"symbol": "SPY", "enabled": not words.startswith("off")}
    assert enabled(levels) == {60: True, 300: False} and not switches(logs)


async def test_show(sim_host, levels, logs):
    answer = await sim_host.runop("alert", "SPY show")
    assert answer == {"symbol": "SPY", "levels": levels} and answer["levels"] is levels
    assert len(logs.messages("INFO")) == 1
    answer = await sim_host.runop("alert", "SPY show bar 60")
    assert answer["levels"] is levels and enabled(levels) == {60: True, 300: False}
    assert (
        "60: LevelBreacher(" in logs.messages("INFO")[-1]
        and "300: LevelBreacher(" in logs.messages("INFO")[-1]
    )


async def test_bar_alone_with_no_levels(sim_host, quoted, logs):
    await quoted("AAPL")
    assert await sim_host.runop("alert", "aapl off bar") == {"symbol": "AAPL", "enabled": False}
    assert not switches(logs)


async def test_unknown_and_unheld_symbols(sim_host, logs, monkeypatch):
    assert await sim_host.runop("alert", "zzzzzz on") == {"error": "Symbol 'ZZZZZZ' not found"}
    assert logs.messages("ERROR") == ["Symbol not found? Can't update alert state!"]
    # The host's resolution starts the quote it resolves: the alert then has its row.
    assert await sim_host.runop("alert", "msft on bar") == {"symbol": "MSFT", "enabled": True}
    # A host that resolves without a live quote: an error answer, nothing raised.
    resolve = sim_host.positionalQuoteRepopulate

    async def resolve_only(text):
        key, contract = await resolve(text)
        del sim_host.quoteState[key]
        return key, contract

    monkeypatch.setattr(sim_host, "positionalQuoteRepopulate", resolve_only)
    assert await sim_host.runop("alert", "nvda on bar") == {
        "error": "Symbol 'NVDA' is not a live quote"
    }


async def test_a_bar_length_that_is_no_number_changes_nothing(sim_host, levels):
    answer = await sim_host.runop("alert", "SPY off bar 60 x")
    assert answer == {"error": "Bar length 'x' is not a whole number of seconds"}
    assert enabled(levels) == {60: True, 300: False}


async def test_the_resolved_symbol_is_reported(sim_host, levels, logs):
    assert await sim_host.runop("alert", ":0 off") == {"symbol": "SPY", "enabled": False}
    assert logs.messages("INFO") == ["[SPY] Updating alert settings..."]
