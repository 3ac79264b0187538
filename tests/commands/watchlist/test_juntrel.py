"""The `juntrel` command: adds upper-cased symbols to a quote group."""

import asyncio

KEY = ("quotes", "tech")
MISSING = "[tech] No quote group found. Creating new quote group!"


async def test_adds_to_an_existing_group(sim_host, logs):
    await sim_host.runop("welkmoor", "tech msft")
    answer = await sim_host.runop("juntrel", "tech msft aapl zzzz9 aapl")
    assert answer == {"added": ["MSFT", "AAPL", "AAPL"], "failed": ["zzzz9"]}
    assert sim_host.cache.get(KEY) == {"msft", "MSFT", "AAPL"}  # compared as texts only
    assert MISSING not in logs.messages("ERROR")


async def test_a_missing_or_empty_group_is_created(sim_host, logs):
    sim_host.cache.set(("quotes", "empty"), set())
    assert await sim_host.runop("juntrel", "tech zzzz9") == {"added": [], "failed": ["zzzz9"]}
    assert sim_host.cache.get(KEY) == set()
    assert await sim_host.runop("juntrel", "empty spy") == {"added": ["SPY"], "failed": []}
    assert sim_host.cache.get(("quotes", "empty")) == {"SPY"}
    assert logs.messages("ERROR") == [
        MISSING,
        "[empty] No quote group found. Creating new quote group!",
    ]


async def test_a_change_made_during_the_wait_is_kept(sim_host, monkeypatch):
    sim_host.cache.set(KEY, {"MSFT"})
    real = sim_host.qualify

    async def qualify(*contracts, **kw):
        sim_host.cache.set(KEY, {"MSFT", "NVDA"})  # another command adds while this one waits
        await asyncio.sleep(0)
        return await real(*contracts, **kw)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    await sim_host.runop("juntrel", "tech aapl")
    assert sim_host.cache.get(KEY) == {"MSFT", "NVDA", "AAPL"}


async def test_a_record_of_another_shape_is_left_unchanged(sim_host, broker, monkeypatch):
    snapshot = {"contracts": [broker.market.underlying("STK", "SPY").contract]}
    sim_host.cache.set(("quotes", "client-1"), snapshot)
    answer = await sim_host.runop("juntrel", "client-1 AAPL")
    assert answer == {"error": "Quote group 'client-1' holds no symbol set; left unchanged"}
    assert sim_host.cache.get(("quotes", "client-1")) == snapshot

    # Also when it turns into one during the wait.
    sim_host.cache.set(KEY, {"MSFT"})
    real = sim_host.qualify

    async def qualify(*contracts, **kw):
        sim_host.cache.set(KEY, ["MSFT"])
        return await real(*contracts, **kw)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    assert "error" in await sim_host.runop("juntrel", "tech AAPL")
    assert sim_host.cache.get(KEY) == ["MSFT"]
