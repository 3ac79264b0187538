"""The `qualify` command: expanded symbols, sorted, qualified in one host call."""

import pytest

from velkor.cmds.utilities.qualify import IOpQualify


async def test_one_call_in_sorted_order(sim_host, monkeypatch, logs):
    asked = []
    real = sim_host.qualify

    async def qualify(*contracts, **kw):
        asked.append((contracts, kw))
        return await real(*contracts)

    monkeypatch.setattr(sim_host, "qualify", qualify)
    result = await sim_host.runop("qualify", "NVDA AAPL /ES AAPL")
    [(contracts, kw)] = asked
    assert kw == {} and [c.symbol for c in contracts] == ["ES", "AAPL", "AAPL", "NVDA"]
    assert [c.symbol for c in result] == ["ES", "AAPL", "AAPL", "NVDA"]
    messages = [r.message for r in logs if r.name.endswith("qualify")]
    assert messages[0] == "Qualifying for names: ['/ES', 'AAPL', 'AAPL', 'NVDA']"
    assert messages[-1].startswith("Result: [")


async def test_refused_while_disconnected(offline_sim_host):
    with pytest.raises(ConnectionError, match="IOpQualify"):
        await offline_sim_host.runop("qualify", "AAPL")


def test_help():
    assert IOpQualify.__doc__.startswith("Qualify contracts in the cache for future usage.")


def test_from_the_terminal(run_terminal):
    done = run_terminal("qualify AAPL", "simulate commission", "say hi", "set roundto 2")
    out = done.stdout + done.stderr
    assert (
        "Qualifying for names: ['AAPL']" in out and "[say] hi" in out and "'action': 'set'" in out
    )
