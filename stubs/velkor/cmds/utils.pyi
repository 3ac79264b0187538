"""Helpers shared by the command modules."""



def clientColorsKey(clientId: object | None) -> tuple:
    """
    The host-cache key of a client's toolbar colours: ("colors", "client-<id>").
    """

def quoteGroupKey(name: object | None) -> tuple:
    """The host-cache key of the quote group `name`: ("quotes", name)."""

def clientSnapshotKey(clientId: object | None) -> tuple:
    """
    The host-cache key of a client's quote snapshot: ("quotes", "client-<id>").
    """

def quoteGroupMembers(record: object) -> list:
    """
    The member texts of a stored quote record: a contract map's contracts by quote key, any other record's own items.
    """

MAX_SYMBOLS: int = 10000

def expand_symbols(symbols: object) -> list:
    """
    The symbol texts that command words stand for: words trimmed, empty ones dropped, brace groups expanded ("SPY{C,P}" -> SPYC, SPYP); wildcards, row references and spreads pass through unchanged.
    """

def addRowSafe(df: object, label: object | None, row: object) -> object:
    """
    A new frame: `df` with one more row at its end under `label`, holding the values of `row` by column name (missing columns added) and no value elsewhere.
    """

def locate_row(df: object, candidates: object) -> object:
    """The first of `candidates` that is a row label of `df`, or None."""
