"""The `cranswel` command: saved quote groups deleted by name, the live table untouched."""

import pytest


async def test_deletes_named_groups_in_code_point_order_once_each(sim_host, logs):
    for name in ("b", "A", "a", "g10", "g2", "keep"):
        sim_host.cache.set(("quotes", name), {"AAPL"})
    assert await sim_host.runop("cranswel", "g2 b a g10 A a") is None
    assert logs.messages("INFO") == [
        f"Deleting quote group: {n}" for n in ("A", "a", "b", "g10", "g2")
    ]
    assert [k for k in sim_host.cache if k[0] == "quotes"] == [("quotes", "keep")]


async def test_exact_names_only_and_absent_groups_are_no_error(sim_host, logs):
    sim_host.cache.set(("quotes", "Tech"), {"AAPL"})
    await sim_host.runop("cranswel", "tech never-saved")
    assert sim_host.cache.get(("quotes", "Tech")) == {"AAPL"}
    assert logs.levels() == ["INFO", "INFO"]


async def test_a_client_snapshot_is_a_group_and_the_live_quotes_stay(sim_host, quoted):
    await quoted("AAPL")
    await sim_host.runop("tolvenix", "")
    await sim_host.runop("cranswel", "client-1")
    assert sim_host.cache.get(("quotes", "client-1")) is None
    assert list(sim_host.quoteState) == ["AAPL"]


async def test_no_names_logs_an_error_and_touches_nothing(sim_host, logs):
    sim_host.cache.set(("quotes", "g"), {"AAPL"})
    assert await sim_host.runop("cranswel", "") is None
    assert logs.messages("ERROR") == ["No groups provided!"]
    assert sim_host.cache.get(("quotes", "g")) == {"AAPL"}


async def test_refused_without_a_gateway(offline_sim_host):
    offline_sim_host.cache.set(("quotes", "g"), {"AAPL"})
    with pytest.raises(ConnectionError, match="IOpQuoteGroupDelete"):
        await offline_sim_host.runop("cranswel", "g")
    assert offline_sim_host.cache.get(("quotes", "g")) == {"AAPL"}
