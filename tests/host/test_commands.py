"""The framework's own commands, run through the host as the terminal runs them."""

import pytest

pytest.importorskip("velkor.cmds.dispatch")


async def test_user_alias_runs_through_the_host(host, data_dir):
    assert await host.runop("alias", "al alias") == {"alias": "al", "command": "alias", "action": "set"}
    ran = await host.runop("al")
    assert ran["action"] == "execute" and ran["command"] == "alias"
    assert ran["result"]["action"] == "list" and "al" in ran["result"]["custom"]
    assert (data_dir.parent / "home" / ".velkor" / "aliases.json").is_file()


async def test_alias_arguments_and_unknown_targets(host):
    await host.runop("alias", "show alias $1")
    shown = await host.runop("show", "nosuch")
    assert shown["command"] == "alias nosuch" and shown["result"]["error"] == "Alias 'nosuch' not found"
    refused = await host.runop("alias", "ping pong")
    assert refused["action"] == "error" and refused["error"].startswith("Unknown command: 'pong'")


async def test_unknown_word_answers_nothing(host):
    assert await host.runop("nosuch", "a b") is None


def test_piped_terminal_runs_aliases_and_shows_help(run_terminal):
    done = run_terminal("alias al alias", "al", "?", "help alias", "nosuch")
    assert done.returncode == 1, done.stderr  # "nosuch" failed
    out = done.stdout
    assert "'action': 'set'" in out and "'action': 'execute'" in out
    assert "\nUtilities: alias" in out
    # The command's own usage section, and no generated one contradicting it.
    assert "\nUsage:\n    alias                           List all aliases\n" in out
    assert out.count("Usage:") == 1 and "(no description)" not in out
    assert out.rstrip().endswith("error: unknown command 'nosuch'")
