"""
Command: pelvantry

Category: Fundamentals

PE and PB percentile ranks over 5-year history from yfinance.
Ask for one symbol, or several for a side-by-side comparison.

Usage:
    pelvantry <symbol> [symbol...]

Examples:
    pelvantry AAPL
    pelvantry AAPL MSFT NVDA
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPelvantry(velkor.cmds.base.IOp):
    """
    PE and PB percentile ranks over 5-year history from yfinance.

        Shows where the current valuation sits within its five-year range: a higher
        percentile means more expensive relative to history. At least four quarters of
        financial data are needed; a longer history gives better percentiles.

        Several symbols give a side-by-side view: one symbol returns the PE and PB
        statistics directly, several return a list of results with the same fields per
        symbol.

        Usage:
            pelvantry <symbol> [symbol...]

        Parameters:
            symbol: One or more stock symbols (e.g., AAPL, MSFT, NVDA)

        Returns:
            current_price  Last close
            pe             current, percentile_5yr, forward_pe, min, max, median, mean, std
            pb             current, percentile_5yr, min, max, median, mean, std
            For several symbols: symbols, results (one entry per symbol), count

        Data source: Yahoo Finance data through yfinance (no IBKR gateway needed).

        Examples:
            pelvantry AAPL
            pelvantry AAPL MSFT NVDA
    """

    symbols: list = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbols' : 'symbol'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['pelvantry']
