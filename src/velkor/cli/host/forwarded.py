"""Names the host keeps for its parts: the commands reach the quote table, the contracts, the
account and the orders on the host itself (`state.quoteState`, `state.qualify`)."""

from __future__ import annotations


class Forwarded:
    """A host attribute that stands for the attribute of the same name on one of its parts.

    Reading answers the part's own object (its live dict or list, its bound method), never a
    copy, so that a command that removes an entry removes it from the part. Assigning sets it on
    the part, so that a command or a test that replaces it replaces it for the part's own calls
    as well."""

    def __init__(self, part: str):
        self.part = part
        self.name = ""

    def __set_name__(self, owner, name: str) -> None:
        self.name = name

    def __get__(self, host, owner=None):
        if host is None:
            return self
        return getattr(getattr(host, self.part), self.name)

    def __set__(self, host, value) -> None:
        setattr(getattr(host, self.part), self.name, value)
