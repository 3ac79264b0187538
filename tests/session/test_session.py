"""One day at the terminal: every command word, typed in the order a user would, through the piped
terminal on the simulated broker, with the outside services answered by local fakes. The session
is `session.txt` beside this file; the driver is `support.session`."""

import sys
from pathlib import Path

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support.session import (  # noqa: E402
    CLOCKS,
    check_session,
    run_session,
    service_environment,
    typed_words,
)


def test_the_session_uses_every_command_word():
    import velkor.cmds

    words = {word for category in velkor.cmds.OP_MAP.values() for word in category}
    assert words - typed_words() == set()


@pytest.mark.parametrize("when", sorted(CLOCKS))
def test_a_day_at_the_terminal(tmp_path, when):
    """The same day, on a clock behind the machine's and on one years ahead of it."""
    with service_environment(tmp_path, CLOCKS[when]) as env:
        done, messages = run_session(sys.executable, tmp_path, tmp_path / "data", env, CLOCKS[when])
    check_session(done, messages, tmp_path / "data", Path(env["HOME"]))
