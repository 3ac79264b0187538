"""Python's spelling of values in a text (a time, a time zone, a view of a map's keys, an object
with its address) as a person reads it, and control characters made visible, never obeyed."""

from __future__ import annotations

import ast
import datetime as _dt
import re
import zoneinfo

_NEGATIVE_ZERO = re.compile(r"-0(\.0*)?%?")
_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
# An object's quoted form with its address (`<coroutine object doit at 0x7f6b…>`), and the word
# "object" between its kind and its name.
_ADDRESS = re.compile(r"<([^<>]*?) at 0x[0-9a-fA-F]+>")
_OBJECT_NAMED = re.compile(r"^(\S+) object (?=\S)")
# Python's spelling of a time zone, of a time (its numbers and zone), of a view of a map's keys,
# values or items, and the marks that tell a text that may hold one (`spelled`).
_ZONE = (
    r"datetime\.timezone\.utc|datetime\.timezone\(datetime\.timedelta\([^()]*\)(?:, '[^']*')?\)"
    r"|<DstTzInfo '[^']+' [^<>]*>|<StaticTzInfo '[^']+'[^<>]*>|<UTC>|zoneinfo\.ZoneInfo\(key='[^']+'\)"
)
_ZONE_TEXT = re.compile(_ZONE)
_DATETIME = re.compile(
    r"datetime\.datetime\((\d+), (\d+), (\d+)(?:, (\d+))?(?:, (\d+))?(?:, (\d+))?(?:, (\d+))?"
    rf"(?:, tzinfo=({_ZONE}))?(?:, fold=\d)?\)"
)
_PYTZ = re.compile(
    r"<DstTzInfo '([^']+)' [A-Za-z]+(?:(-?\d+) days?, )?(\d+):(\d\d):(\d\d) (?:STD|DST)>"
)
_KEYS_VIEW = re.compile(r"dict_(?:keys|values|items)\(\[(.*?)\]\)")
_QUOTED_WORD = re.compile(r"'([^'\\]*)'")
_PYTHON_SPELLINGS = ("datetime.", "TzInfo", "ZoneInfo(", "<UTC>", "dict_", " at 0x")
_SPELLING_MARK = re.compile("|".join(map(re.escape, _PYTHON_SPELLINGS)))
NEW_YORK = zoneinfo.ZoneInfo("America/New_York")


def plainText(s: str) -> str:
    """Text as it is, but with control characters made visible: outside data must not steer the
    terminal. A negative zero a command wrote as text is zero; an object's address is no part
    of what a person reads (`<coroutine object doit at 0x7f…>` reads `<coroutine doit>`)."""
    if s.isprintable() and not s.startswith("-0") and _SPELLING_MARK.search(s) is None:
        return s  # most texts: nothing to change
    if _NEGATIVE_ZERO.fullmatch(s):
        return s[1:]
    return forScreen(s)


def visible(text: str) -> str:
    """`text` with every control character that would steer the reader's terminal (an escape
    sequence, NUL, ^C, ^D, a carriage return, DEL, the C1 controls) written as its escape
    ("\\x1b"); line breaks and tabs stay. Whatever a typed line or outside data puts in a
    line the terminal writes is shown, never obeyed."""
    if _CONTROL.search(text) is None:
        return text
    return _CONTROL.sub(lambda m: m.group().encode("unicode_escape").decode(), text)


def forScreen(text: str) -> str:
    """The one spelling of a text the terminal shows (an answer's words, a log line, a line of its
    own): Python's own spelling of the values in it, a record's form among them, as a person
    reads them (`spelled`), and control characters written as their escapes (`visible`)."""
    return visible(spelled(text))


# Where a value a message ends in may begin: the message's start, or after its ": ".
_LITERAL_START = re.compile(r"(?:^|(?<=: ))[\[{(]")


def spokenLiterals(text: str) -> str:
    """A message that ends in a value written in Python's form (a map, a list: "Placed results:
    []", "[1] Parsed: {'id': 1, ...}") with that value in words ("none", "id 1, symbol AAPL"), for
    the terminal's own "done:" lines; the log keeps the message as it was written."""
    for found in _LITERAL_START.finditer(text):
        try:
            value = _literal(text[found.start() :].strip())
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            continue
        if isinstance(value, (dict, list, tuple, set)):
            return text[: found.start()] + _spoken(value)
    return text


def _literal(text: str):
    """The value a text writes in Python's form, as `ast.literal_eval` reads it (containers,
    constants, signed numbers, `set()`), read by module functions: its own nested functions name
    one another, a cycle the collector had to find after every "done:" line."""
    return _value(ast.parse(text.lstrip(" \t"), mode="eval").body)


