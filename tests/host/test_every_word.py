"""Every command word against what a trader gets wrong and what the world takes away: a surplus
word, a symbol or row that does not exist, a value of the wrong kind, and the outside services out
of reach. Each row of `every_word.txt` is one line through the terminal's own line runner, on the
terminal's host over the wire to the simulated gateway in a process of its own (the client
library's pacing on), with the outside services' addresses at a port that refuses.

A row's line either does what it says or fails: its answer holds the row's text, a failed line
counts in the exit status of a piped run (the terminal's count of failed lines), and what the line
left behind (quote rows, aliases, saved groups and snapshots, schedules, predicates, paper trades)
is what the row says, nothing where it failed unless the row names it.

The table, read as data: `[group]` starts a group (one host and one terminal for its rows, in
order: a row may stand on what an earlier one made); a row is

    word | case | line | text of the answer | status (0 ok, 1 failed) | left behind

where "left behind" is "-" (nothing), or what the line leaves, as `left()` names it ("row SPY",
"alias hi", "schedule y", ...), several separated by ", ", or "kept": the quotes a command keeps
even when it fails (their number depends on how far its runs got). A
"\\n" in the text stands for the line break between two lines said one under the other. A row
whose status is "pending" is not held yet; its text says why. `VELKOR_WORDS_RECORD=FILE` writes what each row answered to FILE (the
table as it ran: word, case, the answer's deciding line, status, left behind)."""

from __future__ import annotations

import asyncio
import contextlib
import io
import json
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

from support import bounds
from support.simgateway import gateway_process, paced_host

pytest.importorskip("velkor.cmds.ralvonet")

TABLE = Path(__file__).with_name("every_word.txt")
# One line's bound: far past its healthy figure (a few seconds at most for the slowest row).
ROW_WAIT = 60.0


@dataclass
class Row:
    word: str
    case: str
    line: str
    text: str
    status: str
    left: str
    number: int  # its line in the file


def read_table() -> dict[str, list[Row]]:
    groups: dict[str, list[Row]] = {}
    rows: list[Row] | None = None
    for number, raw in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        if text.startswith("[") and text.endswith("]"):
            rows = groups.setdefault(text[1:-1], [])
            continue
        cells = [cell.strip() for cell in text.split(" | ")]
        assert rows is not None and len(cells) == 6, f"{TABLE.name}:{number}: {raw!r}"
        cells[3] = cells[3].replace("\\n", "\n")  # lines said one under the other
        rows.append(Row(*cells, number=number))
    return groups


GROUPS = read_table()

# What each group's services are: every address at a port that refuses; the option-chain
# service's key is set in the groups that name it (else the commands that read it find none).
KEYED = {"indicators-keyed"}
# The groups with no speech service configured at all (elsewhere its address refuses).
UNSPOKEN = {"outcomes"}


def command_words() -> set[str]:
    import velkor.cmds.ralvonet  # noqa: F401
    import velkor.cmds

    return {word for words in velkor.cmds.OP_MAP.values() for word in words}


def test_the_table_covers_every_word():
    driven = {row.word for rows in GROUPS.values() for row in rows}
    assert command_words() - driven == set()


@pytest.fixture
def services_down(monkeypatch):
    with bounds.refusing_port() as port:
        refused = f"http://127.0.0.1:{port}"
        for name, value in {
            "HTTPS_PROXY": refused,
            "https_proxy": refused,
            "VELKOR_EDGAR_EMAIL": "desk@example.com",
            "EDGAR_BASE_URL": refused,
            "EDGAR_DATA_URL": refused,
            "VELKOR_TRADIER_URL": refused,
            "VELKOR_CHIRPA_URL": refused,
            "VELKOR_NASDAQ_URL": refused,
            "VELKOR_BROKER_SITE_URL": refused,
            "VELKOR_CONTRACT_TERMS_URL": refused,
        }.items():
            monkeypatch.setenv(name, value)
        # edgartools read its addresses when first imported: they are moved where it keeps them
        import edgar.config

        for name in ("SEC_BASE_URL", "SEC_DATA_URL", "SEC_ARCHIVE_URL", "SEC_XBRL_URL"):
            monkeypatch.setattr(edgar.config, name, refused)
        monkeypatch.delenv("TRADIER_KEY", raising=False)
        monkeypatch.delenv("NO_PROXY", raising=False)
        monkeypatch.delenv("no_proxy", raising=False)
        yield


