"""One day at the terminal: every command word, typed in the order a user would, through the piped
terminal on the simulated broker, with the outside services answered by local fakes. The session
is `session.txt` beside this file; the driver is `support.session`."""

import concurrent.futures
import re
import sys
from pathlib import Path

import pytest

pytest.importorskip("velkor.cmds.ralvonet")

from support.session import (  # noqa: E402
    CLOCKS,
    Launch,
    answers,
    check_session,
    run_session,
    service_environment,
    typed_words,
)
from support.simgateway import gateway_process  # noqa: E402


def test_the_session_uses_every_command_word():
    import velkor.cmds

    words = {word for category in velkor.cmds.OP_MAP.values() for word in category}
    assert words - typed_words() == set()


@pytest.mark.long
@pytest.mark.parametrize("when", sorted(CLOCKS))
def test_a_day_at_the_terminal(tmp_path, when):
    """The same day, on a clock behind the machine's and on one years ahead of it. Long (about
    25 s): every command word is typed at one terminal, each line waiting for its answer."""
    with service_environment(tmp_path, CLOCKS[when]) as env:
        done, messages = run_session(
            Launch(sys.executable, tmp_path, tmp_path / "data", env, CLOCKS[when])
        )
    check_session(done, messages, tmp_path / "data", Path(env["HOME"]))


@pytest.mark.long
def test_the_day_through_a_gateway_in_another_shell_answers_the_same(tmp_path):
    """`scripts/simgateway` in one shell, `scripts/terminal --ibkr` in another: every answer is
    the default terminal's (which starts the same gateway in its own process). The two days run
    side by side, on one set of stand-ins, each terminal with a home, a data folder and a filings
    cache of its own. Long (about 30 s): two whole days at the terminal, side by side."""
    with (
        service_environment(tmp_path) as env,
        gateway_process(sys.executable, env=env) as address,
        concurrent.futures.ThreadPoolExecutor(2) as pool,
    ):

        def day(name: str, args: tuple = ()) -> list[tuple[str, str]]:
            folder = tmp_path / name
            home = folder / "home"
            folder.mkdir()
            # A cache of the filings library's own too: under both, one cache is cleared by the
            # library as each loads it and written by both at once, and a day read an empty
            # answer from it ("Expecting value").
            env_of_day = dict(env, HOME=str(home), EDGAR_LOCAL_DATA_DIR=str(folder / "edgar"))
            done, messages = run_session(
                Launch(sys.executable, folder, folder / "data", env_of_day, args=args)
            )
            check_session(done, messages, folder / "data", home)
            return comparable(done.stdout, folder)

        default = pool.submit(day, "default")
        two_shells = pool.submit(day, "two shells", ("--ibkr", address))
        assert default.result() == two_shells.result()


# Where an order's id shows: the broker client gives ids from the counter of all its requests, and
# how many requests a line makes can depend on when the gateway's answers come. An id stands
# after its key (a key line of an answer, or a table row of several), in a Python form, in what
# the order commands log or answer ("Sent order", the scale-in's "sent order"), or after the
# command word that takes it.
ORDER_ID_PLACES = re.compile(
    r"^((?:orderId|order_id|new_order_id|id) +)(\d.*)$"
    r"|('orderId': |[Ss]ent order |^velkor> (?:modify|cancel) )(\d+)"
    r"|^( +)(\d+)(?= +(?:BUY|SELL) +[\d.,]+ )",  # a row of the orders a line placed
    re.M,
)
TASK_ID = re.compile(r"\bid(?:': |=)'([0-9a-f]{8})'|^velkor> mubrelt ([0-9a-f]{8})", re.M)
# What differs between any two runs by nature: where objects live in memory, the broker client's
# own account of the connection (its port, its traffic, its time), the commission of the
# synthetic fill, which the command draws at random, and the positions' P&L of the day, which the
# gateway sends when its figures move after a fill (-1 until then: a busy machine showed it
# before the figures came in one day and after in the other).
RUN_OWN = [
    (re.compile(r" at 0x[0-9a-f]+"), ""),
    (re.compile(r"^dailyPNL .*$", re.M), "dailyPNL <live>"),
    (re.compile(r"Disconnecting from [^,]+,.*? s\."), "Disconnecting from the gateway."),
    (re.compile(r"^(done: .*\(commission )[-\d.]+(\))$", re.M), r"\1<random>\2"),
]


def comparable(transcript: str, folder: Path) -> list[tuple[str, str]]:
    """A run's (line, answer) pairs without what differs between any two runs: its own folder,
    the random ids of its background tasks, the numbers the filings stand-in gives its filings,
    what `RUN_OWN` lists, and order ids (the rows of the orders a line placed included), which
    stand as the order of their first showing (with the columns they widen or narrow closed up)."""
    tasks = {task for pair in TASK_ID.findall(transcript) for task in pair if task}
    text = transcript.replace(str(folder), "<folder>")
    text = re.sub(r"\d{10}-\d{2}-\d{6}", "<accession>", text)
    for task in tasks:
        text = text.replace(task, "<task>")
    for pattern, replacement in RUN_OWN:
        text = pattern.sub(replacement, text)
    orders: dict[str, str] = {}

    def named(order: str) -> str:
        return orders.setdefault(order, f"<order {len(orders) + 1}>")

    def replace(m: re.Match) -> str:
        if m[5]:
            return m[5] + named(m[6])
        if m[1]:
            return m[1] + re.sub(r"\b\d+\b", lambda n: named(n[0]), m[2])
        return m[3] + named(m[4])

    text = re.sub(r" {2,}", " ", ORDER_ID_PLACES.sub(replace, text))
    return answers(text)
