"""What dex and gex share: the chain from Tradier, the Greeks from the quote table, and the same
answers for a missing chain, missing Greeks, bad arguments and no gateway."""

import math

import pytest
from support.tradier import chain

EXPOSURES = pytest.mark.parametrize("word, greek", [("dex", "delta"), ("gex", "gamma")])


@EXPOSURES
async def test_missing_greeks_are_named_until_money_is_asked(
    sim_host, missing_greeks_chain, spy, word, greek
):
    # 450: both missing (one "call" pair); 455: put NaN (missing though its OI is 0); 550: none known.
    spy(C00455000=0.03, P00455000=math.nan, C00550000="none")
    assert await sim_host.runop(word, "SPY 04-17") == {
        "error": "Missing IBKR Greeks data for 3 contracts. Use 'money' parameter for estimation. "
        "Full list: [(450.0, 'call'), (455.0, 'put'), (550.0, 'call')]"
    }


@EXPOSURES
@pytest.mark.parametrize(
    "args, tradier_exp",
    [
        ("SPY 4-17", "2026-04-17"),
        ("SPY 1-2-3", "1-2-3"),
        ("SPY 20250418", "20250418"),
        ("SPY 26AUG15", "26AUG15"),
    ],
)
async def test_no_chain_is_an_error_answer(sim_host, tradier, word, greek, args, tradier_exp, logs):
    answer = await sim_host.runop(word, args)
    assert answer == {"error": f"Could not fetch OI data for SPY {tradier_exp} from Tradier"}
    assert len([m for m in logs.messages("INFO") if m.startswith(f"[{word}]")]) == 2


@EXPOSURES
async def test_arguments_and_gateway(sim_host, offline_sim_host, word, greek):
    assert await sim_host.runop(word, "SPY") == {
        "error": f"Invalid arguments for '{word}'. See help for usage."
    }
    with pytest.raises(ConnectionError):
        await offline_sim_host.runop(word, "SPY 4-17")


@EXPOSURES
def test_from_the_terminal(run_terminal, monkeypatch, word, greek):
    monkeypatch.setenv("TRADIER_KEY", "x")
    monkeypatch.setenv("VELKOR_TRADIER_URL", "http://127.0.0.1:9")
    done = run_terminal(f"{word} SPX 2026-04-17 money")
    assert "Could not fetch OI data for SPX 2026-04-17 from Tradier" in done.stdout
    assert "Traceback" not in done.stdout + done.stderr
