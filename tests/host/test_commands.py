"""Command words run through the host as the terminal runs them."""

import pytest

pytest.importorskip("velkor.cmds.dispatch")


async def test_unknown_word_answers_nothing(sim_host):
    assert await sim_host.runop("nosuch", "a b") is None


def test_piped_terminal_runs_aliases_and_shows_help(run_terminal):
    done = run_terminal("alias al alias", "al", "?", "? alias", "nosuch")
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "'action': 'set'" in out and "'action': 'execute'" in out
    assert "\nUtilities: alias" in out and "Usage: alias [cmd] [args...]" in out
    assert out.rstrip().endswith("error: unknown command 'nosuch'")
