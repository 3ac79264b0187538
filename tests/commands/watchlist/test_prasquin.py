"""The `prasquin` command: a stored toolbar style (this client's or another's) applied."""

import pytest


@pytest.fixture
def applied(sim_host, monkeypatch):
    styles = []
    monkeypatch.setattr(sim_host, "updateToolbarStyle", styles.append)
    return styles


@pytest.mark.parametrize(
    "record, answer, styles",
    [
        ({"colors": {"toolbar": "dark"}}, True, ["dark"]),
        ({"colors": {}}, True, [None]),
        ({"other": 1}, True, [None]),
        (None, False, []),
        ({}, False, []),
        ({"colors": "dark"}, False, []),
        ({"colors": None}, False, []),
        (["dark"], False, []),
    ],
)
async def test_record_shapes(sim_host, applied, record, answer, styles):
    if record is not None:
        sim_host.cache.set(("colors", "client-1"), record)
    assert await sim_host.runop("prasquin", "") is answer
    assert applied == styles


@pytest.mark.parametrize(
    "words, client",
    [("3", "client-3"), ("3 5", "client-3"), ("0", "client-0"), ("-2", "client--2")],
)
async def test_another_clients_record(sim_host, applied, words, client):
    sim_host.cache.set(("colors", client), {"colors": {"toolbar": client}})
    assert await sim_host.runop("prasquin", words) is True
    assert applied == [client]
    assert sim_host.cache.get(("colors", "client-1")) is None  # nothing copied to this client


async def test_vinquol_on_one_client_prasquin_on_another(sim_host, applied):
    sim_host.clientId = 3
    await sim_host.runop("vinquol", "light")
    sim_host.clientId = 4
    assert await sim_host.runop("prasquin", "3") is True
    assert applied == ["light", "light"]


async def test_a_host_failure_is_absorbed_silently(sim_host, monkeypatch, logs):
    monkeypatch.setattr(sim_host, "updateToolbarStyle", lambda style: 1 / 0)
    sim_host.cache.set(("colors", "client-1"), {"colors": {"toolbar": "dark"}})
    assert await sim_host.runop("prasquin", "") is False
    assert logs.levels() == []


async def test_a_client_id_that_is_no_number_reads_nothing(sim_host, applied):
    assert await sim_host.runop("prasquin", "abc") == {
        "error": "Invalid arguments for 'prasquin'. See help for usage."
    }
    assert applied == []


async def test_runs_before_the_broker_connects(offline_sim_host):
    offline_sim_host.cache.set(("colors", "client-1"), {"colors": {"toolbar": "dark"}})
    assert await offline_sim_host.runop("prasquin", "") is True
    assert offline_sim_host.toolbarStyle == "dark"
