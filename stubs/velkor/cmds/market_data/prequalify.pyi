"""
Command: prequalify

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPreQualify(velkor.cmds.base.IOp):
    """
    Pre-qualify FOP contracts ahead of time for same-day expiration trading.

        IBKR refuses to qualify valid FOP contracts on the day they expire, but we can cache them ahead of time.

        Usage:
            prequalify <symbol> [days] [--overwrite] [--verbose]

        Arguments:
            * symbol: Underlying symbol
            * --overwrite: Overwrite existing cache
            * --verbose: Verbose output

        Returns:
            Contracts pre-qualified and cached. No return value.

        Examples:
            prequalify AAPL

            # Pre-qualify for 30 days
            prequalify AAPL 30
    """

    symbol: str = dataclasses.field(init=False)
    days: int = dataclasses.field(init=False)
    verbose: bool = dataclasses.field(init=False)
    overwrite: bool = dataclasses.field(init=False)
    tradingClass: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['prequalify']
