"""The `reconnect` command: a reconnect cycle, or a disconnection for good."""

import pytest

from velkor.cmds.utilities.reconnect import IOpReconnect


@pytest.mark.parametrize(
    "word, shutdown",
    [
        ("stop", True),
        ("STOP", True),
        ("Bye", True),
        ("GoodBye", True),
        ("true", True),
        ("shutdown", True),
        ("false", False),
        ("no", False),
        ("stopped", False),
        ("", False),
    ],
)
async def test_shutdown_words(sim_host, monkeypatch, logs, word, shutdown):
    seen = []
    monkeypatch.setattr(sim_host.ib, "disconnect", lambda: seen.append(sim_host.exiting) or "gone")
    assert await sim_host.runop("reconnect", word) is None
    assert seen == [shutdown] and sim_host.exiting is shutdown
    assert ("WARNING", "gone") in [
        (r.level, r.message) for r in logs if r.name.endswith("reconnect")
    ]


async def test_refused_while_disconnected(offline_sim_host):
    with pytest.raises(
        ConnectionError, match="Command 'IOpReconnect' requires a live market data gateway"
    ):
        await offline_sim_host.runop("reconnect", "stop")
    assert offline_sim_host.exiting is False


def test_shape(sim_host):
    [arg] = IOpReconnect(sim_host).argmap()
    assert arg.name == "shutdown" and arg.desc == "Whether to disconnect but NOT reconnect"
    assert IOpReconnect.__doc__.startswith(
        "Run a full gateway reconnect cycle.\n\n    Usage:\n        reconnect [stop]"
    )
