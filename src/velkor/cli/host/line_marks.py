"""What a command line made, taken back when the line failed: a refused order, alert or paper
trade must not leave the quote row its symbol was looked up with, a predicate the engine refused
must not stay stored, and a group saved with none of the symbols asked for must not stay saved.

`LineMark` notes, as a line begins, what the host holds of each kind a line can make: the quote
table's rows (`QuoteTable.rowMark`), the stored predicates, the paper trades' symbols and the
saved quote groups of the host's cache. `takeBack` removes what was made since and answers it
named, for the terminal to say ("row :1 NVDA", "group g"). What a command had before the line
is never touched, and neither is what a line changed rather than made (a group it added to),
nor a row that work an earlier line left running entered meanwhile (`MAKING`)."""

from __future__ import annotations

from contextvars import ContextVar
from dataclasses import dataclass, field

from loguru import logger


@dataclass(eq=False)
class LineMark:
    rows: object  # the quote table's RowMark
    predicates: set
    papers: set
    groups: set
    # Why a name the line asked for was not served, by the name upper-cased ("MSFT started no
    # quote: the gateway has no market-data line left ..."), for the terminal to say (`noteCause`).
    causes: dict = field(default_factory=dict)


# The mark of the typed line whose work runs in this context (its command's tasks too), set by
# the terminal while the line runs: a row is taken back only by the line it was made under, never
# by a later line that failed while the runs an earlier one left going entered theirs.
MAKING: ContextVar[LineMark | None] = ContextVar("MAKING", default=None)


def noteCause(name: str, phrase: str) -> None:
    """Notes, for the typed line whose work runs in this context, why `name` was not served (the
    first cause noted for it holds)."""
    mark = MAKING.get()
    if mark is not None:
        mark.causes.setdefault(str(name).strip().upper(), phrase)


def _groupKeys(host) -> set:
    """The keys of the quote groups the cache holds (less the client's own snapshot of its rows,
    which follows the table as it changes)."""
    cache = host._cache
    if cache is None:
        return set()
    own = ("quotes", f"client-{host.clientId}")
    try:
        keys = list(cache)
    except Exception:  # an unusable cache holds no group
        return set()
    return {
        key
        for key in keys
        if isinstance(key, tuple) and len(key) == 2 and key[0] == "quotes" and key != own
    }


def lineMark(host) -> LineMark:
    return LineMark(
        host.rowMark(),
        set(host.crandivRuntime.report()[0]),
        set(host.paperLog),
        _groupKeys(host),
    )


def takeBack(host, mark: LineMark) -> list[str]:
    """Removes what was made since `mark`: the rows entered, the predicates stored, the paper
    symbols that hold no trade and the groups saved; answers each as the terminal names it."""
    taken: list[str] = []
    quotes = host.quotes
    table = host.quoteState
    made = quotes.madeUnder
    entered = [key for key in mark.rows.entered(table) if made.get(table[key]) is mark]
    if entered:
        taken += [f"row {quotes.quoteLabel(key, host.quoteState[key])}" for key in entered]
        quotes.takeOff(entered)
    runtime = host.crandivRuntime
    for pid in sorted(set(runtime.report()[0]) - mark.predicates):
        runtime.remove(pid)
        taken.append(f"predicate {pid}")
    for symbol in set(host.paperLog) - mark.papers:
        if not host.paperLog[symbol].trades:
            del host.paperLog[symbol]
    for key in sorted(_groupKeys(host) - mark.groups):
        try:
            host._cache.delete(key)
        except Exception as error:  # the cache refused: said, and the rest still taken back
            logger.warning("The group {} could not be taken back: {}", key[1], error)
            continue
        taken.append(f"group {key[1]}")
    return taken
