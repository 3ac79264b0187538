"""
Command: quentaro

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuentaro(velkor.cmds.base.IOp):
    """
    Save bar history for a symbol to disk using IBKR data APIs.

        Usage:
            quentaro <symbol> [back] [interval]

        Arguments:
            * symbol: Symbol to fetch historical data for
            * back: Number of days to look back (default: 7)
            * interval: Bar interval (default: '1 day')

        Returns:
            Dictionary with historical data and analysis (saved to bardb directory)

        Examples:
            # Get 7 days of daily bars
            quentaro AAPL

            # Get 30 days
            quentaro AAPL 30

            # Get 5 minute bars for 10 days
            quentaro /ES 10 "5 mins\"
    """

    symbol: str = dataclasses.field(init=False)
    back: int = dataclasses.field(init=False)
    interval: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Utilities'

    __command_names__: list = ['quentaro']


def wwma(values: object, n: object) -> object:
    """The Wilder moving average of `values` with period `n`."""

def atr(df: object, n: object = 14) -> object:
    """The average true range over `n` bars (Wilder smoothing)."""

def bollinger_bands(series: object, length: object | None = 20, num_stds: object | None = None, prefix: object | None = '') -> object:
    """Bollinger bands of `series`, one column per multiplier."""

def bollinger_zscore(series: object, length: object | None = 20) -> object:
    """The Bollinger z-score of `series` over `length` rows."""
