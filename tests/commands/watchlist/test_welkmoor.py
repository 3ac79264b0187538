"""The `welkmoor` command: saves a quote group, replacing it."""

KEY = ("quotes", "tech")


async def test_saves_the_symbols_that_resolve_as_typed(sim_host, logs):
    sim_host.cache.set(KEY, {"OLD"})
    answer = await sim_host.runop("welkmoor", "tech msft AAPL zzzz9 msft")
    assert answer == {"added": ["msft", "AAPL", "msft"], "failed": ["zzzz9"]}
    assert sim_host.cache.get(KEY) == {"msft", "AAPL"}
    assert logs.messages("INFO")[-1] == "[tech] ['msft', 'AAPL', 'msft']"


async def test_nothing_resolves_still_replaces_the_group(sim_host, logs):
    sim_host.cache.set(KEY, {"contracts": []})  # also a client snapshot is replaced
    assert await sim_host.runop("welkmoor", "tech zzzz9 qqqq8") == {
        "added": [],
        "failed": ["zzzz9", "qqqq8"],
    }
    assert sim_host.cache.get(KEY) == set()
    assert logs.messages("INFO")[-1] == "[tech] []"


async def test_without_symbols_the_live_table_is_saved(sim_host, quoted):
    await quoted("SPY", "AAPL")
    sim_host.cache.set(KEY, {"OLD"})
    assert await sim_host.runop("welkmoor", "tech") == {"added": ["SPY", "AAPL"], "failed": []}
    assert sim_host.cache.get(KEY) == {"SPY", "AAPL"}


async def test_without_symbols_or_live_quotes_the_group_stays(sim_host):
    sim_host.cache.set(KEY, {"OLD"})
    answer = await sim_host.runop("welkmoor", "tech")
    assert answer == {
        "error": "No symbols given and no live quotes to save; group 'tech' left unchanged"
    }
    assert sim_host.cache.get(KEY) == {"OLD"}


async def test_group_names_keep_their_case(sim_host):
    await sim_host.runop("welkmoor", "Tech SPY")
    assert sim_host.cache.get(("quotes", "Tech")) == {"SPY"} and sim_host.cache.get(KEY) is None
