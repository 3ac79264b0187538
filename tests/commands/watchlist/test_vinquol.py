"""The `vinquol` command: the toolbar style stored for this client, then applied."""

import pytest


async def test_stores_the_style_whole_and_applies_it(sim_host, monkeypatch):
    applied = []
    monkeypatch.setattr(sim_host, "updateToolbarStyle", applied.append)
    sim_host.cache.set(
        ("colors", "client-1"), {"colors": {"toolbar": "old", "extra": 1}, "more": 2}
    )
    assert await sim_host.runop("vinquol", "Solarized") is None
    assert sim_host.cache.get(("colors", "client-1")) == {"colors": {"toolbar": "Solarized"}}
    assert applied == ["Solarized"]
    sim_host.clientId = 8
    await sim_host.runop("vinquol", "light")
    assert sim_host.cache.get(("colors", "client-8")) == {"colors": {"toolbar": "light"}}
    assert sim_host.cache.get(("colors", "client-1")) == {"colors": {"toolbar": "Solarized"}}


async def test_the_record_is_kept_when_the_host_cannot_apply_it(sim_host, monkeypatch):
    def fail(style):
        raise RuntimeError("no such scheme")

    monkeypatch.setattr(sim_host, "updateToolbarStyle", fail)
    with pytest.raises(RuntimeError, match="no such scheme"):
        await sim_host.runop("vinquol", "neon")
    assert sim_host.cache.get(("colors", "client-1")) == {"colors": {"toolbar": "neon"}}


async def test_refused_without_a_gateway(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpColors"):
        await offline_sim_host.runop("vinquol", "dark")
    assert (
        offline_sim_host.cache.get(("colors", "client-1")) is None
        and offline_sim_host.toolbarStyle is None
    )
