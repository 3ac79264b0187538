"""The alias store and the `alias` command."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from velkor.cmds.utilities import alias as alias_module
from support import bounds
from velkor.cmds.utilities.alias import IOpAlias, is_alias

BUILTIN = ["buy-spx", "sell-spx", "evict", "clear-quotes"]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.encode() if isinstance(text, str) else text)


def alias_command(host, name="", args=()):
    cmd = IOpAlias(host)
    cmd.cmd = name
    cmd.args = list(args)
    return cmd


# ---- module constants ----------------------------------------------------------------------


def test_module_constants():
    assert alias_module.__doc__.startswith("Command: alias\n\nCategory: Utilities")
    assert list(alias_module._BUILTIN_ALIASES.items()) == [
        ("buy-spx", "fast spx c :1 0 :2*"),
        ("sell-spx", "evict SPXW* -1 0"),
        ("evict", "evict * -1 0"),
        ("clear-quotes", "plonter blahblah SPXW*"),
    ]
    assert IOpAlias.__command_names__ == ["alias"]
    assert IOpAlias.__command_category__ == "Utilities"
    assert IOpAlias.requires_gateway is False
    assert IOpAlias.__doc__.splitlines()[0] == "Define, list, and execute command aliases."
    assert "        alias <name> <command...>       Create or update an alias\n" in IOpAlias.__doc__


def test_the_alias_file_lies_in_the_home_directory(monkeypatch):
    # The data directory setting does not move it.
    monkeypatch.setenv("VELKOR_DATA_DIR", "/elsewhere")
    assert Path(alias_module.ALIASES_FILE) == Path.home() / ".velkor" / "aliases.json"


@pytest.mark.parametrize(
    "text, found", [("$1 $9 $@", ["1", "9", "@"]), ("$0 $12 $$1 $a", ["1", "1"])]
)
def test_template_pattern(text, found):
    assert alias_module._RE_TEMPLATE.findall(text) == found


# ---- is_alias and the store -----------------------------------------------------------------


def test_without_a_file(aliases_file, fake_host, logs):
    assert is_alias("buy-spx") and not is_alias("daytrade")
    assert alias_command(fake_host)._load_custom() == {}
    assert logs == []


@pytest.mark.parametrize(
    "content, names, custom, warned",
    [
        ('{"daytrade": "buy AAPL 100"}', {"daytrade": True}, {"daytrade": "buy AAPL 100"}, False),
        ('{"n": 5, "t": "x"}', {"n": True, "t": True}, {"t": "x"}, False),
        ('["daytrade"]', {"daytrade": False}, {}, False),
        ('{"daytrade": "buy', {"daytrade": False, "buy-spx": True}, {}, True),
        (b'{"caf\xe9": "x"}', {"caf\xe9": False}, {}, True),
    ],
)
def test_reading_the_user_file(aliases_file, fake_host, logs, content, names, custom, warned):
    write(aliases_file, content)
    for name, expected in names.items():
        assert is_alias(name) is expected
    assert logs == []
    assert alias_command(fake_host)._load_custom() == custom
    assert alias_command(fake_host)._load_custom() == custom
    warnings = logs.messages("WARNING")
    assert len(warnings) == (2 if warned else 0)
    assert all(m.startswith("Failed to load aliases.json: ") for m in warnings)


def test_is_alias_wants_text(aliases_file):
    with pytest.raises(TypeError):
        is_alias(None)


def test_save_writes_the_indented_form_atomically(aliases_file, fake_host):
    cmd = alias_command(fake_host)
    cmd._save_custom({})
    assert aliases_file.read_text() == "{}"
    write(aliases_file.with_suffix(".tmp"), "leftover")
    cmd._save_custom({"b": 'say "hé"\\', "a": "x"})
    assert (
        aliases_file.read_text(encoding="utf-8") == '{\n  "b": "say \\"hé\\"\\\\",\n  "a": "x"\n}'
    )
    assert not aliases_file.with_suffix(".tmp").exists()
    assert cmd._load_custom() == {"b": 'say "hé"\\', "a": "x"}


def test_a_failed_save_leaves_the_old_file_and_no_temporary(aliases_file, fake_host):
    write(aliases_file, '{"keep": "t-rec"}')
    cmd = alias_command(fake_host)
    with pytest.raises(TypeError):
        cmd._save_custom({"bad": object()})
    assert aliases_file.read_text() == '{"keep": "t-rec"}'
    aliases_file.unlink()
    (aliases_file / "inside").mkdir(parents=True)  # no file can be renamed over a full directory
    with pytest.raises(IsADirectoryError) as failed:
        cmd._save_custom({"new": "t-rec"})
    assert failed.value.filename2 == str(aliases_file)  # from the temporary to aliases.json
    assert [p.name for p in aliases_file.parent.iterdir()] == ["aliases.json"]


# ---- the alias command ----------------------------------------------------------------------


async def test_list_mode(run, aliases_file):
    answer = await run("alias")
    assert answer == {
        "aliases": dict(alias_module._BUILTIN_ALIASES),
        "builtin": BUILTIN,
        "custom": [],
        "action": "list",
    }
    write(aliases_file, '{"sell-spx": "t-rec mine", "daytrade": "t-rec AAPL"}')
    answer = await run('alias "" ignored')
    assert list(answer["aliases"]) == ["buy-spx", "sell-spx", "evict", "clear-quotes", "daytrade"]
    assert answer["aliases"]["sell-spx"] == "t-rec mine"
    assert answer["builtin"] == ["buy-spx", "evict", "clear-quotes"]
    assert answer["custom"] == ["sell-spx", "daytrade"]


async def test_unknown_name_without_words(run):
    assert await run("alias daytrade") == {
        "error": "Alias 'daytrade' not found",
        "available": ["buy-spx", "clear-quotes", "evict", "sell-spx"],
        "action": "error",
    }


async def test_set_then_run_then_delete(run, aliases_file):
    assert await run("alias daytrade t-rec AAPL 100") == {
        "alias": "daytrade",
        "command": "t-rec AAPL 100",
        "action": "set",
    }
    assert json.loads(aliases_file.read_text()) == {"daytrade": "t-rec AAPL 100"}
    assert (await run("daytrade"))["result"] == {"words": ["AAPL", "100"]}
    assert await run('alias daytrade ""') == {"alias": "daytrade", "action": "delete"}
    assert json.loads(aliases_file.read_text()) == {}


async def test_overriding_a_builtin_and_restoring_it(run):
    assert (await run('alias buy-spx "t-rec mine"'))["action"] == "set"
    assert (await run("buy-spx"))["command"] == "t-rec mine"
    assert await run('alias buy-spx ""') == {"alias": "buy-spx", "action": "delete"}
    assert (await run("alias buy-spx"))["command"] == "fast spx c :1 0 :2*"
    assert await run('alias buy-spx ""') == {
        "alias": "buy-spx",
        "note": "builtin alias restored",
        "action": "noop",
    }
    assert await run('alias ghost ""') == {
        "alias": "ghost",
        "note": "Alias 'ghost' not found",
        "action": "noop",
    }


@pytest.mark.parametrize(
    "line, error",
    [
        ("alias t-rec t-pair x", "'t-rec' is a built-in command"),
        ("alias alias t-rec", "'alias' is a built-in command"),
        ("alias x t-", "Unknown command: 't-'. Did you mean: t-duo, t-empty, t-fail?"),
        ("alias x quoet AAPL", "Unknown command: 'quoet'. Use '?' to list all commands."),
        ("alias x T-rec", "Unknown command: 'T-rec'. Use '?' to list all commands."),
        ("alias loop loop", "Unknown command: 'loop'. Use '?' to list all commands."),
        ("alias x $1", "Unknown command: '$1'. Use '?' to list all commands."),
    ],
)
async def test_definitions_that_are_refused(run, aliases_file, line, error):
    assert await run(line) == {"error": error, "action": "error"}
    assert not aliases_file.exists()


async def test_accepted_first_words(run, aliases_file):
    write(aliases_file, '{"mine": "t-rec"}')
    for line in [
        "alias a1 alias x",
        "alias a2 buy-spx 5",
        "alias a3 mine",
        'alias mine "mine again"',
        'alias blank "   "',
        'alias two "" ""',
    ]:
        assert (await run(line))["action"] == "set", line
    stored = json.loads(aliases_file.read_text())
    assert stored["blank"] == "   " and stored["two"] == " " and stored["mine"] == "mine again"


@pytest.mark.parametrize(
    "line, mode",
    [
        ("alias buy-spx", "execute"),
        # its text takes no argument: one typed would be dropped, so the line is refused
        ("alias buy-spx 5", "error"),
        ("alias buy-spx 5 10", "error"),
        ("alias buy-spx a\tb", "error"),
        ("alias scan-two 5 10", "execute"),
        ('alias buy-spx "t-rec a b"', "set"),
        ("alias newname t-rec", "set"),
    ],
)
async def test_execute_or_set(run, aliases_file, line, mode):
    write(aliases_file, '{"scan-two": "t-rec $1 $2"}')
    assert (await run(line))["action"] == mode


@pytest.mark.parametrize(
    "text, args, surplus",
    [
        ("t-rec", ["LMT", "150"], "unexpected words 'LMT', '150'"),
        ("t-rec $1", ["a", "b"], "unexpected word 'b'"),
        ("t-rec $2", ["a", "b", "c"], "unexpected word 'c'"),
    ],
)
async def test_arguments_no_variable_takes_refuse_the_line(run, aliases_file, text, args, surplus):
    # "daytrade LMT 150" of "buy AAPL 100" would buy at the midpoint: a dropped word can be a price
    write(aliases_file, json.dumps({"daytrade": text}))
    answer = await run("alias daytrade " + " ".join(args))
    assert answer == {
        "alias": "daytrade",
        "command": text,
        "error": f"Alias 'daytrade' ({text}) takes no such arguments: {surplus}; nothing run",
        "action": "error",
    }


async def test_a_corrupt_file_is_never_overwritten(run, aliases_file, logs):
    for content in ['{"daytrade": "t-rec', '["t-rec"]']:
        write(aliases_file, content)
        for line in ['alias new "t-rec x y"', 'alias daytrade ""']:
            answer = await run(line)
            assert answer["action"] == "error"
            assert answer["error"].startswith(f"Alias file {aliases_file} could not be read")
            assert aliases_file.read_text() == content
        assert (await run("alias buy-spx"))["action"] == "execute"


def test_terminals_changing_aliases_at_once_lose_no_change(tmp_path):
    """Long (about 8 s): two processes change 150 aliases each, every change taking the aliases
    file's lock."""
    home = tmp_path / "home"
    writer = Path(__file__).with_name("alias_writer.py")
    env = dict(os.environ, HOME=str(home))
    count = 150
    procs = [
        subprocess.Popen(
            [sys.executable, str(writer), tag, str(count)],
            env=env,
            stderr=subprocess.PIPE,
            text=True,
        )
        for tag in ("a", "b")
    ]
    for proc in procs:
        _, errors = bounds.finish(proc)
        assert proc.returncode == 0, errors
    folder = home / ".velkor"
    expected = {f"{tag}{i}": f"alias {i}" for tag in ("a", "b") for i in range(0, count, 2)}
    assert json.loads((folder / "aliases.json").read_text()) == expected
    assert sorted(p.name for p in folder.iterdir()) == ["aliases.json", "aliases.lock"]


