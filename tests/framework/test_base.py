import asyncio
import dataclasses
import importlib
import sys
import types

import pytest

import velkor.cmds.portfolio
from halvix.dispatch import Op
from velkor.cmds.base import IOp, command

GATEWAY_TEXT = (
    "Command 'IOpDepthy' requires a live market data gateway (e.g. --ibkr). "
    "Start velkor with --ibkr to enable this command."
)


def make_class(module, name="IOpThing"):
    return type(name, (), {"__module__": module})


# ---- registration ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "names, expected",
    [
        ("quote", ["quote"]),
        (["quote"], ["quote"]),
        (["financial", "fin", "yf"], ["financial", "fin", "yf"]),
    ],
)
def test_names_become_a_list_in_order(registry, names, expected):
    cls = command(names=names, category="Test")(make_class("anywhere"))
    assert cls.__command_names__ == expected
    assert registry[-1] is cls


def test_a_list_of_names_is_stored_as_given(registry):
    names = ["a", "b"]
    cls = command(names, "Test")(make_class("anywhere"))
    assert cls.__command_names__ is names


@pytest.mark.parametrize(
    "module",
    ["velkor.cmds.portfolio.positions", "velkor.cmds.portfolio.sub.mod", "velkor.cmds.portfolio"],
)
def test_category_comes_from_the_package(registry, module):
    cls = make_class(module)
    assert command(names=["x"])(cls) is cls
    assert cls.__command_category__ == velkor.cmds.portfolio.CATEGORY
    assert registry[-1] is cls


@pytest.mark.parametrize(
    "module", ["velkor.cmds", "velkor.other.x", "Velkor.cmds.portfolio.x", "toplevel"]
)
def test_modules_outside_the_command_packages_are_refused(registry, module):
    before = list(registry)
    cls = make_class(module, "IOpStray")
    with pytest.raises(ValueError) as caught:
        command(names=["stray"])(cls)
    assert (
        str(caught.value) == "Command IOpStray must be in velkor.cmds.<category> package structure"
    )
    assert list(registry) == before
    assert not hasattr(cls, "__command_names__")


def test_a_command_module_outside_the_packages_fails_to_import(registry):
    before = list(registry)
    for _ in range(2):
        with pytest.raises(ValueError) as caught:
            importlib.import_module("_vkstray_command")
        assert (
            str(caught.value)
            == "Command IOpStray must be in velkor.cmds.<category> package structure"
        )
    assert "_vkstray_command" not in sys.modules
    assert list(registry) == before


def test_package_without_category(registry):
    with pytest.raises(
        ValueError, match=r"^Category package velkor\.cmds\.base must define CATEGORY constant$"
    ):
        command(names=["x"])(make_class("velkor.cmds.base.x"))


def test_package_whose_category_is_none(registry, monkeypatch):
    package = types.ModuleType("velkor.cmds.fakecat")
    package.CATEGORY = None
    monkeypatch.setitem(sys.modules, "velkor.cmds.fakecat", package)
    with pytest.raises(
        ValueError, match=r"^Category package velkor\.cmds\.fakecat must define CATEGORY"
    ):
        command(names=["x"])(make_class("velkor.cmds.fakecat.mod"))
    package.CATEGORY = ""
    assert command(names=["x"])(make_class("velkor.cmds.fakecat.mod")).__command_category__ == ""


def test_package_that_cannot_be_imported(registry):
    with pytest.raises(ValueError) as caught:
        command(names=["x"])(make_class("velkor.cmds.nosuchcategory.mod", "IOpLost"))
    assert (
        str(caught.value) == "Cannot import category package velkor.cmds.nosuchcategory for IOpLost"
    )
    assert isinstance(caught.value.__context__, ImportError)


def test_explicit_category_registers_anywhere(registry):
    cls = command(names=["x"], category="")(make_class("not.a.command.module"))
    assert cls.__command_category__ == ""


@pytest.mark.parametrize("category", [5, b"Test", type("Text", (str,), {})("Test")])
def test_category_must_be_plain_text(category):
    with pytest.raises(TypeError):
        command(names=["x"], category=category)


def test_decorating_twice_registers_twice(registry):
    cls = make_class("anywhere")
    decorate = command(names=["x"], category="Test")
    decorate(decorate(cls))
    assert registry[-2:] == [cls, cls]


# ---- IOp ---------------------------------------------------------------------------------


class Host:
    def __init__(self, connected):
        self.connected = connected
        self.ib = object()
        self.cache = object()


@dataclasses.dataclass
class IOpDepthy(IOp):
    requires_gateway = True
    sym: str = dataclasses.field(default=None, init=False)


@dataclasses.dataclass
class IOpPlain(IOp):
    count: int = 3


def test_iop_is_a_dataclass_with_state_first():
    assert issubclass(IOp, Op)
    assert [f.name for f in dataclasses.fields(IOp)] == ["state"]
    assert [f.name for f in dataclasses.fields(IOpPlain)] == ["state", "count"]
    assert IOp.requires_gateway is False
    with pytest.raises(TypeError):
        IOpPlain()


def test_commands_borrow_the_hosts_client_and_cache():
    host = Host(connected=False)
    cmd = IOpPlain(host)
    assert cmd.ib is host.ib and cmd.cache is host.cache


def test_gateway_commands_are_refused_while_disconnected():
    with pytest.raises(ConnectionError) as caught:
        IOpDepthy(Host(connected=False))
    assert str(caught.value) == GATEWAY_TEXT
    assert IOpDepthy(Host(connected=True)).ib is not None


def test_connected_is_not_read_for_other_commands():
    host = types.SimpleNamespace(ib=1, cache=2)
    assert IOpPlain(host).ib == 1
    with pytest.raises(AttributeError):
        IOpDepthy(host)


@pytest.mark.parametrize("state", [None, 0, ""])
def test_a_missing_host_fails_the_assertion(state):
    with pytest.raises(AssertionError) as caught:
        IOpPlain(state)
    assert caught.value.args == ()


async def test_runoplive_runs_through_the_hosts_dispatcher_with_opstate():
    calls = []

    class Dispatcher:
        async def runop(self, cmd, args, state):
            calls.append((cmd, args, state))
            return "answer"

    host = Host(connected=True)
    host.dispatch = Dispatcher()
    host.opstate = object()
    pending = IOpPlain(host).runoplive("rm", "AAPL")
    assert calls == []
    assert await pending == "answer"
    assert calls == [("rm", "AAPL", host.opstate)]
    assert await IOpPlain(host).runoplive("clear") == "answer"
    assert calls[-1] == ("clear", "", host.opstate)


def test_task_create_hands_everything_to_the_host():
    host = Host(connected=True)
    seen = []
    host.task_create = lambda *a, **kw: seen.append((a, kw)) or "id"
    assert IOpPlain(host).task_create("name", asyncio.sleep, schedule=5) == "id"
    assert seen == [(("name", asyncio.sleep), {"schedule": 5})]