@pytest.fixture
def quick_waits(monkeypatch):
    """The waits of commands on quotes that never come, short: a row's answer is the same."""
    from velkor.cli.host import quote_table
    from velkor.cmds.market_data import quote

    monkeypatch.setattr(quote, "ATTEMPT_LIMIT", 2)
    monkeypatch.setattr(quote, "ATTEMPT_PAUSE", 0.2)
    monkeypatch.setattr(quote_table, "FIRST_DATA_WAIT", 1.0)


class Screen(io.StringIO):
    """What the terminal wrote, its answers and its log lines in the order they came."""


@contextlib.contextmanager
def session_log(screen: Screen):
    """The terminal's log lines written to `screen`, as a piped run writes them beside its
    answers; the sink of the process as it was afterwards."""
    from loguru import logger

    from velkor.cli import terminal_log

    before = terminal_log.SINK
    sink = terminal_log.sessionLog(lambda: screen)
    try:
        yield sink
    finally:
        with contextlib.suppress(ValueError):
            logger.remove(sink.id)
        terminal_log.SINK = None if before is sink else None


def left(host, data_dir: Path) -> dict[str, set[str]]:
    """What lines leave behind, by kind: quote rows, aliases, saved groups and snapshots,
    schedules and background tasks, predicates, paper trades, set values."""
    from velkor.cmds.utilities import alias

    aliases = set()
    with contextlib.suppress(OSError, ValueError):
        aliases = set(json.loads(Path(alias.ALIASES_FILE).read_text()))
    saved = set()
    for key in list(host.cache):
        if isinstance(key, tuple) and len(key) == 2 and key[0] not in CACHED:
            if key != ("quotes", f"client-{host.clientId}"):  # the rows', kept as they change
                saved.add(f"{key[0]} {key[1]}")
    return {
        "row": set(host.quoteState),
        "alias": aliases,
        "saved": saved,
        "schedule": {str(task.name) for task in host.scheduler},
        "task": {str(task.name) for task in host.tasks},
        "predicate": {str(pid) for pid in host.crandivRuntime.report()[0]},
        "paper": {str(symbol) for symbol, entry in host.paperLog.items()},
        "set": set(host.localvars),
    }


# Records of the host's cache that are fetched data kept for later, not something a line made.
CACHED = {"chains", "qualified", "details", "strikes"}


def difference(before: dict[str, set[str]], after: dict[str, set[str]]) -> str:
    made = [f"{kind} {item}" for kind in after for item in sorted(after[kind] - before[kind])]
    return ", ".join(made) or "-"


def deciding_line(shown: str) -> str:
    """The line of an answer that says how it ended, for the record: its first error line, else
    its first line that is not a log line."""
    lines = [line for line in shown.splitlines() if line.strip()]
    for line in lines:
        if line.startswith("error"):
            return line
    answer = [line for line in lines if not re.match(r"\d\d:\d\d:\d\d \| ", line)]
    return (answer or lines or ["(nothing)"])[0]


@pytest.mark.long
@pytest.mark.parametrize("group", sorted(GROUPS))
def test_every_word_says_its_outcome(
    group, tmp_path, data_dir, services_down, quick_waits, monkeypatch
):
    """Long (about 10-20 s a group): a gateway process starts for each group, and each row waits
    for its line's answer. On a plain loop, as a piped run has it."""
    if group in KEYED:
        monkeypatch.setenv("TRADIER_KEY", "token")
    if group in UNSPOKEN:
        monkeypatch.delenv("VELKOR_CHIRPA_URL")
    monkeypatch.chdir(tmp_path)
    with gateway_process(sys.executable) as address:
        results = asyncio.run(run_group(GROUPS[group], address, data_dir, monkeypatch))
    record(group, results)
    wrong = [
        f"{TABLE.name}:{row.number} {row.line!r}: status {status}, left {made}\n{shown}"
        for row, shown, status, made in results
        if row.status != "pending"
        and (
            not said(row.text, shown) or status != row.status or not left_as_said(row, shown, made)
        )
    ]
    assert not wrong, "\n\n".join(wrong)


