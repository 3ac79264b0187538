"""
Command: earnings

Category: Fundamentals

Earnings calendar and quarterly EPS history from yfinance.

Usage:
    earnings <symbol>

Examples:
    earnings AAPL
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpEarnings(velkor.cmds.base.IOp):
    """
    Earnings calendar and quarterly EPS history from yfinance.

        Shows next earnings date, EPS/revenue estimates, up to 4 quarters
        of historical EPS actual vs estimate, and beat rate.

        Usage:
            earnings <symbol>

        Parameters:
            symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)

        Returns:
            next_earnings_date    Upcoming earnings date
            next_eps_estimate     avg/low/high EPS estimates
            next_revenue_estimate avg/low/high revenue estimates
            quarterly[]           EPS history with actual, estimate, surprise_pct
            beat_rate             eps_beat_count / eps_miss_count / eps_beat_pct

        Data source: yfinance (no IBKR gateway needed).

        Examples:
            earnings AAPL
            earnings MSFT
    """

    symbol: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['earnings']
