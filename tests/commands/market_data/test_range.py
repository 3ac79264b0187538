"""The `range` command: option symbols of the strikes around the price, written to a strike file."""

import asyncio
import math

import pytest
from support.dispatched import dispatched  # noqa: F401
from support.loops import substitute_sleep


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture
def spy(broker):
    contract = broker.market.underlying("STK", "SPY").contract
    broker.setQuote(contract, last=590.0, close=588.0)
    return contract


async def test_writes_puts_and_calls_strictly_inside_the_window(
    sim_host, workdir, spy, dispatched, logs
):
    sim_host.cache.set(
        ("chains", "SPY"), {"20260107": [587.0, 588.0, 592.0, 589.5, 593.0], "20260106": [590.0]}
    )
    assert await sim_host.runop("range", "spy 2") is None
    assert dispatched == [("range", "spy 2"), ("add", '"SPY"'), ("tolvenix", ""), ("chain", "SPY")]
    names = [
        "SPY260106P00590000",
        "SPY260106C00590000",  # today's expiration first, then the list's order
        "SPY260107P00589500",
        "SPY260107C00589500",
    ]
    assert (workdir / "strikes-SPY.txt").read_text() == "".join(n + "\n" for n in names)
    info = logs.messages("INFO")
    assert (
        "[SPY :: 2.0] Providing option chain range between [588.0, 592.0] using current price 590.00"
        in info
    )
    assert [m for m in info if m.startswith("Got: ")] == [f"Got: {n}" for n in names]
    assert info[-1] == "[SPY :: 2.0] Saved strikes to: strikes-SPY.txt"


async def test_past_expirations_are_skipped_and_an_empty_window_writes_a_bare_newline(
    sim_host, workdir, spy, logs
):
    (workdir / "strikes-SPY.txt").write_text("old\nlines\n")
    sim_host.cache.set(("chains", "SPY"), {"20260105": [590.0], "20260106": [700.0]})
    await sim_host.runop("range", "SPY 5")
    assert logs.messages("WARNING") == ["[20260105] Skipping date because it's in the past..."]
    assert (workdir / "strikes-SPY.txt").read_text() == "\n"


async def test_the_rename_names_the_symbols_and_the_file(sim_host, broker, workdir):
    broker.setQuote(broker.market.underlying("IND", "SPX").contract, last=5900.0, close=5890.0)
    await sim_host.runop("range", "SPX 6 spxw another")
    lines = (workdir / "strikes-SPXW.txt").read_text().splitlines()
    assert lines[:4] == [
        "SPXW260106P05895000",
        "SPXW260106C05895000",
        "SPXW260106P05900000",
        "SPXW260106C05900000",
    ]
    fetched = [
        e for e in broker.market.chainOf("SPX")[0] if e < "20260401"
    ]  # the months of 40 trading days
    assert len(lines) == 6 * len(fetched)  # three strikes of each expiration
    assert not (workdir / "strikes-SPX.txt").exists()


async def test_every_strike_is_listed_while_the_loop_keeps_running(sim_host, workdir, spy, logs):
    # A width beyond every strike lists thousands of symbols, each logged: the loop gets turns
    # meanwhile instead of freezing for seconds.
    listed_at_each_turn = []

    async def watch():
        while True:
            listed_at_each_turn.append(sum(m.startswith("Got: ") for m in logs.messages("INFO")))
            await asyncio.sleep(0)

    watcher = asyncio.ensure_future(watch())
    await sim_host.runop("range", "SPY 99999999999999999999")
    watcher.cancel()
    total = len((workdir / "strikes-SPY.txt").read_text().split())
    assert total > 1000 and any(0 < n < total for n in listed_at_each_turn)


@pytest.mark.in_process  # the quote changes at an exact pause: over the wire it lands a few turns later
async def test_waits_until_both_last_and_close_arrive(
    sim_host, broker, workdir, spy, monkeypatch, logs
):
    broker.setQuote(spy, close=math.nan)
    sim_host.cache.set(("chains", "SPY"), {"20260106": [590.0]})
    real_sleep = asyncio.sleep
    naps = []

    async def sleep(seconds, *args):
        if seconds > 0:  # a wait; a bare turn of the loop (the listing's own pace) is none
            naps.append(seconds)
            if len(naps) == 3:
                broker.setQuote(spy, close=580.0)
        await real_sleep(0)

    substitute_sleep(monkeypatch, sleep)
    await sim_host.runop("range", "SPY 1")
    assert naps == [0.25] * 3
    assert logs.messages("INFO").count("[SPY] Waiting for price to populate...") == 3
    assert (workdir / "strikes-SPY.txt").read_text() == "SPY260106P00590000\nSPY260106C00590000\n"


async def test_an_infinite_last_falls_back_to_the_close(sim_host, broker, workdir, spy, logs):
    broker.setQuote(spy, close=600.0)
    broker.market.underlying("STK", "SPY").overrides["last"] = math.inf  # the ticker's field only
    sim_host.cache.set(("chains", "SPY"), {"20260106": [590.0, 600.0]})
    await sim_host.runop("range", "SPY 1")
    assert (workdir / "strikes-SPY.txt").read_text() == "SPY260106P00600000\nSPY260106C00600000\n"


@pytest.mark.parametrize(
    "words, error",
    [
        ("SPY 5 ../elsewhere", "cannot hold a path separator"),
        ("NOSUCH 5", r"\[NOSUCH\] No live quote"),
    ],
)
async def test_refusals_write_no_file(sim_host, workdir, spy, words, error):
    with pytest.raises(LookupError if "NOSUCH" in words else ValueError, match=error):
        await sim_host.runop("range", words)
    assert list(workdir.iterdir()) == []


async def test_no_strikes_from_chain_is_an_error(sim_host, workdir, spy, monkeypatch):
    async def fetch(template, months):
        raise RuntimeError("down")

    monkeypatch.setattr(sim_host, "fetchContractExpirations", fetch)
    with pytest.raises(LookupError, match=r"\[SPY\] No strikes came back"):
        await sim_host.runop("range", "SPY 5")


async def test_a_width_that_is_no_number_is_refused(sim_host, dispatched):
    assert await sim_host.runop("range", "SPY wide") == {
        "error": "Invalid arguments for 'range'. See help for usage."
    }
    assert dispatched == [("range", "SPY wide")]
