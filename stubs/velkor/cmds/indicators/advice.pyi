"""
Command: advice

Category: Indicators
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpAdviceMode(velkor.cmds.base.IOp):
    """
    Generate a market strength score based on active data metrics.

    Usage:
        advice [symbol ...]

    Arguments:
        * symbol: Optional symbols to run stats for (defaults to include default futures)

    Returns:
        Dictionary with market strength metrics including:
        - VWAP distances for calls and puts
        - VIX analysis
        - EMA crossovers for RTY, ES, NQ
        - Long/short signals

    Examples:
        # Run advice with defaults
        advice

        # Run advice for specific symbols
        advice SPX SPY
    """

    symbols: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['advice']
