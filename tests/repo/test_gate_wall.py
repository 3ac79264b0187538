"""The broker client is out of reach of what a command reaches: orders leave through the order gate
because nothing else a command can reach holds the client.

The client is held by the gate and by the host's broker session; the host's parts are handed the
calls they make, which hold the session, and commands the broker port (`state.ib`). The walk of
support/reference_walk.py follows every reference from `state`, the command classes and what any
line of Python reaches, stopping only at the gate and the session, and fails naming each path to
the client or its connection. It runs in a process of its own, on a host over the wire (with the
terminal's wire reader and gateway clock) and on the in-process broker; each kind of bypass of
`PLANTS` is planted in turn and must be found, so that the walk is shown to look where it claims.
The spelling check of the sources (tests/repo/test_habits.py) stays as a second net.
"""

from __future__ import annotations

import inspect
import json
import os
import re
import sys
from pathlib import Path

import pytest

from support import bounds
from support.reference_walk import PLANTS

ROOT = Path(__file__).resolve().parents[2]
FACES = ("over the wire", "in process")


def walked(face: str, data_dir) -> dict:
    """The walk's answer on `face`, from a process of its own."""
    env = dict(os.environ, VELKOR_DATA_DIR=str(data_dir))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "tests"), env.get("PYTHONPATH")]))
    done = bounds.run(
        [sys.executable, "-m", "support.reference_walk", face],
        cwd=ROOT / "tests",
        env=env,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.long
@pytest.mark.parametrize("face", FACES)
def test_nothing_a_command_reaches_leads_to_the_broker_client(face, tmp_path):
    """Clean, nothing is found; over the wire, each kind of bypass of `PLANTS`, planted one at a
    time, is found (and nothing once it is taken out again)."""
    answer = walked(face, tmp_path)
    found = answer["clean"] + answer.get("clean after", [])
    assert not found, "the broker client is reachable past the order gate:\n" + "\n".join(found)
    if face == "over the wire":
        unseen = [kind for kind in PLANTS if not answer["plants"].get(kind)]
        assert not unseen, f"planted, and the walk did not find them: {unseen}"


def test_the_port_is_its_own_methods_and_the_hosts_relays():
    """Every name of the port is a method of its own or one of the host's relays of the client's
    events (none forwarded at run time), and the order calls go to the gate."""
    from velkor.cli.host.announcements import BrokerNews
    from velkor.cli.host.broker_port import BrokerPort

    assert "__getattr__" not in vars(BrokerPort)
    methods = {n for n, v in vars(BrokerPort).items() if inspect.isfunction(v) and n[0] != "_"}
    for name in ("placeOrder", "cancelOrder", "ready", "refusal", "openTrades"):
        source = inspect.getsource(getattr(BrokerPort, name))
        assert "self._gate." in source and "self._client" not in source, name
    assert methods.isdisjoint(BrokerNews.NAMES)
    assert set(BrokerPort.__annotations__) >= set(BrokerNews.NAMES)


def test_the_gates_page_lists_the_broker_ports_names():
    from velkor.cli.host.announcements import BrokerNews
    from velkor.cli.host.broker_port import BrokerPort

    text = (ROOT / "docs" / "order-gate.md").read_text()
    listed = text.split("\n## The broker port's names\n", 1)[1].split("\n## ", 1)[0]
    named = set(re.findall(r"`(\w+)`", listed)) - {"BrokerPort", "BrokerNews"}
    methods = {n for n, v in vars(BrokerPort).items() if inspect.isfunction(v) and n[0] != "_"}
    assert named == methods - {"route"} | set(BrokerNews.NAMES)
