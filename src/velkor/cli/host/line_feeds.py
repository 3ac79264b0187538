"""What the market-data lines keep of each quote and each request, and how they name them."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from dataclasses import dataclass, field


def isNotice(code: int) -> bool:
    """An error message that is a notice about a request, not its refusal."""
    return 2100 <= code < 2200 or code in (10167, 10197)


@dataclass(eq=False)
class Feed:
    """What feeds one quote-table entry: its line, or the snapshot that stands in for one."""

    contract: object
    trader: bool  # the trader asked for it
    generic: str
    ticker: object = None  # the broker client's ticker (a stand-in until the request goes out)
    reqId: int | None = None  # the live line's request
    state: str = "new"  # asked, live, waiting (no line: a snapshot stands in), off
    started: asyncio.Future | None = None  # for a caller that waits: True once live, else False
    onTicker: Callable | None = None  # told when the broker client's ticker replaces the stand-in
    wanted: Callable[[], bool] = lambda: True  # whether its entry still stands in the table
    asks: int = 0  # requests asked for it: one waiting in the lane that a later one replaced stays
    answerWait: float = 0.0  # seconds its first answer is awaited (a caller waits on `started`)
    why: str = ""  # why it did not start
    # Told once its line is live (True), or refused or taken off (False).
    onSettled: Callable[[bool], object] | None = None
    line: object = None  # the command line that entered it: its requests go with that line's


@dataclass(eq=False)
class Request:
    """A market-data request this client sent."""

    contract: object
    generic: str
    snapshot: bool
    options: list = field(default_factory=list)
    feed: Feed | None = None  # the quote table's; None for a command's own
    conId: int = 0  # the contract's conId when it was asked (where the lines note it by conId)


def contractName(contract) -> str:
    local = getattr(contract, "localSymbol", "") or ""
    return local.replace(" ", "") or getattr(contract, "symbol", "") or str(contract)


def feedName(feed: Feed) -> str:
    return contractName(feed.contract)


def shortList(names: list[str], shown: int = 10) -> str:
    """The first `shown` names, and how many more: a warning that names hundreds stays short."""
    if len(names) <= shown:
        return ", ".join(names)
    return f"{', '.join(names[:shown])} and {len(names) - shown} more"
