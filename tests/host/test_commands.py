"""Command words run through the host as the terminal runs them."""

import pytest

pytest.importorskip("velkor.cmds.dispatch")


async def test_unknown_word_answers_nothing(sim_host):
    assert await sim_host.runop("nosuch", "a b") is None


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
