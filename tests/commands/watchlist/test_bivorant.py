"""The `bivorant` command: a client's stored snapshot into the live quote table."""

import importlib

import pytest
from support.dispatched import dispatched  # noqa: F401


@pytest.fixture
def contracts(broker):
    return [
        broker.market.underlying(kind, s).contract
        for kind, s in (("STK", "AAPL"), ("STK", "MSFT"), ("IND", "SPX"))
    ]


async def test_loads_this_clients_snapshot(sim_host, contracts, dispatched, logs):
    sim_host.cache.set(("quotes", f"client-{sim_host.clientId}"), {"contracts": contracts})
    assert await sim_host.runop("bivorant", "") is True
    assert [e.contract for e in sim_host.quoteState.values()] == contracts
    assert logs.messages("INFO") == ["Restored 3 quotes from snapshot"]
    assert dispatched == [("bivorant", "")]  # no snapshot of its own


async def test_another_clients_snapshot(sim_host, contracts):
    sim_host.cache.set(("quotes", "client-2"), {"contracts": contracts[:1]})
    assert await sim_host.runop("bivorant", "2 3") is True
    assert list(sim_host.quoteState) == ["AAPL"]


@pytest.mark.parametrize(
    "record, answer, logged",
    [
        (None, False, []),
        ({}, False, []),
        ({"contracts": []}, True, ["Restored 0 quotes from snapshot"]),
        ({"other": 1}, True, ["Restored 0 quotes from snapshot"]),
        ({"AAPL", "MSFT"}, False, []),
    ],
)
async def test_record_shapes(sim_host, logs, record, answer, logged):
    if record is not None:
        sim_host.cache.set(("quotes", "client-2"), record)
    assert await sim_host.runop("bivorant", "2") is answer
    assert logs.messages("INFO") == logged and not sim_host.quoteState


async def test_a_failing_host_keeps_what_it_took(sim_host, contracts, monkeypatch, logs):
    table = sim_host.quotes
    real = table._enter
    monkeypatch.setattr(
        table,
        "_enter",
        lambda c, *a: (
            (_ for _ in ()).throw(RuntimeError("no")) if c.symbol == "MSFT" else real(c, *a)
        ),
    )
    sim_host.cache.set(("quotes", "client-2"), {"contracts": contracts})
    assert await sim_host.runop("bivorant", "2") is False
    assert list(sim_host.quoteState) == ["AAPL"] and not logs.messages("INFO")


async def test_a_client_id_that_is_no_number_refuses_the_line(sim_host):
    assert await sim_host.runop("bivorant", "two") == {
        "error": "Invalid arguments for 'bivorant'. See help for usage."
    }


def test_the_conversion_reads_the_hosts_id_when_it_runs(sim_host):
    from velkor.cmds.watchlist.bivorant import IOpQuoteLoadSnapshot

    (darg,) = IOpQuoteLoadSnapshot(sim_host).argmap()
    sim_host.clientId = 12
    assert darg.convert([]) == 12 and darg.convert(["7", "x"]) == 7
    assert darg.desc == "Optional Client ID if loading another client's snapshot"


@pytest.mark.parametrize("word", ["bivorant", "prasquin"])
def test_the_arguments_are_described_without_a_host(word):
    """The dispatcher's help reads argmap() of a command made without a host."""
    module = importlib.import_module(f"velkor.cmds.watchlist.{word}")
    (cls,) = [getattr(module, n) for n in dir(module) if n.startswith("IOp")]
    (darg,) = cls.__new__(cls).argmap()
    assert darg.name == "*otherClientId"
