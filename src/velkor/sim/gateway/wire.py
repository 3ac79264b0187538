"""The broker API's wire format: after the greeting, every message is a 4-byte big-endian length
and that many bytes of NUL-terminated text fields, the first field the message id.

`frame(fields)` writes one message; `Fields` reads one field by field, raising
`MalformedMessage` for anything the protocol cannot hold (a missing field, a number that is no
number), so that a session can refuse the peer instead of guessing.
"""

from __future__ import annotations

import dataclasses
import math
import re
import struct
from decimal import Decimal

from ib_async.decoder import Decoder
from ib_async.util import UNSET_DOUBLE, UNSET_INTEGER

# The greeting a client opens with, before its version range.
GREETING = b"API\0"
# Larger messages close the connection that sent them (bytes; 1 MiB). No request comes near it.
MAX_MESSAGE_BYTES = 1 << 20

_LENGTH = struct.Struct(">I")
# A whole number as a client writes one: ASCII digits, a minus sign before them. Python's own
# reading takes more (spaces around, "+", "_" between digits, every script's digits: " 8" and
# the Arabic-Indic "\u0663" read as 8 and 3), which no client writes for a number it means.
_WHOLE = re.compile(r"-?[0-9]+")
_PARSER = Decoder(None, 0)  # only its `parse`, which types a record's text fields by their defaults


class MalformedMessage(ValueError):
    """A message that does not follow the protocol."""


def text(value) -> str:
    """One field as the protocol writes it: unset numbers and None as empty text, flags as 1/0."""
    kind = type(value)
    if kind is str:  # most fields, first: a chain's answer writes hundreds of thousands
        return value.replace("\0", "")
    if kind is int:
        return "" if value == UNSET_INTEGER else str(value)
    if kind is float:
        return "" if math.isnan(value) or value == UNSET_DOUBLE else str(value)
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return "" if value == UNSET_INTEGER else str(value)
    if isinstance(value, float):
        if math.isnan(value) or value == UNSET_DOUBLE:
            return ""
        return str(value)
    if isinstance(value, Decimal):
        return str(value)
    return str(value).replace("\0", "")


def payload(fields) -> bytes:
    """The fields as a message carries them, each NUL-terminated."""
    texts = list(map(text, fields))
    texts.append("")  # each field's terminator, the last one's too
    return "\0".join(texts).encode()


def frame(fields) -> bytes:
    """One message: the length prefix and the fields."""
    body = payload(fields)
    return _LENGTH.pack(len(body)) + body


def frameOf(head, rest: bytes) -> bytes:
    """One message of the fields `head`, then of `rest`, the payload of the others made
    already (`payload`)."""
    body = payload(head) + rest
    return _LENGTH.pack(len(body)) + body


def wholeNumber(text: str) -> int | None:
    """The whole number a field writes, None when it is not one as the protocol writes it."""
    return int(text) if _WHOLE.fullmatch(text) else None


def length(prefix: bytes) -> int:
    """The payload length a prefix announces, checked against `MAX_MESSAGE_BYTES`."""
    (size,) = _LENGTH.unpack(prefix)
    if size > MAX_MESSAGE_BYTES:
        raise MalformedMessage(
            f"a message of {size} bytes is over MAX_MESSAGE_BYTES ({MAX_MESSAGE_BYTES})"
        )
    return size


def split(payload: bytes) -> list[str]:
    """The text fields of one message payload."""
    try:
        body = payload.decode()
    except UnicodeDecodeError as error:
        raise MalformedMessage(f"a message that is not UTF-8 text ({error.reason})") from None
    if not body.endswith("\0"):
        raise MalformedMessage("a message whose last field is not terminated")
    return body[:-1].split("\0")


def versionRange(payload: bytes) -> tuple[int, int]:
    """The client's "vMIN..MAX [options]" range of protocol versions."""
    words = payload.decode(errors="replace").split()
    if not words or not words[0].startswith("v"):
        raise MalformedMessage(f"a greeting without a version range: {payload[:40]!r}")
    low, dots, high = words[0][1:].partition("..")
    try:
        return (int(low), int(high)) if dots else (int(low), int(low))
    except ValueError:
        raise MalformedMessage(f"an unreadable version range: {words[0][:40]!r}") from None


def typed(record):
    """A record whose fields were set from text, each converted to its default's type (as the
    client library converts the records it reads; its "Infinite" is a number too)."""
    for name in (f.name for f in dataclasses.fields(record)):
        if getattr(record, name) == "Infinite":
            setattr(record, name, "inf")
    try:
        _PARSER.parse(record)
    except ValueError as error:
        raise MalformedMessage(f"a field that is not of its type ({error})") from None
    return record


class Fields:
    """Reads one message field by field."""

    def __init__(self, fields: list[str]):
        self._fields = fields
        self._at = 0

    def text(self) -> str:
        if self._at >= len(self._fields):
            raise MalformedMessage(f"message {self._fields[0]} ends early")
        value = self._fields[self._at]
        self._at += 1
        return value

    def int(self, empty: int = 0) -> int:
        value = self.text()
        if not value:
            return empty
        number = wholeNumber(value)
        if number is None:
            raise MalformedMessage(f"{value[:40]!r} is not a whole number")
        return number

    def float(self, empty: float = UNSET_DOUBLE) -> float:
        value = self.text()
        if not value:
            return empty
        if value == "Infinite":
            return math.inf
        try:
            return float(value)
        except ValueError:
            raise MalformedMessage(f"{value[:40]!r} is not a number") from None

    def bool(self) -> bool:
        return bool(self.int())

    def count(self, limit: int = 1000) -> int:
        """A count of repeated items that follow (legs, parameters): at most `limit`."""
        n = self.int()
        if not 0 <= n <= limit:
            raise MalformedMessage(f"a count of {n} items")
        return n

    def texts(self, n: int) -> list[str]:
        return [self.text() for _ in range(n)]

    def all(self) -> list[str]:
        """Every field of the message, the message id first, wherever reading stands."""
        return list(self._fields)
