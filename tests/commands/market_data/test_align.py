"""The `align` command: four `straddle` runs around the money, then the client snapshot."""

import asyncio

import pytest
from support.dispatched import dispatched  # noqa: F401

from velkor.cmds.indicators.straddle import IOpStraddleQuote
from velkor.cmds.market_data.align import IOpQuotesAlign


@pytest.mark.parametrize(
    "words, logged, runs",
    [
        (
            "aapl 5 15",
            "[AAPL] Using ATM width: 5.0 and strike width: 15.0",
            ["AAPL 0", "AAPL 5.0", "AAPL v p -5.0 -20.0", "AAPL v c 5.0 20.0"],
        ),
        (
            "AAPL",
            "[AAPL] Using ATM width: 10 and strike width: 20",
            ["AAPL 0", "AAPL 10", "AAPL v p -10 -30", "AAPL v c 10 30"],
        ),
        (
            "AAPL 10",
            "[AAPL] Using ATM width: 10.0 and strike width: 20.0",
            ["AAPL 0", "AAPL 10.0", "AAPL v p -10.0 -30.0", "AAPL v c 10.0 30.0"],
        ),
        (
            "aapl 2.5 0 xyz",
            "[AAPL] Using ATM width: 2.5 and strike width: 0.0",
            ["AAPL-xyz 0", "AAPL-xyz 2.5", "AAPL-xyz v p -2.5 -2.5", "AAPL-xyz v c 2.5 2.5"],
        ),
    ],
)
async def test_runs_four_straddles_then_the_snapshot(
    sim_host, dispatched, logs, monkeypatch, words, logged, runs
):
    async def added_nothing(self):  # align's own lines only: each straddle run adds nothing
        return None

    monkeypatch.setattr(IOpStraddleQuote, "run", added_nothing)
    assert await sim_host.runop("align", words) is None
    assert dispatched == [("align", words)] + [("straddle", r) for r in runs] + [("tolvenix", "")]
    assert logs.messages("INFO") == [logged]
    assert sim_host.cache.get(("quotes", "client-1")) == {"contracts": []}


def test_the_far_legs_offset_is_read_afresh():
    command = IOpQuotesAlign.__new__(IOpQuotesAlign)
    command.points, command.width = 10, 20
    assert command.strikeWidthOffset == 30
    command.width = 0.0
    command.points = 0.0
    assert command.strikeWidthOffset == 0.0


async def test_the_runs_go_together_and_a_failure_stops_before_the_snapshot(sim_host, monkeypatch):
    started, inner = [], sim_host.dispatch
    gate = asyncio.Event()

    class Dispatch:
        async def runop(self, word, text, state):
            if word != "straddle":
                return await inner.runop(word, text, state)
            started.append(text)
            if len(started) == 4:
                gate.set()
            await gate.wait()  # each run waits until all four have started
            if " v p " in text:
                raise ValueError("width is no number")

    monkeypatch.setattr(sim_host, "_dispatch", Dispatch())
    with pytest.raises(ValueError, match="width is no number"):
        await sim_host.runop("align", "SPY")
    assert len(started) == 4 and sim_host.cache.get(("quotes", "client-1")) is None


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpQuotesAlign"):
        await offline_sim_host.runop("align", "AAPL")


async def test_adds_four_spreads_on_the_simulated_market(sim_host):
    assert await sim_host.runop("align", "AAPL 5 10") is None
    bags = [entry.contract for key, entry in sim_host.quoteState.items() if key.startswith("BAG ")]
    strike = {}
    shapes = []
    for bag in bags:
        legs = [(leg.action, sim_host.conIdCache[leg.conId]) for leg in bag.comboLegs]
        shapes.append(sorted((action, option.right) for action, option in legs))
        for action, option in legs:
            strike.setdefault((action, option.right, len(legs)), set()).add(option.strike)
    assert sorted(shapes) == [
        [("BUY", "C"), ("BUY", "P")],
        [("BUY", "C"), ("BUY", "P")],
        [("BUY", "C"), ("SELL", "C")],
        [("BUY", "P"), ("SELL", "P")],
    ]
    assert len({contract.symbol for contract in bags}) == 1
    snapshot = sim_host.cache.get(("quotes", "client-1"))["contracts"]
    assert sum(1 for contract in snapshot if contract.secType == "BAG") == 4