def _value(node):
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Tuple):
        return tuple(map(_value, node.elts))
    if isinstance(node, ast.List):
        return list(map(_value, node.elts))
    if isinstance(node, ast.Set):
        return set(map(_value, node.elts))
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "set":
        if not node.args and not node.keywords:
            return set()
    elif isinstance(node, ast.Dict) and None not in node.keys:
        return dict(zip(map(_value, node.keys), map(_value, node.values)))
    elif isinstance(node, ast.UnaryOp):
        return _signed(node)
    elif isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub)):
        left, right = _signed(node.left), _number(node.right)
        if isinstance(left, (int, float)) and isinstance(right, complex):
            return left + right if isinstance(node.op, ast.Add) else left - right
    raise ValueError(f"not a literal: {type(node).__name__}")


def _number(node):
    value = node.value if isinstance(node, ast.Constant) else None
    if type(value) in (int, float, complex):
        return value
    raise ValueError("not a number")


def _signed(node):
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, (ast.UAdd, ast.USub)):
        operand = _number(node.operand)
        return +operand if isinstance(node.op, ast.UAdd) else -operand
    return _number(node)


def _spoken(value, nested: bool = False) -> str:
    if isinstance(value, (dict, list, tuple, set)):
        if not value:
            return "none"
        if isinstance(value, dict):
            said = ", ".join(f"{key} {_spoken(each, True)}" for key, each in value.items())
        else:
            said = ", ".join(_spoken(each, True) for each in value)
        return f"({said})" if nested else said
    if isinstance(value, bool):
        return "yes" if value else "no"
    return "unset" if value is None else str(value)


def spelled(text: str) -> str:
    """`text` with Python's spelling of values made readable, every other character kept: an
    object without its address (`withoutAddresses`), a time as a New York time
    (`datetime.datetime(2026, 12, 18, 20, 0, tzinfo=datetime.timezone.utc)` reads "2026-12-18
    15:00:00 EST"), a time zone by its name ("UTC", "US/Eastern"), a view of a map's keys as the
    keys (`dict_keys(['ASX', 'BMF'])` reads "ASX, BMF")."""
    if not any(mark in text for mark in _PYTHON_SPELLINGS):
        return text
    text = _DATETIME.sub(_newYorkTime, text)
    text = _ZONE_TEXT.sub(lambda m: _zoneName(m.group()), text)
    text = _KEYS_VIEW.sub(_viewItems, text)
    return withoutAddresses(text)


def _zone(spelling: str) -> _dt.tzinfo | None:
    """The zone Python's spelling of one names (None: one not read here)."""
    if spelling in ("datetime.timezone.utc", "<UTC>"):
        return _dt.UTC
    if spelling.startswith("datetime.timezone("):
        parts = dict(
            (k, int(v)) for k, v in re.findall(r"(days|seconds|microseconds)=(-?\d+)", spelling)
        )
        return _dt.timezone(_dt.timedelta(**parts))
    found = _PYTZ.fullmatch(spelling)
    if found:  # pytz names the offset in force for the time it is attached to
        zone, days, hours, minutes, seconds = found.groups()
        offset = int(days or 0) * 86400 + int(hours) * 3600 + int(minutes) * 60 + int(seconds)
        return _dt.timezone(_dt.timedelta(seconds=offset), found.group(1))
    named = re.search(r"'([^']+)'", spelling)
    if named:
        try:
            return zoneinfo.ZoneInfo(named.group(1))
        except (zoneinfo.ZoneInfoNotFoundError, ValueError):
            return None
    return None


def _zoneName(spelling: str) -> str:
    if spelling in ("datetime.timezone.utc", "<UTC>"):
        return "UTC"
    named = re.search(r"'([^']+)'", spelling)
    if named and not spelling.startswith("datetime.timezone("):
        return named.group(1)
    zone = _zone(spelling)
    return spelling if zone is None else zone.tzname(None) or spelling


def _newYorkTime(found: re.Match) -> str:
    numbers = [int(n) for n in found.groups()[:7] if n is not None]
    try:
        moment = _dt.datetime(*numbers)
    except (TypeError, ValueError):
        return found.group()
    if found.group(8) is None:  # a time of no zone stays as it is written
        return moment.strftime("%Y-%m-%d %H:%M:%S")
    zone = _zone(found.group(8))
    if zone is None:
        return found.group()
    there = moment.replace(tzinfo=zone).astimezone(NEW_YORK)
    return there.strftime("%Y-%m-%d %H:%M:%S %Z")


def _viewItems(found: re.Match) -> str:
    items = found.group(1)
    words = _QUOTED_WORD.findall(items)
    if _QUOTED_WORD.sub("", items).replace(",", "").strip():
        return f"[{items}]"  # items other than plain words: the list as written
    return ", ".join(words)


def withoutAddresses(text: str) -> str:
    """`text` with each object's address left out of its quoted form: `<coroutine object doit
    at 0x7f6b…>` reads `<coroutine doit>`, `<function f at 0x…>` reads `<function f>`."""
    if " at 0x" not in text:
        return text
    return _ADDRESS.sub(lambda m: f"<{_OBJECT_NAMED.sub(r'\1 ', m.group(1))}>", text)
