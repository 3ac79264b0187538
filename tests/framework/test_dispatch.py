"""Command lines through `Dispatch`, end to end against a small host."""

import json

import pytest

import velkor.cmds
from velkor.cmds.dispatch import Dispatch


def invalid(word):
    return {"error": f"Invalid arguments for '{word}'. See help for usage."}


async def test_a_line_reaches_its_command(run):
    assert await run("t-pair AAPL") == ["AAPL", "two"]
    assert await run('t-rec a "b c" ""') == {"words": ["a", "b c", ""]}


async def test_dispatch_reads_op_map_when_created(monkeypatch, op_map):
    d = Dispatch()
    assert d.d.ops is op_map
    monkeypatch.setattr(velkor.cmds, "OP_MAP", {"Other": {}})
    assert d.d.ops is op_map
    assert Dispatch().d.ops == {"Other": {}}


@pytest.mark.parametrize(
    "kind, value", [("map", {}), ("list", []), ("false", False), ("zero", 0), ("text", "")]
)
async def test_empty_answers_are_returned_as_they_are(run, kind, value):
    assert await run(f"t-empty {kind}") == value


@pytest.mark.parametrize("line", ["t-pair", "t-duo", "t-empty"])
async def test_arguments_that_do_not_fit_get_the_invalid_arguments_answer(run, fake_host, line):
    assert line in fake_host.dispatch.d.fullOps or line in fake_host.dispatch.d.totalOps
    assert await run(line) == invalid(line)


async def test_a_command_that_ran_and_answered_none_answers_none(run, fake_host):
    quiet = velkor.cmds.OP_MAP["Test"]["t-quiet"]
    quiet.runs.clear()
    assert await run("t-quiet") is None
    assert quiet.runs == [fake_host]


async def test_gateway_commands_are_refused_while_disconnected(run, fake_host):
    fake_host.connected = False
    with pytest.raises(ConnectionError) as caught:
        await run("t-gated")
    assert str(caught.value) == (
        "Command 'IOpGated' requires a live market data gateway (e.g. --ibkr). "
        "Start velkor with --ibkr to enable this command."
    )
    fake_host.connected = True
    assert await run("t-gated") == "ran"


async def test_errors_of_a_command_reach_the_caller(run):
    with pytest.raises(RuntimeError, match="boom"):
        await run("t-fail")


@pytest.mark.parametrize("cmd, args", [(None, ""), (5, ""), ("t-rec", None), ("t-rec", ["a"])])
async def test_word_and_argument_text_must_be_text(fake_host, cmd, args):
    with pytest.raises(TypeError):
        await fake_host.dispatch.runop(cmd, args, fake_host)


async def test_unknown_words_answer_none_quietly(run, logs):
    assert await run("nosuchword some words") is None
    assert logs == []


async def test_command_words_never_fall_back_to_aliases(run):
    # "evict" is a command word and a built-in alias name.
    assert await run("evict AAPL") == {"words": ["AAPL"]}
    assert (await run("alias evict"))["result"] == {"words": ["*", "-1", "0"]}


async def test_alias_runs_get_the_name_and_the_argument_text_as_typed(fake_host, monkeypatch):
    seen = []
    library = fake_host.dispatch.d

    class Spy:
        fullOps = library.fullOps
        totalOps = library.totalOps

        async def runop(self, word, text, state, refused=None):
            seen.append((word, text))
            return None if word != "alias" else "alias ran"

    fake_host.dispatch.d = Spy()
    assert await fake_host.dispatch.runop("buy-spx", "", fake_host) == "alias ran"
    assert await fake_host.dispatch.runop("buy-spx", "5  10  ", fake_host) == "alias ran"
    assert seen == [
        ("buy-spx", ""),
        ("alias", "buy-spx"),
        ("buy-spx", "5  10  "),
        ("alias", "buy-spx 5  10"),
    ]


async def test_builtin_alias_through_the_fallback(run):
    result = await run("buy-spx")
    assert result == {
        "alias": "buy-spx",
        "command": "fast spx c :1 0 :2*",
        "result": {"words": ["spx", "c", ":1", "0", ":2*"]},
        "action": "execute",
    }


async def test_user_aliases_with_template_variables(run, aliases_file):
    aliases_file.parent.mkdir(parents=True)
    aliases_file.write_text(
        json.dumps({"scan": "t-rec $1 $2", "shout": "t-rec $@ !", "wide": "t-rec $12 $0"})
    )
    assert (await run("scan AAPL MSFT"))["result"] == {"words": ["AAPL", "MSFT"]}
    assert (await run("scan AAPL"))["result"] == {"words": ["AAPL", "$2"]}
    assert (await run("scan"))["command"] == "t-rec $1 $2"
    assert (await run('shout hello "big world"'))["result"] == {
        "words": ["hello", "big", "world", "!"]
    }
    assert (await run("wide a"))["command"] == "t-rec a2 $0"


async def test_aliases_added_while_running_are_found_on_the_next_line(run, aliases_file):
    assert await run("later") is None
    aliases_file.parent.mkdir(parents=True)
    aliases_file.write_text('{"later": "t-rec now"}')
    assert (await run("later"))["result"] == {"words": ["now"]}


async def test_circular_aliases_are_stopped(run, aliases_file):
    aliases_file.parent.mkdir(parents=True)
    aliases_file.write_text(json.dumps({"ping": "pong", "pong": "ping", "self": "alias self"}))
    outer = await run("ping")
    assert outer["action"] == "execute"
    assert outer["error"] == "Circular alias: ping"
    assert outer["result"]["result"] == {"error": "Circular alias: ping", "action": "error"}
    assert (await run("self"))["error"] == "Circular alias: self"
    # Nothing stays marked as running.
    assert (await run("ping"))["error"] == "Circular alias: ping"
