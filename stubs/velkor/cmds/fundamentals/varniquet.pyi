"""
Command: varniquet

Category: Fundamentals

Usage:
    varniquet <symbol> [count]

Examples:
    varniquet AAPL         # Recent insider transactions (default 20)
    varniquet AAPL 50      # Last 50 trades
    varniquet TSLA         # Tesla insider transactions
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpVarniquet(velkor.cmds.base.IOp):
    """
    SEC Form 4 insider transaction history.

        Retrieves recent insider buy/sell transactions from SEC Form 4
        filings for US-listed companies.

        Usage:
            varniquet <symbol> [count]

        Parameters:
            symbol  - Stock symbol (e.g., AAPL, TSLA, NVDA)
            count   - Number of trades to return (optional, default 20)

        Returns:
            symbol   Stock symbol
            count    Number of trades returned
            trades[] Transaction details: type, shares, price, value, date, insider

        Data source: SEC EDGAR Form 4 filings via edgartools (no IBKR gateway needed).

        Examples:
            varniquet AAPL         # Last 20 transactions
            varniquet AAPL 50      # Last 50 trades
            varniquet TSLA 100     # Last 100 trades
    """

    symbol: object = dataclasses.field(init=False)
    count_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol', 'count_str' : 'count'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['varniquet']
