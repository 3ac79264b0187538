"""The drestavine command: the max-pain strike of one expiration from Tradier's open interest."""

import math
from types import SimpleNamespace

import pytest
from support.tradier import chain

import velkor.cmds.indicators.drestavine as drestavine_module
from velkor.cmds.indicators.drestavine import IOpDrestavine


def oi(*records):
    return chain(*({"strike": s, "option_type": t, "open_interest": n} for s, t, n in records))


async def test_worked_example(sim_host, tradier, logs):
    tradier.chains[("NVDA", "2026-04-17")] = oi(
        (10.0, "call", 2), (11.0, "call", 1), (11.0, "put", 1), (12.0, "put", 3)
    )
    answer = await sim_host.runop("drestavine", "nvda 04-17 extra words")
    assert list(answer) == [
        "symbol",
        "expiration",
        "tradier_expiration",
        "underlying_price",
        "max_pain_strike",
        "min_buyer_loss",
        "total_call_oi",
        "total_put_oi",
        "num_strikes",
        "top_strikes_by_loss",
    ]
    assert (answer["symbol"], answer["expiration"], answer["tradier_expiration"]) == (
        "NVDA",
        "260417",
        "2026-04-17",
    )
    assert answer["underlying_price"] is None  # NVDA is not in the quote table
    assert (answer["max_pain_strike"], answer["min_buyer_loss"]) == (11.0, 500.0)
    assert (answer["total_call_oi"], answer["total_put_oi"], answer["num_strikes"]) == (3, 4, 3)
    assert answer["top_strikes_by_loss"] == [
        {"strike": 11.0, "call_loss": 200.0, "put_loss": 300.0, "total_loss": 500.0},
        {"strike": 12.0, "call_loss": 500.0, "put_loss": 0.0, "total_loss": 500.0},
        {"strike": 10.0, "call_loss": 0.0, "put_loss": 700.0, "total_loss": 700.0},
    ]
    assert logs.messages("INFO", "velkor.cmds")[-3:] == [
        "[drestavine] Symbol: NVDA, Expiration: 260417 (Tradier: 2026-04-17)",
        "[drestavine] Strikes: 3 total, Call OI: 3, Put OI: 4",
        "[drestavine] Max pain strike: $11.00 with min loss: $500",
    ]


@pytest.mark.parametrize(
    "records, strike, loss, rows",
    [
        ([(100.0, "call", 5)], 100.0, 0.0, 1),
        ([(100.0, "call", 5), (105.0, "call", 5), (110.0, "call", 5)], 100.0, 0.0, 3),
        ([(100.0, "put", 5), (105.0, "put", 5), (110.0, "put", 5)], 110.0, 0.0, 3),
        ([(float(s), "call", 1) for s in range(100, 108)], 100.0, 0.0, 5),
    ],
)
async def test_chain_shapes(sim_host, tradier, records, strike, loss, rows):
    tradier.chains[("NVDA", "2026-04-17")] = oi(*records)
    answer = await sim_host.runop("drestavine", "NVDA 4-17")
    assert (answer["max_pain_strike"], answer["min_buyer_loss"]) == (strike, loss)
    assert len(answer["top_strikes_by_loss"]) == rows


async def test_losses_are_compensated_sums(sim_host, tradier):
    # Naive summation of 1e16 + 100 + 100 ... loses the small terms; a compensated sum keeps them.
    tradier.chains[("NVDA", "2026-04-17")] = oi(
        (1.0, "call", 1e14), (2.0, "call", 1), (3.0, "call", 1), (4.0, "call", 1)
    )
    answer = await sim_host.runop("drestavine", "NVDA 4-17")
    top = {row["strike"]: row["call_loss"] for row in answer["top_strikes_by_loss"]}
    assert top[5.0 if 5.0 in top else 4.0] == math.fsum([1e14 * 3 * 100, 2 * 100, 1 * 100])


@pytest.mark.parametrize(
    "args, tradier_symbol, tradier_exp",
    [
        ("NVDA NVDA250417C00100000", "NVDA", "2025-04-17"),
        ("NVDA 250418", "NVDA", "2025-04-18"),
        ("NVDA 20250418", "NVDA", "20250418"),
        ("NVDA 12-31", "NVDA", "2026-12-31"),
        ("/es 4-7", "ES", "2026-04-07"),
        ("NVDA 2025-04-17", "NVDA", "2025-04-17"),
    ],
)
async def test_no_open_interest_is_an_error(sim_host, tradier, args, tradier_symbol, tradier_exp):
    answer = await sim_host.runop("drestavine", args)
    assert answer == {
        "error": f"Could not fetch OI data for {tradier_symbol} {tradier_exp} from Tradier"
    }
    assert tradier.requests[-1][1].count(f"symbol={tradier_symbol.replace('/', '%2F')}") == 1


