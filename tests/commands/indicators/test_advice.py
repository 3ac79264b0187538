"""The advice command: straddle legs against VWAP, VIX, and the futures' scores."""

from types import SimpleNamespace

import pytest
from ib_async import Future, Option

from velkor.cmds.indicators.advice import IOpAdviceMode


class Averages(dict):
    @property
    def durations(self):
        return list(self)


def future_entry(local, current=102.0, vwap=100.0, spans=None):
    ema = Averages(spans or {60: 1.0, 120: 101.0, 300: 100.0, 900: 99.0, 1800: 104.0, 3600: 1.0})
    return SimpleNamespace(
        contract=Future(localSymbol=local),
        current=current,
        vwap=vwap,
        ema=ema,
        quoteflow=SimpleNamespace(analyze=lambda: {"flow": local}),
    )


@pytest.fixture
def market(sim_host, monkeypatch):
    """Straddle legs as option quotes, VIX and three quoted futures, without a live straddle run."""
    calls = Option("SPX", "20260106", 5900, "C", "SMART", tradingClass="SPXW")
    puts = Option("SPX", "20260106", 5900, "P", "SMART", tradingClass="SPXW")
    legs = {
        "SPXW-C": SimpleNamespace(contract=calls, bid=12.0, vwap=10.0),
        "SPXW-P": SimpleNamespace(contract=puts, bid=8.0, vwap=10.0),
    }
    futures = [
        Future("RTY", localSymbol="RTYH6"),
        Future("ES", localSymbol="ESH6"),
        Future("NQ", localSymbol="NQH6"),
    ]
    answers = {"straddle": {"added": ["SPXW-C", "SPXW-P"], "failed": []}}

    async def runoplive(self, cmd, args=""):
        return answers[cmd]

    async def qualify(*contracts):
        return futures

    import velkor.helpers

    monkeypatch.setattr(IOpAdviceMode, "runoplive", runoplive)
    monkeypatch.setattr(sim_host, "qualify", qualify)
    monkeypatch.setattr(velkor.helpers, "lookupKey", lambda c: c.localSymbol or f"SPXW-{c.right}")
    sim_host.quoteState.update(legs)
    sim_host.quoteState["VIX"] = SimpleNamespace(last=18.0, vwap=20.0)
    for f in futures:
        sim_host.quoteState[f.localSymbol] = future_entry(f.localSymbol)
    return SimpleNamespace(answers=answers, legs=legs)


async def test_logs_every_figure(sim_host, market, logs):
    assert await sim_host.runop("advice", "SPX SPY") is None
    info = logs.messages("INFO")
    assert info[:3] == ["SPX Call VWAP: 20.00 %", "SPX Put VWAP: -20.00 %", "VIX vwap: -10.00 %"]
    assert info[3].startswith("Result: {") and "'RTYH6'" in info[3] and "'crownscore'" in info[3]


async def test_a_straddle_that_added_nothing_leaves_the_spx_figures_at_zero(sim_host, market, logs):
    market.answers["straddle"] = {"error": "Invalid arguments for 'straddle'. See help for usage."}
    assert await sim_host.runop("advice", "") is None
    assert logs.messages("WARNING")[0] == (
        "The SPX straddle could not be added: Invalid arguments for 'straddle'. See help for usage."
    )
    assert logs.messages("INFO")[:3] == [
        "SPX Call VWAP: 0.00 %",
        "SPX Put VWAP: 0.00 %",
        "VIX vwap: -10.00 %",
    ]
    market.answers["straddle"] = False  # it could not add the index's quote
    with pytest.raises(ValueError, match="straddle SPX answered False"):
        await sim_host.runop("advice", "")


@pytest.mark.parametrize(
    "missing, error",
    [
        ("VIX", LookupError("advice needs VIX in the quote table: add VIX")),
        ("ESH6", LookupError("advice needs ESH6 in the quote table: add ESH6")),
        ("zero VIX VWAP", ZeroDivisionError("the VIX VWAP is zero: no trades counted yet")),
        ("averages", KeyError("no 120 s average yet")),
    ],
)
async def test_a_missing_input_ends_the_run_with_its_failure(
    sim_host, market, logs, missing, error
):
    """Answered as maps with "error" before; the failure now reaches whoever ran the line, and
    the lines logged before it stay."""
    if missing == "zero VIX VWAP":
        sim_host.quoteState["VIX"].vwap = 0.0
    elif missing == "averages":
        sim_host.quoteState["NQH6"].ema[120] = None
    else:
        del sim_host.quoteState[missing]
    with pytest.raises(type(error)) as raised:
        await sim_host.runop("advice", "")
    assert raised.value.args == error.args
    assert logs.messages("INFO")[:2] == ["SPX Call VWAP: 20.00 %", "SPX Put VWAP: -20.00 %"]
    assert not any(m.startswith("Result") for m in logs.messages("INFO"))


async def test_the_spx_straddle_comes_from_the_straddle_command(sim_host, quoted, logs):
    """End to end on the simulated market: `straddle SPX` adds the spread, advice quotes its legs."""
    await quoted("VIX")
    with pytest.raises(LookupError):  # no futures quoted: the run ends there
        await sim_host.runop("advice", "")
    assert not any(m.startswith("The SPX straddle") for m in logs.messages("WARNING"))
    [bag] = [entry for key, entry in sim_host.quoteState.items() if key.startswith("BAG ")]
    legs = [sim_host.conIdCache[leg.conId] for leg in bag.contract.comboLegs]
    assert sorted((leg.tradingClass, leg.right) for leg in legs) == [("SPXW", "C"), ("SPXW", "P")]
    assert all(sim_host.quoteExists(leg) for leg in legs)  # the legs' own quotes carry bid and VWAP
    assert {m.split(":")[0] for m in logs.messages("INFO")} >= {
        "SPX Call VWAP",
        "SPX Put VWAP",
        "VIX vwap",
    }


async def test_scores_the_hosts_own_quote_entries(sim_host, quoted, logs):
    """With VIX and the three futures live on the simulated market, every figure is computed from the
    host's own entries (their averages by duration), not from stand-ins."""
    await quoted("VIX", "/RTYH6", "/ESH6", "/NQH6")
    assert await sim_host.runop("advice", "") is None
    [result] = [m for m in logs.messages("INFO") if m.startswith("Result")]
    assert all(f"'{key}'" in result for key in ("RTYH6", "ESH6", "NQH6", "medium", "crownscore")), (
        result
    )