async def run_group(
    rows: list[Row], address: str, data_dir: Path, monkeypatch, cycles: dict | None = None
) -> list:
    """Each row's line through one terminal: (row, what it showed, its status, what it left).
    With `cycles`, every row's line runs once more afterwards, and what each second run left in
    cycles is noted in it by its line (`support.cycles`)."""
    from halvix import mirrolet

    from support.cycles import cycles_left, unfrozen_walks

    from velkor.cli import terminal_log
    from velkor.cli.__main__ import Terminal

    screen = Screen()
    results = []
    with session_log(screen):
        async with paced_host(address, data_dir) as host:
            monkeypatch.setattr(mirrolet, "CLOCK", host.scheduleNow)
            terminal = Terminal(host, out=screen)
            # With `cycles`, what stood before the rows is frozen out of the collector's looks:
            # what the first runs made is walked, and a cycle of theirs that a second run lets
            # go of is found with it.
            with unfrozen_walks() if cycles is not None else contextlib.nullcontext():
                for row in rows:
                    before, failures, start = left(host, data_dir), terminal.failures, screen.tell()
                    await bounds.within(
                        asyncio.wait_for(terminal.runLine(row.line), ROW_WAIT), row.line
                    )
                    await terminal_log.OUTPUT.drained()
                    await asyncio.sleep(0.05)  # what the line started has logged
                    await terminal_log.OUTPUT.drained()
                    shown = screen.getvalue()[start:]
                    status = "1" if terminal.failures > failures else "0"
                    results.append((row, shown, status, difference(before, left(host, data_dir))))
                for row in rows if cycles is not None else ():
                    with cycles_left() as cycles[f"{TABLE.name}:{row.number} {row.line}"]:
                        await bounds.within(
                            asyncio.wait_for(terminal.runLine(row.line), ROW_WAIT), row.line
                        )
                        await terminal_log.OUTPUT.drained()
                        await asyncio.sleep(0.05)
            terminal.leaving = True
    return results


@pytest.mark.long
@pytest.mark.parametrize("group", sorted(GROUPS))
def test_every_word_leaves_nothing_in_cycles(
    group, tmp_path, data_dir, services_down, quick_waits, monkeypatch
):
    """Long (about 10-20 s a group): each row's line once, then once more, each second run left
    to the collector alone: none leaves objects that only its pass frees (what a first run
    builds and keeps, a grammar or a library's tables, is built by then). The terminal freezes
    what outlives a full pass, and a cycle that dies frozen lasts until a review walks every
    object of the terminal."""
    from support.cycles import said

    if group in KEYED:
        monkeypatch.setenv("TRADIER_KEY", "token")
    if group in UNSPOKEN:
        monkeypatch.delenv("VELKOR_CHIRPA_URL")
    monkeypatch.chdir(tmp_path)
    found: dict = {}
    with gateway_process(sys.executable) as address:
        asyncio.run(run_group(GROUPS[group], address, data_dir, monkeypatch, found))
    assert sum(sum(left.values()) for left in found.values()) < 30, said(found)


def said(text: str, shown: str) -> bool:
    """Whether `shown` holds `text`, spaces that align columns read as one."""
    return squeezed(text) in squeezed(shown)


def squeezed(text: str) -> str:
    return re.sub(r"[ \t]+", " ", text)


def left_as_said(row: Row, shown: str, made: str) -> bool:
    """What the line left is the row's; "kept" (a command that keeps the quotes it added on the
    way, its runs over or not) any rows: those of runs that go on after its answer come later."""
    return row.left == "kept" or made == row.left


def record(group: str, results) -> None:
    path = os.environ.get("VELKOR_WORDS_RECORD")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as out:
        out.write(f"[{group}]\n")
        for row, shown, status, made in results:
            said = " ".join(deciding_line(shown).split())
            out.write(f"{row.word} | {row.case} | {row.line} | {said} | {status} | {made}\n")
    whole = os.environ.get("VELKOR_WORDS_SHOWN")
    if whole:  # every answer whole, for reading
        with open(whole, "a", encoding="utf-8") as out:
            for row, shown, status, made in results:
                out.write(f"=== [{group}] {row.line} -> {status} | {made}\n{shown}\n")