@pytest.mark.parametrize(
    "line, answer",
    [
        ("alias a\ud800", {"error": "Alias 'a\ud800' not found", "action": "error"}),
        ('alias "ab\x00cd"', {"error": "Alias 'ab\x00cd' not found", "action": "error"}),
        ("alias \udcff\x00 t-rec", {"alias": "\udcff\x00", "command": "t-rec", "action": "set"}),
        (
            "alias x\udcff ab\x00c\ud800",
            {
                "error": "Unknown command: 'ab\x00c\ud800'. Use '?' to list all commands.",
                "action": "error",
            },
        ),
    ],
)
async def test_any_text_passes_through_the_alias_command(run, line, answer):
    got = await run(line)
    got.pop("available", None)
    assert got == answer


async def test_aliases_whose_text_has_no_utf8_form_are_stored_and_read_back(run, aliases_file):
    # As read from a "\ud800" escape of a valid file, or from terminal input that was not UTF-8.
    write(aliases_file, '{"old\\ud800": "t-rec x"}')
    assert (await run("alias new\udcff t-rec \udcff y"))["action"] == "set"
    stored = aliases_file.read_bytes()
    assert stored.decode("ascii") and b"\\udcff" in stored
    assert json.loads(stored) == {"old\ud800": "t-rec x", "new\udcff": "t-rec \udcff y"}
    assert (await run("new\udcff"))["result"] == {"words": ["\udcff", "y"]}
    assert (await run("alias"))["custom"] == ["old\ud800", "new\udcff"]


