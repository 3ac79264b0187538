"""The `set` command: one host call per run, then the answer for the action taken."""

import pytest

from velkor.cmds.utilities.set import IOpSetEnvironment


class Host:
    connected = True
    ib = cache = None

    def __init__(self, **settings):
        self.localvars = dict(settings)
        self.calls = []

    def updateGlobalStateVariable(self, key, value):
        self.calls.append((key, value))
        if value == "":
            self.localvars.pop(key, None)
        elif value is not None:
            self.localvars[key] = value.upper()  # the host may store something else


async def run(host, key="", val=""):
    command = IOpSetEnvironment(host)
    command.key, command.val = key, val
    return await command.run()


@pytest.mark.parametrize(
    "key, val, call, answer",
    [
        ("", "", ("", None), {"settings": {"a": 1, "b": 2}, "action": "list"}),
        ("BP3", [], ("BP3", None), {"key": "BP3", "value": None, "action": "get"}),
        ("b", [], ("b", None), {"key": "b", "value": 2, "action": "get"}),
        (
            "MYKEY",
            ["myvalue", "more"],
            ("MYKEY", "myvalue"),
            {"key": "MYKEY", "value": "myvalue", "previous_value": None, "action": "set"},
        ),
        ("a", ["x"], ("a", "x"), {"key": "a", "value": "x", "previous_value": 1, "action": "set"}),
        ("a", [""], ("a", ""), {"key": "a", "previous_value": 1, "action": "delete"}),
        ("", ["v"], ("", "v"), {"key": "", "value": "v", "previous_value": None, "action": "set"}),
    ],
)
async def test_actions(key, val, call, answer):
    host = Host(b=2, a=1)
    assert await run(host, key, val) == answer
    assert host.calls == [call]
    assert list(answer) == list(await run(Host(b=2, a=1), key, val))


async def test_host_errors_pass_through():
    class Failing(Host):
        def updateGlobalStateVariable(self, key, value):
            raise RuntimeError("no")

    with pytest.raises(RuntimeError):
        await run(Failing(), "a", ["1"])


async def test_through_the_terminal_host(offline_sim_host):
    assert await offline_sim_host.runop("set", "roundto 2") == {
        "key": "roundto",
        "value": "2",
        "previous_value": None,
        "action": "set",
    }
    assert (await offline_sim_host.runop("set", 'roundto ""'))["action"] == "delete"
    assert (
        IOpSetEnvironment.__doc__.splitlines()[0]
        == "Read or write a global environment setting for the current session."
    )
