"""
Command: quote

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


ATTEMPT_LIMIT: int = 10

ATTEMPT_PAUSE: float = 1.33

@dataclasses.dataclass
class IOpQuote(velkor.cmds.base.IOp):
    """
    Quote: Run a temporary quote request and print results.

        Usage:
            quote <symbol...>

        Arguments:
            * symbol: One or more symbols to quote

        Returns:
            Quote results printed to console. No return value.

        Examples:
            # Quick quote
            quote AAPL

            # Multiple symbols
            quote AAPL MSFT NVDA
    """

    symbols: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['quote']
