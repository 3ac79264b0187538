"""Commands made with the command kit's builder (`cmd::Command`), and module parts."""

import dataclasses
import types

import pytest

import _vkcommand_test
from halvix.dispatch import NO_DEFAULT
from velkor.cmds.dispatch import Dispatch


@pytest.fixture
def built(registry, op_map, fake_host):
    """A command class built into a fresh module of the utilities package, offered as t-built."""

    def build(gateway=False, doc=None):
        module = types.ModuleType("velkor.cmds.utilities.t_built")
        module.__doc__ = doc
        cls = _vkcommand_test.build(module, gateway)
        op_map["Test"]["t-built"] = cls
        fake_host.dispatch = Dispatch()
        return module, cls

    return build


def test_class_module_and_registration(built, registry, fake_host):
    module, cls = built()
    assert module.IOpBuilt is cls and registry[-1] is cls
    assert module.__doc__ == "Command: t-built\n\nCategory: Utilities\n"
    assert (
        cls.__command_names__ == ["t-built", "t-made"] and cls.__command_category__ == "Utilities"
    )
    assert cls.__doc__ == "Looks up a symbol." and cls.__module__ == "velkor.cmds.utilities.t_built"
    # A class text given as it stands keeps it; the usage its declarations make goes beside it,
    # and the help display shows it under the text.
    usage = (
        "Usage:\n    t-built <symbol> [count] [tags...]\n\n"
        "Arguments:\n    * symbol: The symbol\n    * count: How many\n"
    )
    assert cls.__usage__ == usage
    shown = fake_host.dispatch.d.help("t-built")
    assert shown == "t-built\n\nLooks up a symbol.\n\n" + usage.rstrip()
    assert cls.requires_gateway is False and built(gateway=True)[1].requires_gateway is True
    assert built(doc="Own text.")[0].__doc__ == "Own text."


def test_help_text_gets_its_arguments_part_from_the_declarations(registry, fake_host):
    module = types.ModuleType("velkor.cmds.utilities.t_helped")
    help_text = (
        "Looks up.\n\n    Usage:\n        t-helped <symbol> [size]\n\n    Examples:\n        x\n"
    )
    cls = _vkcommand_test.build_with_help(module, help_text)
    assert cls.__doc__ == (
        "Looks up.\n\n    Usage:\n        t-helped <symbol> [size]\n\n"
        "    Arguments:\n"
        "        * symbol: Symbol to look up\n"
        "        * size: Bar size: a number and a unit,\n"
        "                or a word\n"
        "        * count: How many\n\n"
        "    Examples:\n        x\n"
    )
    # The parser still shows each argument's own desc.
    descs = [arg.desc for arg in cls.argmap(cls(fake_host))]
    assert descs == [None, "Bar size such as 1m", "How many", None]

    # Each argument's name in the help text, by field, for checking hand-written usage lines.
    assert cls.__shown_as__ == {"sym": "symbol", "size": "size", "count": "count", "rest": "rest"}

    with pytest.raises(Exception, match="IOpHelped.*no blank line after its Usage part"):
        _vkcommand_test.build_with_help(types.ModuleType("t_bare"), "Looks up.\n    Usage: all\n")


def test_help_text_without_usage_gets_the_line_the_declarations_make(registry):
    help_text = "Looks up.\n\n  Examples:\n    x\n  "
    cls = _vkcommand_test.build_with_help(
        types.ModuleType("velkor.cmds.utilities.t_own"), help_text
    )
    # Under the shown names, required in angle brackets, optional in square ones, a word list
    # with "..." in square ones (the parser takes none too); the headings take the indent of
    # the text's own, their lines four more.
    assert cls.__doc__ == (
        "Looks up.\n\n"
        "  Usage:\n      t-helped <symbol> [size] [count] [rest...]\n\n"
        "  Arguments:\n"
        "      * symbol: Symbol to look up\n"
        "      * size: Bar size: a number and a unit,\n"
        "              or a word\n"
        "      * count: How many\n\n"
        "  Examples:\n    x\n  "
    )
    with pytest.raises(Exception, match="IOpHelped.*no blank line after its summary"):
        _vkcommand_test.build_with_help(types.ModuleType("t_bare"), "Looks up.")


def test_each_argument_is_a_field_filled_by_its_descriptor(built, fake_host):
    _, cls = built()
    fields = {f.name: f for f in dataclasses.fields(cls)}
    dargs = cls.argmap(cls(fake_host))
    assert [d.name for d in dargs] == ["symbol", "count?", "*tags"]
    assert [d.field for d in dargs] == ["symbol", "count", "tags"] == list(fields)[1:]
    assert all(not fields[d.field].init for d in dargs)
    assert fields["symbol"].type is str and fields["symbol"].default is dataclasses.MISSING
    assert fields["count"].default is None
    symbol, count, tags = dargs
    assert (symbol.desc, symbol.default, symbol.convert("aapl")) == (
        "The symbol",
        NO_DEFAULT,
        "AAPL",
    )
    assert (count.errmsg, count.verify(0), count.verify(2)) == (
        "count must be positive",
        False,
        True,
    )
    assert tags.default == ["plain"] and tags.default is not cls.argmap(cls(fake_host))[2].default
    assert cls(fake_host).tags == ["plain"]


async def test_running_through_the_dispatcher(built, run, logs):
    built()
    assert await run("t-built aapl 3 x y") == {"symbol": "AAPL", "count": 3, "tags": ["x", "y"]}
    # The command changes its list of tags; the default of the next run is untouched.
    for _ in range(2):
        assert await run("t-built spy") == {"symbol": "SPY", "count": None, "tags": ["plain"]}
    assert await run("t-built FAIL") == {"error": "Cannot look up FAIL"}
    assert await run("t-built spy 0") == {
        "error": "Invalid arguments for 't-built'. See help for usage."
    }
    assert [(r.level, r.message) for r in logs] == [
        (
            "WARNING",
            "[t-built] count must be positive (0 is not a valid count). See help for usage.",
        )
    ]


async def test_gateway_refusal(built, run, fake_host):
    built(gateway=True)
    fake_host.connected = False
    with pytest.raises(
        ConnectionError, match="^Command 'IOpBuilt' requires a live market data gateway"
    ):
        await run("t-built spy")


def test_module_parts_run_after_the_body_in_name_order():
    assert _vkcommand_test.order == ["body", "alpha", "beta"]
    assert _vkcommand_test.alpha_answer() == 42
