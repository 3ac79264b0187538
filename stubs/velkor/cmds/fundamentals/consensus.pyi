"""
Command: consensus - Analyst consensus estimates and ratings.

Category: Fundamentals

Aggregates analyst recommendations, earnings estimates, beat/miss history, and valuation metrics from yfinance.

Usage:
    consensus <symbol>

Examples:
    consensus AAPL
    consensus MSFT
    consensus NVDA
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpConsensus(velkor.cmds.base.IOp):
    """
    Analyst consensus estimates and ratings summary.

        Aggregates price targets, EPS/revenue estimates, analyst ratings,
        beat/miss history, and valuation metrics from yfinance.

        Usage:
            consensus <symbol>

        Parameters:
            symbol - Stock symbol (e.g., AAPL, MSFT, NVDA)

        Returns:
            analyst_ratings     Rating breakdown (strongBuy/buy/hold/sell)
            price_target        Mean/high/low price targets
            eps_estimates       EPS estimates by period (0q, +1q, 0y, +1y)
            revenue_estimates   Revenue estimates by period
            revision_trend      EPS trend over 7/30/60/90 days
            revision_direction  Overall revision direction (rising/flat/falling/mixed)
            beat_miss_history   Historical EPS actual vs estimate
            valuation           Forward/trailing PE, market cap, EPS, beta

        Examples:
            consensus AAPL
            consensus MSFT
    """

    symbol: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['consensus']
