"""The `plonter` command: prunes a quote group by patterns, or the live table without one."""

import pytest
from ib_async import Contract
from support.dispatched import dispatched  # noqa: F401

KEY = ("quotes", "tech")


def contract(symbol, conId):
    return Contract(secType="STK", symbol=symbol, conId=conId, exchange="SMART", currency="USD")


@pytest.mark.parametrize(
    "record, patterns, after, dropped",
    [
        ({"AAPL", "MSFT"}, "AAPL", {"MSFT"}, ["AAPL"]),
        ({"AAPL", "MSFT"}, "aapl", {"AAPL", "MSFT"}, []),  # letter case counts
        ({"AAPL", "MSFT"}, "", {"AAPL", "MSFT"}, []),
        ({"AAPL", "MSFT"}, "*", set(), ["AAPL", "MSFT"]),
        (["AAPL", "MSFT", "AAPL"], "AAPL", ["MSFT"], ["AAPL"]),
        (["AAPL", "MSFT"], "AAPL A*", ["MSFT"], ["AAPL", "AAPL"]),  # two patterns, one pair
        (["A\\B", "AB"], "A\\B", ["AB"], ["A\\B"]),  # the backslash is an ordinary character
        (["[AB", "B"], "[AB", ["B"], ["[AB"]),  # an unclosed bracket matches itself
        (frozenset({"AAPL"}), "*", frozenset({"AAPL"}), []),
        (("AAPL",), "*", ("AAPL",), []),
        ({"symbols": ["AAPL"]}, "*", {"symbols": ["AAPL"]}, []),
    ],
)
async def test_symbol_records(sim_host, dispatched, logs, record, patterns, after, dropped):
    sim_host.cache.set(KEY, record)
    assert await sim_host.runop("plonter", f"tech {patterns}") is None
    stored = sim_host.cache.get(KEY)
    assert stored == after and type(stored) is type(after)
    assert sorted(logs.messages("INFO")) == sorted(f"Dropping quote: {d}" for d in dropped)
    assert logs.messages("WARNING") == ([] if dropped else ["No matching symbols found?"])
    assert [w for w, _ in dispatched] == ["plonter"]  # plain members never touch the live table


async def test_a_contract_map_is_pruned_and_its_quotes_removed(sim_host, dispatched, logs):
    sim_host.cache.set(
        KEY,
        {
            "contracts": [contract("AAPL", 101), contract("MSFT", 202), contract("MSFT", 203)],
            "note": "kept",
        },
    )
    await sim_host.runop("plonter", "tech MSFT")
    assert sim_host.cache.get(KEY) == {"contracts": [contract("AAPL", 101)], "note": "kept"}
    assert logs.messages("INFO")[:4] == [
        "Dropping quote: MSFT",
        "Dropping quote: MSFT",
        "Removing quotes: MSFT -> 202, MSFT -> 203",
        "rm 202 203",
    ]
    assert dispatched[1] == ("remove", "202 203")


async def test_without_a_record_the_live_table_is_pruned(sim_host, quoted, dispatched, logs):
    await quoted("SPY", "AAPL", "SPX")
    ids = {k: e.contract.conId for k, e in sim_host.quoteState.items()}
    await sim_host.runop("plonter", "blahblah SP* SPY")
    assert list(sim_host.quoteState) == ["AAPL"]
    assert (
        logs.messages("ERROR")[0] == "[blahblah] No quote group found so using live quote list..."
    )
    assert dispatched[1] == ("remove", f"{ids['SPY']} {ids['SPX']}")
    assert sim_host.cache.get(("quotes", "blahblah")) is None


async def test_an_emptied_group_falls_back_to_the_live_table(sim_host, quoted, logs):
    await quoted("SPY")
    sim_host.cache.set(KEY, {"SPY"})
    await sim_host.runop("plonter", "tech *")
    assert sim_host.cache.get(KEY) == set() and "SPY" in sim_host.quoteState
    await sim_host.runop("plonter", "tech *")
    assert not sim_host.quoteState and sim_host.cache.get(KEY) == set()
