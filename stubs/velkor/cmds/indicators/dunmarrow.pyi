"""
Command: dunmarrow

Category: Indicators
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


PERIOD_CONFIG: dict = ...

@dataclasses.dataclass
class IOpDunmarrow(velkor.cmds.base.IOp):
    """
    Dunmarrow / money flow analysis.

    Default (no period): today's intraday flow using 1m bars,
    aggregated into 30-min buckets. Shows net flow direction,
    MFI, and strongest inflow/outflow periods.

    Usage:
        dunmarrow <symbol> [period]

    Parameters:
        symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)
        period - 1d (default), 2d, 5d, 1w, 1mo, 3mo, 6mo, 1y

    Examples:
        dunmarrow AAPL
        dunmarrow AAPL 1w
        dunmarrow AAPL 1mo
    """

    symbol: object = dataclasses.field(init=False)
    period_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol', 'period_str' : 'period'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['dunmarrow']
