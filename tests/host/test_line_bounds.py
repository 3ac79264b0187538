"""How much of a line the terminal takes: at the prompt as it is typed (a paste the terminal
does not bracket comes as keys), and from a pipe as it arrives. Past the line bound the rest of
the line is dropped as it comes, the refusal said once, and the terminal serves on."""

import io
import os
import select
import time
import tracemalloc

import pytest
from prompt_toolkit.key_binding import KeyPress
from prompt_toolkit.keys import Keys

from support import bounds
from support.terminal import AtTerminal
from velkor.cli.terminal.prompt import readBoundedLine
from velkor.cli.keyboard import coalesced, pastesAsTheyCome


def keys(text: str) -> list[KeyPress]:
    return [KeyPress(c, c) for c in text]


@pytest.mark.parametrize(
    "presses, handed",
    [
        (keys("abc"), [(Keys.BracketedPaste, "abc")]),
        (keys("a"), [("a", "a")]),  # a key typed alone stays a key
        (
            [*keys("ab"), KeyPress(Keys.ControlM, "\r"), *keys("cd")],
            [(Keys.BracketedPaste, "ab"), (Keys.ControlM, "\r"), (Keys.BracketedPaste, "cd")],
        ),
        (  # Escape and the key after it are one chord (Meta-b): never part of a paste
            [KeyPress(Keys.Escape, "\x1b"), *keys("bxy")],
            [(Keys.Escape, "\x1b"), ("b", "b"), (Keys.BracketedPaste, "xy")],
        ),
        (
            [*keys("a"), KeyPress("\x7f", "\x7f"), *keys("b")],
            [("a", "a"), ("\x7f", "\x7f"), ("b", "b")],
        ),
    ],
)
def test_a_read_of_plain_characters_reaches_the_editor_as_one_paste(presses, handed):
    assert [(p.key, p.data) for p in coalesced(presses)] == handed


class Endless(io.RawIOBase):
    """`size` bytes of "x" without a newline, then `tail`, made as they are read."""

    def __init__(self, size: int, tail: bytes):
        self.left, self.tail = size, tail

    def readable(self):
        return True

    def readinto(self, into):
        if self.left:
            n = min(len(into), self.left)
            into[:n] = b"x" * n
            self.left -= n
            return n
        n = min(len(into), len(self.tail))
        into[:n], self.tail = self.tail[:n], self.tail[n:]
        return n


def test_a_piped_line_past_the_bound_is_dropped_as_it_arrives():
    stream = io.TextIOWrapper(io.BufferedReader(Endless(64 << 20, b"\nnext\n")))
    tracemalloc.start()
    try:
        line, cut = readBoundedLine(stream, 1000)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (len(line), cut) == (1000, True)
    assert peak < 2 << 20, peak  # 64 MiB went by, never held
    assert readBoundedLine(stream, 1000) == ("next\n", False)
    assert readBoundedLine(stream, 1000) == ("", False)


@pytest.mark.parametrize(
    "text, answered",
    [
        ("x" * 10 + "\n", ("x" * 10 + "\n", False)),  # the bound itself, with its newline
        ("x" * 11 + "\n", ("x" * 10, True)),
        ("x" * 10, ("x" * 10, False)),  # a last line without a newline
        ("x" * 11, ("x" * 10, True)),
    ],
)
def test_the_line_bound_piped(text, answered):
    assert readBoundedLine(io.StringIO(text), 10) == answered


def test_a_piped_line_past_the_bound_is_refused_once_and_the_next_order_placed(run_terminal):
    done = run_terminal("alias " + "x" * 3_000_000, "buy AAPL 1 LMT 100", "orders")
    out = done.stdout + done.stderr
    assert out.count("Command line too long") == 1, out[-2000:]
    assert "more than 101000 characters (MAX_LINE_LENGTH)" in out and "3000006" not in out
    assert "Submitted" in out and "BUY" in out  # the order after it was placed
    assert done.returncode == 1  # the refused line counts as failed


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS"))


def type_while_reading(term: AtTerminal, data: bytes, piece: int = 4096) -> None:
    """Types `data` a read's worth at a time as a terminal without bracketed paste sends a paste,
    reading the screen meanwhile so that the terminal never waits to draw."""
    for start in range(0, len(data), piece):
        term.type(data[start : start + piece])
        term.drain()


@pytest.mark.parametrize("bracketed", [False, True], ids=["unbracketed", "bracketed"])
def test_a_paste_past_the_bound_at_the_prompt_is_refused_once_and_takes_no_memory(
    tmp_path, bracketed
):
    """A paste the terminal does not bracket once grew the terminal fourfold each time its
    length doubled: the line editor kept a copy of the line for each key. A bracketed one was
    gathered whole before the editor saw it, its end looked for through all of it at each read."""
    term = AtTerminal(tmp_path, env={"TERMINAL_PROG_MAX_LINE_LENGTH": "20000"})
    term.read_until("velkor>")
    term.answer("alias", "}")  # the start is done: what it holds is the baseline
    before = rss_kib(term.proc.pid)
    pasted = b"alias " + b"x" * (200 << 10)
    type_while_reading(
        term, (b"\x1b[200~" + pasted + b"\x1b[201~" if bracketed else pasted) + b"\r"
    )
    said = term.read_until("MAX_LINE_LENGTH")
    assert "more than 20000 characters" in said
    screen = term.answer("buy AAPL 1 LMT 100", "PreSubmitted")  # the prompt serves on: an order
    grown = rss_kib(term.proc.pid) - before
    term.type(b"\x04")
    assert term.finish() == 0
    assert "'orderType': 'LMT'" in "\n".join(screen), screen
    assert "MAX_LINE_LENGTH" not in "\n".join(screen) + term.seen  # said once
    assert grown < 20 << 10, f"{grown} KiB"


class Parsed:
    """A prompt input's parser, its bracketed pastes handed over as they come."""

    def __init__(self):
        from prompt_toolkit.input.vt100_parser import Vt100Parser

        self.presses = []
        self.vt100_parser = Vt100Parser(self.presses.append)
        pastesAsTheyCome(self)

    def pasted(self) -> str:
        return "".join(p.data for p in self.presses if p.key == Keys.BracketedPaste)


def test_a_bracketed_paste_is_handed_over_as_it_comes_and_holds_nothing():
    """A paste's end mark and a line end split between reads are kept whole, what follows the
    paste is read as keys, and a bracket never closed holds no more than an end mark's width
    however much comes (it once gathered 20 MiB in 300 s, looking for its end through it all)."""
    parsed = Parsed()
    for read in ["\x1b[200~one\r", "\ntwo\x1b[2", "01~x"]:
        parsed.vt100_parser.feed(read)
    assert parsed.pasted() == "one\r\ntwo" and parsed.presses[-1].key == "x"
    assert all("\r\n" in p.data or "\r" not in p.data for p in parsed.presses)
    never = Parsed()
    never.vt100_parser.feed("\x1b[200~")
    piece = "y" * 1024
    for _ in range(20 << 10):  # 20 MiB, a KiB a read
        never.vt100_parser.feed(piece)
        assert len(never.vt100_parser._paste_buffer) < 8
    assert len(never.presses) == 20 << 10 and never.vt100_parser._in_bracketed_paste
