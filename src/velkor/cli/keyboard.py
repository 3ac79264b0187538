"""The prompt's keyboard: what reaches the line editor as it is typed, and how much of it.

A paste that the terminal does not bracket comes as one key per character. The line editor
costs a key binding's look-up for each and keeps a copy of the whole line in its undo history
for each, so a long paste once took minutes and gigabytes. Here a run of plain characters that
arrives in one read is handed over as the paste it is (one insertion), the undo history keeps
a bounded share of text, and the line being typed takes at most the line bound: past it the
rest of that line is dropped as it arrives (what was typed of it is cleared), the refusal is
said once, and the line does not run when it is entered. A bracketed paste is handed over as it
arrives, read by read, rather than gathered whole first (the input parser would look for the
paste's end through all it gathered at each read, and a bracket never closed would gather for
ever): its time is linear in its size, and the line bound holds it as any paste."""

from __future__ import annotations

from collections.abc import Callable

from prompt_toolkit.key_binding import KeyPress
from prompt_toolkit.keys import Keys
from velkor.helpers import boundSetting, secondsSetting

# Characters of line text the prompt's undo history holds across its steps, and the steps it
# holds: past either, the oldest steps are forgotten.
UNDO_CHARACTERS = 1_000_000
UNDO_STEPS = 1_000
# A line longer than LONG_LINE characters (a paste, as a rule) is drawn again at most once per
# LONG_LINE_DRAW_INTERVAL seconds while it grows: each drawing costs time and memory after its
# length, and a paste that comes in many reads would be drawn at each. Shorter lines are drawn
# at each key.
LONG_LINE = 1_000
LONG_LINE_DRAW_INTERVAL = 0.25


def _plain(press: KeyPress) -> bool:
    key = press.key
    return not isinstance(key, Keys) and len(key) == 1 and key == press.data and key.isprintable()


def coalesced(presses: list[KeyPress]) -> list[KeyPress]:
    """`presses` with each run of two or more plain characters made one paste of them (a key
    after Escape stays a key: Escape and it make one chord)."""
    out: list[KeyPress] = []
    run: list[str] = []

    def endRun() -> None:
        if len(run) == 1:
            out.append(KeyPress(run[0], run[0]))
        elif run:
            text = "".join(run)
            out.append(KeyPress(Keys.BracketedPaste, text))
        run.clear()

    for press in presses:
        chord = bool(out) and not run and out[-1].key == Keys.Escape
        if _plain(press) and not chord:
            run.append(press.data)
            continue
        endRun()
        out.append(press)
    endRun()
    return out


def readsAsPastes(keyboard) -> None:
    """Makes the prompt's input (`keyboard`) hand each read's runs of plain characters over at
    once; an input made so already is left as it is."""
    read = keyboard.read_keys
    if getattr(read, "coalesced", False):
        return

    def readKeys() -> list[KeyPress]:
        return coalesced(read())

    readKeys.coalesced = True
    keyboard.read_keys = readKeys


PASTE_END = "\x1b[201~"


def _heldBack(text: str) -> int:
    """How many characters at the end of `text` may begin the paste's end mark, or split a
    "\r\n" (which the editor makes one line end of): they wait for the next read."""
    for size in range(min(len(text), len(PASTE_END) - 1), 0, -1):
        if PASTE_END.startswith(text[-size:]):
            return size
    return 1 if text.endswith("\r") else 0


def pastesAsTheyCome(keyboard) -> None:
    """Makes the prompt's input (`keyboard`, whose parser is `vt100_parser`) hand a bracketed
    paste over in pieces, each read's as it comes; an input made so already, or one without such
    a parser, is left as it is."""
    parser = getattr(keyboard, "vt100_parser", None)
    if parser is None or getattr(parser.feed, "inPieces", False):
        return
    feed = parser.feed

    def feedInPieces(data: str) -> None:
        if not parser._in_bracketed_paste:
            feed(data)
            return
        held = parser._paste_buffer + data  # what was held back, and this read
        end = held.find(PASTE_END)
        if end < 0:
            keep = _heldBack(held)
            piece, parser._paste_buffer = held[: len(held) - keep], held[len(held) - keep :]
            if piece:
                parser.feed_key_callback(KeyPress(Keys.BracketedPaste, piece))
            return
        if end:
            parser.feed_key_callback(KeyPress(Keys.BracketedPaste, held[:end]))
        parser._in_bracketed_paste = False
        parser._paste_buffer = ""
        parser.feed(held[end + len(PASTE_END) :])

    setattr(feedInPieces, "inPieces", True)  # noqa: B010 (a mark on a function)
    parser.feed = feedInPieces


class LineBound:
    """Holds the prompt's buffer (of the application `app`) to `most()` characters a line. `refused(most)` is called once
    for a line that went past them; `overflowed` tells, when it is entered, that it must not
    run; `reset()` starts the next line."""

    def __init__(self, app, buffer, most: Callable[[], int], refused: Callable[[int], None]):
        self.app = app
        self.buffer = buffer
        self.most = most
        self.refused = refused
        self.overflowed = False
        self._insert = buffer.insert_text
        self._save = buffer.save_to_undo_stack
        buffer.insert_text = self.insert_text
        buffer.save_to_undo_stack = self.save_to_undo_stack

    def reset(self) -> None:
        self.overflowed = False
        self.app.min_redraw_interval = None

    def insert_text(self, data: str, *args, **kwargs) -> None:
        if self.overflowed:
            return  # the rest of a line already refused
        most = self.most()
        room = most - len(self.buffer.text)
        if len(data) > room:
            self.overflowed = True
            self.buffer.reset()  # nothing of it is kept, nor drawn again at each read
            self.app.min_redraw_interval = None
            self.refused(most)
            return
        self._insert(data, *args, **kwargs)
        long = len(self.buffer.text) > boundSetting(__name__, "LONG_LINE", least=0)
        self.app.min_redraw_interval = (
            secondsSetting(__name__, "LONG_LINE_DRAW_INTERVAL") if long else None
        )

    def save_to_undo_stack(self, *args, **kwargs) -> None:
        self._save(*args, **kwargs)
        steps = self.buffer._undo_stack  # the editor's own history: trimmed, never replaced
        most = boundSetting(__name__, "UNDO_CHARACTERS", least=0)
        count = boundSetting(__name__, "UNDO_STEPS", least=1)
        held = sum(len(text) for text, _ in steps)
        while len(steps) > 1 and (held > most or len(steps) > count):
            held -= len(steps.pop(0)[0])
