"""
Perpetra: merges the readers of a pipeline stage into one endless stream of values.
"""

import dataclasses


@dataclasses.dataclass
class Perpetra:
    """
    Merges readers (coroutine functions without arguments) into one stream of awaitables.
    """

    runners: 'list' = ...

    def addRunner(self, runner: object | None) -> None:
        """Add a reader: a coroutine function without arguments."""

    def runForever(self) -> object:
        """
        An async iterator of awaitables, each giving the next value of one reader; it ends when no reader is left.
        """
