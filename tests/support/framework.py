"""The framework's fake host: what the framework reads of a host, a handful of test commands and
an operation map that holds them beside the real `alias` command; the user alias file lives in a
temporary directory.

- `fake_host`: a `FakeHost` whose `dispatch` serves `op_map`.
- `run`: runs one typed line on it, as the host does.
- `op_map`, `registry` (the command registry, restored after the test), `aliases_file`.
"""

from dataclasses import dataclass, field

import pytest

import velkor.cmds
from halvix.dispatch import DArg
from velkor.cmds import base
from velkor.cmds.dispatch import Dispatch
from velkor.cmds.utilities import alias as alias_module


class FakeHost:
    """What the framework reads of the host: connection, broker client, cache, dispatch."""

    def __init__(self, connected=True):
        self.connected = connected
        self.ib = object()
        self.cache = {}
        self.opstate = self
        self.dispatch = None
        self.tasks = []

    def task_create(self, *args, **kwargs):
        self.tasks.append((args, kwargs))
        return "task-id"


@dataclass
class IOpRecord(base.IOp):
    """Answers the words it was given."""

    words: list = field(default_factory=list, init=False)

    def argmap(self):
        return [DArg("*words")]

    async def run(self):
        return {"words": self.words}


@dataclass
class IOpPair(base.IOp):
    """Two words, the second optional."""

    first: str = field(default=None, init=False)
    second: str = field(default=None, init=False)

    def argmap(self):
        return [
            DArg("first", desc="The first word"),
            DArg("second", default="two", desc="The second word"),
        ]

    async def run(self):
        return [self.first, self.second]


@dataclass
class IOpQuiet(base.IOp):
    """Runs and answers None."""

    runs = []

    async def run(self):
        IOpQuiet.runs.append(self.state)
        return None


@dataclass
class IOpGated(base.IOp):
    """Needs a connected gateway."""

    requires_gateway = True

    async def run(self):
        return "ran"


@dataclass
class IOpEmpty(base.IOp):
    """Answers an empty value of the kind asked for."""

    kind: str = field(default="map", init=False)

    def argmap(self):
        return [DArg("kind")]

    async def run(self):
        return {"map": {}, "list": [], "false": False, "zero": 0, "text": ""}[self.kind]


@dataclass
class IOpFail(base.IOp):
    """Fails while running."""

    async def run(self):
        raise RuntimeError("boom")


TEST_COMMANDS = {
    "t-rec": IOpRecord,
    "fast": IOpRecord,
    "evict": IOpRecord,
    "t-pair": IOpPair,
    "t-duo": IOpPair,
    "t-quiet": IOpQuiet,
    "t-gated": IOpGated,
    "t-empty": IOpEmpty,
    "t-fail": IOpFail,
}


@pytest.fixture
def registry():
    """The command registry, restored after the test so that test classes do not leak."""
    saved = list(base._COMMAND_REGISTRY)
    yield base._COMMAND_REGISTRY
    base._COMMAND_REGISTRY[:] = saved


@pytest.fixture
def aliases_file(tmp_path, monkeypatch):
    path = tmp_path / "home" / ".velkor" / "aliases.json"
    monkeypatch.setattr(alias_module, "ALIASES_FILE", path)
    return path


@pytest.fixture
def op_map(monkeypatch, aliases_file):
    """The commands package offers this map: the test commands and the real alias command."""
    ops = {"Test": dict(TEST_COMMANDS), "Utilities": {"alias": alias_module.IOpAlias}}
    monkeypatch.setattr(velkor.cmds, "OP_MAP", ops, raising=False)
    return ops


@pytest.fixture
def fake_host(op_map):
    state = FakeHost()
    state.dispatch = Dispatch()
    return state


@pytest.fixture
def run(fake_host):
    """Runs one typed line the way the host does."""

    async def run_line(line, state=None):
        word, _, rest = line.partition(" ")
        return await fake_host.dispatch.runop(word, rest, state or fake_host)

    return run_line
