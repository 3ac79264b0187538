"""The `ambrell` command: the saved quote groups, their members and which are live."""

import pytest
from ib_async import Contract


def contract(symbol, conId, local):
    return Contract(
        secType="STK",
        symbol=symbol,
        conId=conId,
        localSymbol=local,
        exchange="SMART",
        currency="USD",
    )


async def test_lists_every_group_sorted_by_code_point(sim_host, quoted, logs):
    await quoted("AAPL", "SPY")
    cache = sim_host.cache
    cache.set(("quotes", "tech"), {"MSFT", "AAPL", "SPY", "spy"})
    cache.set(("quotes", "Tech"), ["SPY", "AAPL", "SPY"])
    cache.set(
        ("quotes", "client-3"),
        {
            "contracts": [contract("X", 3, "A Z"), contract("Y", 1, "AB"), contract("AAPL", 7, "")],
            "symbols": ["IGNORED"],
        },
    )
    cache.set(("colors", "client-3"), {"bg": "red"})
    cache.set(("quotes", "odd"), ("AAPL",))
    answer = await sim_host.runop("ambrell", "")
    assert answer == {
        "result": {
            "groups": {
                "Tech": {"symbols": ["AAPL", "SPY", "SPY"], "live": ["AAPL", "SPY", "SPY"]},
                "client-3": {"symbols": ["A.Z", "AAPL", "AB"], "live": ["AAPL"]},
                "odd": {"symbols": [], "live": []},
                "tech": {"symbols": ["AAPL", "MSFT", "SPY", "spy"], "live": ["AAPL", "SPY"]},
            }
        }
    }
    assert list(answer["result"]["groups"]) == ["Tech", "client-3", "odd", "tech"]
    assert logs.messages("INFO")[-1] == "Groups: ['Tech', 'client-3', 'odd', 'tech']"
    debug = logs.messages("DEBUG")
    assert "[client-3] Members (conIds): 7 1 3" in debug  # ordered by local symbol without blanks
    assert "[Tech] Members: ['AAPL', 'SPY', 'SPY']" in debug


@pytest.mark.parametrize("words, listed", [("tech tech", ["tech"]), ("zz tech", ["tech", "zz"])])
async def test_named_groups(sim_host, words, listed, logs):
    sim_host.cache.set(("quotes", "tech"), {"AAPL"})
    sim_host.cache.set(("quotes", "other"), {"MSFT"})
    groups = (await sim_host.runop("ambrell", words))["result"]["groups"]
    assert list(groups) == listed
    if "zz" in groups:
        assert groups["zz"] == {"symbols": [], "live": []} and "[zz] Members: []" in logs.messages(
            "DEBUG"
        )


async def test_an_entry_without_contract_is_not_live(sim_host, quoted):
    (entry,) = await quoted("AAPL")
    sim_host.cache.set(("quotes", "tech"), {"AAPL"})
    entry.ticker.contract = None
    assert (await sim_host.runop("ambrell", "tech"))["result"]["groups"]["tech"]["live"] == []


async def test_nothing_is_changed(sim_host, quoted):
    await quoted("AAPL")
    sim_host.cache.set(("quotes", "l"), ["B", "A"])
    await sim_host.runop("ambrell", "")
    assert sim_host.cache.get(("quotes", "l")) == ["B", "A"] and list(sim_host.quoteState) == [
        "AAPL"
    ]