async def test_a_chain_of_aliases_reads_the_file_once_and_is_bounded(
    run, aliases_file, monkeypatch
):
    links = 40
    chain = {f"a{i}": f"a{i + 1}" for i in range(links)} | {f"a{links}": "t-rec end"}
    write(aliases_file, json.dumps(chain))
    reads = []
    read_bytes = Path.read_bytes
    monkeypatch.setattr(Path, "read_bytes", lambda path: reads.append(path) or read_bytes(path))

    answer = await run(f"a{links - 3}")  # four links, then the target command
    short_reads, reads[:] = len(reads), []
    for _ in range(4):
        answer = answer["result"]
    assert answer == {"words": ["end"]}

    most = alias_module._MAX_DEPTH
    answer = await run("a0")
    assert len(reads) == short_reads  # the later links use the first link's reading
    message = f"Alias chain longer than {most} aliases, at 'a{most}'"
    assert answer["error"] == message
    for _ in range(most):
        answer = answer["result"]
    assert answer == {"error": message, "action": "error"}
    assert alias_module._CHAIN.get() is None and IOpAlias._resolving == set()


# ---- execution ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "template, args, text",
    [
        ("scan $1 $2", ["AAPL", "MSFT"], "scan AAPL MSFT"),
        ("scan $1 $2", ["AAPL"], "scan AAPL $2"),
        ("say $@", ["hello", "big world"], "say hello big world"),
        ("x $12 $0", ["a"], "x a2 $0"),
        ("x $1", ["$2", "b"], "x $2"),
        ("evict * -1 0", ["X"], "evict * -1 0"),
        ("all $@", [], "all "),
    ],
)
def test_substitution(template, args, text):
    assert IOpAlias._subst(template, args) == text


