"""
Command: kline

Category: Live Market Quotes
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpKline(velkor.cmds.base.IOp):
    """
    Show the recent price bars of a symbol from the broker's bar history.

        Usage:
            kline <symbol> [size] [count]

        Arguments:
            * symbol: Symbol (or quote row like :3) to show bars for
            * size: Bar size: a number and a unit, s (seconds), m (minutes),
                    h (hours), d (days) or w (weeks) (default: 1d)
            * count: Number of bars to show, 1 to 1000 (default: 20)

        Returns:
            symbol, barSize, count and bars (date, open, high, low, close,
            volume, average, barCount for each bar, oldest first).

        Examples:
            # The last 20 daily bars of AAPL
            kline AAPL

            # The last 30 five-minute bars of SPY
            kline SPY 5m 30
    """

    sym: object = dataclasses.field(init=False)
    size: object = dataclasses.field(init=False)
    count: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Live Market Quotes'

    __command_names__: list = ['kline']
