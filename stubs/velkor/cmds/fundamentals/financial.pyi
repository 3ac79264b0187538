"""
Command: financial - yfinance-based financial data

Category: Fundamentals
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


REPORT_TYPES: list = ...

@dataclasses.dataclass
class IOpFinancial(velkor.cmds.base.IOp):
    """
    Get financial data using yfinance.

        Usage:
            financial <symbol> [report_type]

        Parameters:
            symbol      - Stock symbol (e.g., AAPL, MSFT, NVDA)
            report_type - Report type: info (default), statements, actions, estimates,
                          recommendations, ownership, news

        Returns:
            Dictionary with financial data.

        Examples:
            financial AAPL
            financial AAPL info
            financial AAPL statements
    """

    symbol: object = dataclasses.field(init=False)
    reportType: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['financial', 'fin', 'yf']


class YFinanceData:
    """Yahoo Finance data for one symbol, read through one yfinance ticker."""

    def __init__(self, symbol: object | None) -> None:
        """Applies the proxy setting and makes the ticker for `symbol`."""

    def get_info(self) -> object:
        """The ticker's info map, whole."""

    def get_statements(self) -> object:
        """Annual and quarterly income, balance and cash-flow statements."""

    def get_actions(self) -> object:
        """Get dividends and stock splits."""

    def get_estimates(self) -> object:
        """Get analyst estimates."""

    def get_recommendations(self) -> object:
        """Get analyst recommendations."""

    def get_ownership(self) -> object: ...

    def get_news(self) -> object:
        """Get news."""