@pytest.mark.parametrize("template, args", [(5, []), ("x", ("a",)), (None, [])])
def test_substitution_wants_text_and_a_list(template, args):
    with pytest.raises(TypeError):
        IOpAlias._subst(template, args)


@pytest.mark.parametrize(
    "text, command, words",
    [
        ("   t-rec a  b ", "   t-rec a  b ", ["a", "b"]),
        ("t-rec", "t-rec", []),
    ],
)
async def test_execute_splits_the_text(fake_host, text, command, words):
    answer = await alias_command(fake_host, "x")._execute(text)
    assert answer == {
        "alias": "x",
        "command": command,
        "result": {"words": words},
        "action": "execute",
    }


async def test_execute_failures_and_error_answers(fake_host):
    cmd = alias_command(fake_host, "x")
    answer = await cmd._execute("   ")
    assert answer["action"] == "error" and answer["error"].startswith("Target command failed: ")
    assert await cmd._execute("t-fail") == {
        "alias": "x",
        "command": "t-fail",
        "error": "Target command failed: boom",
        "action": "error",
    }
    fake_host.connected = False
    assert (await cmd._execute("t-gated"))["error"].startswith(
        "Target command failed: Command 'IOpGated'"
    )
    answer = await cmd._execute("t-pair")
    assert answer["result"] == {"error": "Invalid arguments for 't-pair'. See help for usage."}
    assert answer["error"] == answer["result"]["error"] and answer["action"] == "execute"
    assert (await cmd._execute("nosuchword"))["result"] is None
    assert IOpAlias._resolving == set()
    with pytest.raises(TypeError):
        await cmd._execute(None)