async def test_futures_keep_their_slash_in_the_answer(sim_host, tradier):
    tradier.chains[("ES", "2026-04-17")] = oi((5000.0, "call", 1), (5100.0, "put", 1))
    answer = await sim_host.runop("drestavine", "/es 4-17")
    assert answer["symbol"] == "/ES" and answer["max_pain_strike"] == 5000.0


@pytest.mark.parametrize(
    "last, expected",
    [(math.nan, None), (0.0, None), (123.456, 123.456), (7, 7.0)],
)
async def test_underlying_price(sim_host, tradier, logs, last, expected):
    tradier.chains[("NVDA", "2026-04-17")] = oi((100.0, "call", 1))
    await sim_host.positionalQuoteRepopulate("NVDA")
    sim_host.quoteState["NVDA"] = SimpleNamespace(ticker=SimpleNamespace(last=last))
    answer = await sim_host.runop("drestavine", "NVDA 4-17")
    assert answer["underlying_price"] == expected
    assert type(answer["underlying_price"]) is type(expected)
    lines = [m for m in logs.messages("INFO") if "Underlying price" in m]
    assert lines == (
        [] if expected is None else [f"[drestavine] Underlying price: ${expected:.2f}"]
    )


async def test_open_interest_not_arrived_is_left_out(sim_host, tradier, logs):
    """A NaN count is no figure: out of the sums, its strike still a candidate, and said."""
    tradier.raw = (
        b'{"options": {"option": [{"strike": 10.0, "option_type": "call", "open_interest": NaN},'
        b' {"strike": 11.0, "option_type": "put", "open_interest": 1}]}}'
    )
    answer = await sim_host.runop("drestavine", "NVDA 4-17")
    assert (answer["total_call_oi"], answer["total_put_oi"], answer["num_strikes"]) == (0, 1, 2)
    assert answer["max_pain_strike"] == 11.0 and answer["min_buyer_loss"] == 0.0
    assert [(r["strike"], r["total_loss"]) for r in answer["top_strikes_by_loss"]] == [
        (11.0, 0.0),
        (10.0, 100.0),
    ]
    assert answer["missing_oi"] == 1
    assert (
        "[drestavine] Open interest has not arrived for 1 contracts, left out: [(10.0, 'call')]"
        in (logs.messages("WARNING"))
    )
    tradier.raw = (
        b'{"options": {"option": [{"strike": 100.0, "option_type": "call", "open_interest": NaN},'
        b' {"strike": 110.0, "option_type": "put", "open_interest": NaN}]}}'
    )
    answer = await sim_host.runop("drestavine", "NVDA 4-17")
    assert answer == {
        "error": "No max pain strike for NVDA 2026-04-17: the open interest from Tradier has not arrived"
    }


@pytest.mark.parametrize("args", ["", "NVDA"])
async def test_usage(sim_host, args, logs):
    answer = await sim_host.runop("drestavine", args)
    assert answer == {
        "error": "Usage: drestavine <SYMBOL> <EXPIRATION> (e.g., drestavine NVDA 04-17)"
    }


async def test_unknown_symbol(sim_host, tradier, monkeypatch):
    assert await sim_host.runop("drestavine", "9NOPE! 4-17") == {
        "error": "Could not find contract for 9NOPE!"
    }

    async def nothing(*contracts):
        return [None]

    monkeypatch.setattr(sim_host, "qualify", nothing)
    assert await sim_host.runop("drestavine", "NVDA 4-17") == {
        "error": "Could not find contract for NVDA"
    }


async def test_gateway_and_help(sim_host, offline_sim_host):
    with pytest.raises(ConnectionError):
        await offline_sim_host.runop("drestavine", "NVDA 4-17")
    assert drestavine_module.__doc__ == "Command: drestavine\n\nCategory: Utilities\n"
    assert IOpDrestavine.__doc__.startswith(
        "Calculate max pain for an options expiration.\n\n    Usage:\n"
    )
    assert (
        "            - top_strikes_by_loss: Top 5 strikes by loss for option buyers\n"
        in IOpDrestavine.__doc__
    )
    assert [(a.name, a.desc) for a in IOpDrestavine(sim_host).argmap()] == [("*args", None)]


def test_from_the_terminal(run_terminal, monkeypatch):
    monkeypatch.setenv("TRADIER_KEY", "x")
    monkeypatch.setenv("VELKOR_TRADIER_URL", "http://127.0.0.1:9")
    done = run_terminal("drestavine SPX 4-17")
    assert "Could not fetch OI data for SPX 2026-04-17 from Tradier" in done.stdout
    assert "Traceback" not in done.stdout + done.stderr
