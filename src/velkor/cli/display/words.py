"""What the terminal adds to some commands' answers, by command word: the labels of their summary
rows, the columns that name a row, the tables that run in time; and what an answer holds (its
tables' sizes, whether it is large enough to draw off the event loop)."""

from __future__ import annotations

from collections.abc import Mapping

from velkor.helpers import boundSetting

from .shapes import SCALAR_KINDS, asMapping, isFrame, isTable

# The package holds the bound it reads (`velkor.cli.display.LARGE_ANSWER`), a setting of that name.
_SETTINGS = "velkor.cli.display"


# The summary rows some commands' tables end with, by command word. Their answers are the rows as
# records, which carry no row label: the terminal names them, the data rows staying unnamed.
SUMMARY_ROWS = {
    "positions": ("Total",),
    "executions": ("sum", "sum-buy", "sum-sell", "profit", "med", "mean"),
}


# The commands whose summary rows name themselves in a column of their own (`orders`' "Total"
# row, its id "Total"): kept under a cut, as the rows the terminal labels are.
SUMMARY_CELLS = {"orders": ("id", "Total")}


# The columns that name a row of some commands' tables, by command word, the first first: a table
# wider than the screen repeats beside each block of its columns as many of them as fit in two
# fifths of its width (the symbol, then what tells one option of it from another), so that a
# row's figures are read beside what they belong to.
KEY_COLUMNS = {
    "positions": ("sym", "strike", "PC", "date"),
    "orders": ("id", "sym", "strike", "PC"),
    "executions": ("symbol", "localSymbol"),
}


# The commands whose tables run in time, oldest first: at the prompt, a table taller than the
# screen shows its newest rows, the ones a trader looks for, in the same order.
NEWEST_LAST = frozenset({"kline"})


def rowLabels(word: str, result) -> list[str] | None:
    """The labels of an answer's rows, for a command whose table ends with summary rows."""
    labels = SUMMARY_ROWS.get(word)
    if not labels or isFrame(result) or not isTable(result) or len(result) <= len(labels):
        return None
    return [""] * (len(result) - len(labels)) + list(labels)


def tableSizes(result, depth: int = 0) -> set[int]:
    """The row counts of the tables an answer holds (a frame, a list of records, a list of maps
    drawn one after another: `report`'s groups, each with its legs), at any depth up to a few
    levels: a table the log showed with as many rows is the same table."""
    sizes: set[int] = set()
    if depth > 3:
        return sizes
    if isFrame(result) or isTable(result):
        sizes.add(len(result))
        return sizes
    fields = asMapping(result)
    if fields is not None:
        for value in fields.values():
            sizes |= tableSizes(value, depth + 1)
    elif isinstance(result, (list, tuple)):
        if result and all(asMapping(item) is not None for item in result[:50]):
            sizes.add(len(result))  # its rows drawn as blocks, but rows all the same
        for item in result[:50]:
            sizes |= tableSizes(item, depth + 1)
    return sizes


def isLarge(result) -> bool:
    """Whether an answer holds more than LARGE_ANSWER values (counted until there are more)."""
    budget = boundSetting(_SETTINGS, "LARGE_ANSWER")
    pending = [result]
    while pending:
        value = pending.pop()
        budget -= 1
        if budget < 0:
            return True
        kind = type(value)
        if kind in SCALAR_KINDS:
            continue
        if kind is dict:
            pending.extend(value.values())
            continue
        if isFrame(value):
            budget -= value.size
            continue
        if isinstance(value, Mapping):
            pending.extend(value.values())
        elif isinstance(value, (list, tuple, set, frozenset)):
            if len(value) > budget:
                return True
            pending.extend(value)
    return budget < 0