async def test_overlapping_and_cancelled_executions(fake_host, op_map):
    started = asyncio.Event()
    release = asyncio.Event()

    class Slow:
        def __init__(self, state):
            pass

        async def run(self):
            started.set()
            await release.wait()
            return "slow"

    op_map["Test"]["t-slow"] = Slow
    fake_host.dispatch = type(fake_host.dispatch)()
    first = asyncio.ensure_future(alias_command(fake_host, "s")._execute("t-slow"))
    await started.wait()
    assert await alias_command(fake_host, "s")._execute("t-slow") == {
        "error": "Circular alias: s",
        "action": "error",
    }
    release.set()
    assert (await first)["result"] == "slow"

    started.clear()
    release.clear()
    task = asyncio.ensure_future(alias_command(fake_host, "s")._execute("t-slow"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert IOpAlias._resolving == set()


async def test_set_and_delete_check_their_arguments(fake_host):
    cmd = alias_command(fake_host, "x")
    with pytest.raises(TypeError):
        cmd._set([], "t-rec")
    with pytest.raises(TypeError):
        cmd._set({}, 5)
    with pytest.raises(TypeError):
        cmd._delete(None)


# ---- on the terminal's host and simulated broker -------------------------------------------


async def test_user_alias_runs_through_the_host(sim_host, data_dir):
    assert await sim_host.runop("alias", "al alias") == {
        "alias": "al",
        "command": "alias",
        "action": "set",
    }
    ran = await sim_host.runop("al")
    assert ran["action"] == "execute" and ran["command"] == "alias"
    assert ran["result"]["action"] == "list" and "al" in ran["result"]["custom"]
    assert (data_dir.parent / "home" / ".velkor" / "aliases.json").is_file()


async def test_alias_arguments_and_unknown_targets(sim_host):
    await sim_host.runop("alias", "show alias $1")
    shown = await sim_host.runop("show", "nosuch")
    assert (
        shown["command"] == "alias nosuch"
        and shown["result"]["error"] == "Alias 'nosuch' not found"
    )
    refused = await sim_host.runop("alias", "ping pong")
    assert refused["action"] == "error" and refused["error"].startswith("Unknown command: 'pong'")


# ---- properties over any text ------------------------------------------------------------------

ANY_TEXT = st.text(st.characters(exclude_categories=()))  # every code point, lone surrogates too


@settings(
    max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(st.dictionaries(ANY_TEXT, ANY_TEXT, max_size=8))
@example({"\ud83d\ude00": "\udcff\x00", "\U0001f600": "x"})
def test_any_alias_map_is_stored_as_utf8_json_and_read_back(fake_host, aliases_file, aliases):
    cmd = alias_command(fake_host)
    cmd._save_custom(aliases)
    aliases_file.read_bytes().decode("utf-8")  # valid UTF-8, whatever the text held
    # As in any JSON text, a high and a low surrogate side by side read back as the one
    # character they encode.
    joined = {as_read(name): as_read(text) for name, text in aliases.items()}
    assert cmd._load_custom() == joined
    assert all(is_alias(name) for name in joined)


def as_read(text):
    return text.encode("utf-16", "surrogatepass").decode("utf-16", "surrogatepass")
