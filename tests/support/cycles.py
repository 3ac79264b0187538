"""What lines leave in reference cycles: the objects that only a pass of the collector frees, named
by kind, for the tests that hold the terminal's ordinary lines to leaving none (the collector's
policy freezes what outlives a full pass, and a cycle that dies frozen waits for a review that
walks the whole heap).

    with unfrozen_walks():            # what stood before is left out of the looks
        for line in lines:            # a first run builds what lasts
            await terminal.runLine(line)
        for line in lines:
            with cycles_left() as found[line]:   # a Counter of kinds: "function m.f.<locals>.g"
                await terminal.runLine(line)
"""

from __future__ import annotations

import collections
import contextlib
import gc
import types

# Kinds that say nothing of where a cycle came from on their own: named only in the count.
CONTAINERS = {"builtins.cell", "builtins.dict", "builtins.list", "builtins.tuple", "builtins.set"}
CONTAINERS |= {"builtins.hamt", "builtins.hamt_bitmap_node", "builtins.hamt_array_node"}


def named(thing) -> str:
    """What an object in a cycle is: a function or method by its qualified name, a frame by its
    code, an exception by its class, anything else by its class's module and name."""
    if isinstance(thing, types.FunctionType):
        return f"function {thing.__module__}.{thing.__qualname__}"
    if isinstance(thing, types.MethodType):
        return f"method {type(thing.__self__).__qualname__}.{thing.__func__.__name__}"
    if isinstance(thing, types.FrameType):
        return f"frame {thing.f_code.co_filename}:{thing.f_code.co_qualname}"
    if isinstance(thing, (types.CoroutineType, types.GeneratorType, types.AsyncGeneratorType)):
        return f"{type(thing).__name__} {thing.__qualname__}"
    if isinstance(thing, BaseException):
        return f"exception {type(thing).__qualname__}"
    kind = type(thing)
    return f"{kind.__module__}.{kind.__qualname__}"


@contextlib.contextmanager
def unfrozen_walks():
    """While the block runs, what stood before it is frozen out of the collector's passes: each
    look of `cycles_left` walks what is new since, not the whole heap (a cycle that dies with a
    part of it frozen is not found: what is to be looked at is made inside the block)."""
    gc.collect()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


@contextlib.contextmanager
def cycles_left():
    """A Counter, filled when the block ends with the kinds of what the block left unreachable
    in cycles: what the collector's own passes found meanwhile counts too (kept for naming, not
    freed, while the block runs)."""
    left: collections.Counter = collections.Counter()
    gc.collect()
    gc.garbage.clear()
    debug = gc.get_debug()
    gc.set_debug(debug | gc.DEBUG_SAVEALL)
    try:
        yield left
    finally:
        gc.collect()
        gc.set_debug(debug)
        left.update(named(thing) for thing in gc.garbage)
        gc.garbage.clear()  # freed by the next pass


def said(found: dict, kinds: int = 12) -> str:
    """What each line left, for a failure's message: its count, then its telling kinds, the
    project's own first (`kinds` of them at most)."""
    lines = []
    for line, left in found.items():
        if left:
            telling = [
                (kind, count) for kind, count in left.most_common() if kind not in CONTAINERS
            ]
            telling.sort(key=lambda each: "velkor" not in each[0])  # stable: by count within
            shown = ", ".join(f"{count} {kind}" for kind, count in telling[:kinds])
            lines.append(f"{line!r}: {sum(left.values())} objects: {shown or 'containers'}")
    return "\n".join(lines)
