"""Every command's help display has usage lines, and they name its arguments as its
declarations do: each placeholder (<name>, [name], <name...>, [--name]) is an argument's field
or the name the field is shown under in the help text (the class's __shown_as__, from
`.shown_as`). Many help texts are written by hand to a fixed wording, so this is what keeps
them and the parser together."""

import re
import sys

import pytest

import velkor.cmds

# Commands that take one word list and read it themselves, their help kept as written: their
# usage shows the words the command finds in that list (an order, a spread, a flag), which no
# declaration names.
OWN_WORD_LISTS = {"buy", "cancel", "chain", "dge", "drestavine", "expand", "modify"}

# Placeholders for a word that a command reads out of another argument's words.
READ_FROM = {
    ("sorvenna", "filename"): "the :load form's file is the first word of `predicate`",
    ("straddle", "strike1"): "the vertical form reads its two strikes from `widths`",
    ("straddle", "strike2"): "the vertical form reads its two strikes from `widths`",
    ("straddle", "offset1"): "the short vertical form reads its two offsets from `widths`",
    ("straddle", "offset2"): "the short vertical form reads its two offsets from `widths`",
    ("report", "stopPct"): "a number as the last word of `symbols` is the stop",
}


def commands():
    seen = {}
    for words in velkor.cmds.OP_MAP.values():
        for word, cls in words.items():
            seen.setdefault(cls, word)
    return sorted((word, cls) for cls, word in seen.items())


def help_display(word):
    """What "? word" shows: the command's text and its usage (its own, or the one its
    declarations make)."""
    from halvix.dispatch import Dispatch

    return Dispatch(velkor.cmds.OP_MAP).help(word)


def usage_lines(text):
    """The lines under each "Usage:" heading of a help text, up to the next blank line."""
    lines, found, under = (text or "").splitlines(), [], False
    for line in lines:
        if line.strip() == "Usage:":
            under = True
        elif not line.strip():
            under = False
        elif under:
            found.append(line.strip())
    return found


def groups(line):
    """The outermost <...> and [...] groups of a usage line, without their brackets."""
    found, depth, start = [], 0, 0
    for at, char in enumerate(line):
        if char in "<[":
            depth, start = depth + 1, (at + 1 if depth == 0 else start)
        elif char in ">]" and depth:
            depth -= 1
            if depth == 0:
                found.append(line[start:at])
    return found


def placeholder(group):
    """The argument a group names; None for a choice of words typed as they stand (call|put)."""
    if "|" in group:
        return None
    return group.removesuffix("...").strip().removeprefix("--")


def test_groups_and_placeholders_read_as_a_reader_does():
    line = "cmd <symbol> [count] <sym...> [pid ...] [--overwrite] [call|put] [[@] price]"
    assert [placeholder(g) for g in groups(line)] == [
        "symbol",
        "count",
        "sym",
        "pid",
        "overwrite",
        None,
        "[@] price",
    ]


@pytest.mark.parametrize(
    "word, cls", commands(), ids=lambda value: getattr(value, "__name__", value)
)
def test_every_usage_placeholder_names_an_argument(word, cls):
    # The help display and the module's own text: both show the command's usage.
    lines = usage_lines(help_display(word)) + usage_lines(sys.modules[cls.__module__].__doc__)
    assert usage_lines(help_display(word)), "the help display shows no usage"
    # argmap() describes the arguments of a command made without a host.
    dargs = cls.__new__(cls).argmap()
    declared = [darg.field for darg in dargs]
    if word in OWN_WORD_LISTS:
        assert [darg.name[0] for darg in dargs] == ["*"]
        return
    known = set(declared) | set(cls.__shown_as__.values())
    wrong = []
    for line in lines:
        assert line.split()[0] in cls.__command_names__, line
        for group in groups(line):
            name = placeholder(group)
            if name is None or (word, name) in READ_FROM:
                continue
            if not re.fullmatch(r"\w+", name) or name not in known:
                wrong.append(f"{group!r} in {line!r}")
    assert wrong == [], f"fields {declared}, shown as {cls.__shown_as__}"


def test_each_exemption_still_stands():
    # A placeholder listed as read from other words must still be in its command's usage.
    by_word = dict(commands())
    for word, name in READ_FROM:
        cls = by_word[word]
        lines = usage_lines(help_display(word)) + usage_lines(sys.modules[cls.__module__].__doc__)
        assert name in {placeholder(g) for line in lines for g in groups(line)}, (word, name)
