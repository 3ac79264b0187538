"""
Command: news

Category: Fundamentals

Usage:
    news <symbol> [count]

Examples:
    news AAPL
    news AAPL 5
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpNews(velkor.cmds.base.IOp):
    """
    News articles for a stock via yfinance.

        Usage:
            news <symbol> [count]

        Parameters:
            symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
            count: Max articles to return (default: all)

        Returns:
            articles  List of articles (title, summary, provider, published, link)
            count     Number of articles

        Data source: Yahoo Finance through yfinance (no IBKR gateway needed).

        Examples:
            news AAPL
            news AAPL 5
    """

    symbol: object = dataclasses.field(init=False)
    count_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol', 'count_str' : 'count'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['news']
