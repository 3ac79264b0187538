"""What the stream the terminal writes to is: a terminal (its width and height), one that takes
colour."""

from __future__ import annotations

import os


def colorWanted(stream) -> bool:
    """Colour only at a terminal, and not when NO_COLOR is set (to anything but the empty text)."""
    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def terminalWidth(stream) -> int | None:
    """The width of the terminal `stream` writes to, or None when it writes elsewhere."""
    try:
        if not stream.isatty():
            return None
        return os.get_terminal_size(stream.fileno()).columns
    except (AttributeError, ValueError, OSError):
        return None


def terminalHeight(stream) -> int | None:
    """The height of the terminal `stream` writes to, or None when it writes elsewhere."""
    try:
        if not stream.isatty():
            return None
        return os.get_terminal_size(stream.fileno()).lines
    except (AttributeError, ValueError, OSError):
        return None
