"""
Command: investors

Category: Fundamentals

Usage:
    investors <cik_or_ticker>
    investors <cik_or_ticker> top <N>
    investors <cik_or_ticker> changes

Examples:
    investors BRK-B              # Berkshire's 13F portfolio
    investors 0001067983         # Same, by CIK
    investors BRK-B top 20       # Top 20 holdings
    investors BRK-B changes      # QoQ holdings comparison
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpInvestors(velkor.cmds.base.IOp):
    """
    SEC 13F institutional investor portfolio.

        Retrieves the latest 13F-HR filing for an institutional investment
        manager, showing their equity holdings, position values, and
        quarter-over-quarter changes.

        Usage:
            investors <cik_or_ticker>          # Portfolio snapshot
            investors <cik_or_ticker> top N    # Top N positions
            investors <cik_or_ticker> changes  # QoQ comparison

        Parameters:
            cik_or_ticker - SEC CIK number or stock ticker (e.g., 1067983, BRK-B)
            action        - 'top' or 'changes' (optional)
            limit         - Number of positions for 'top' (optional, default 20)

        Returns:
            Portfolio:   manager, cik, report_period, total_holdings,
                         total_value, holdings[]{issuer, ticker, value, shares, pct}
            Changes:     manager, cik, report_period, increased/reduced/unchanged

        Data source: SEC EDGAR 13F-HR filings via edgartools (no IBKR gateway needed).

        Examples:
            investors BRK-B              # Portfolio snapshot
            investors 0001067983         # Same, by CIK
            investors BRK-B top 20       # Top 20 holdings
            investors BRK-B changes      # QoQ comparison
    """

    symbol_or_cik: object = dataclasses.field(init=False)
    action: object = dataclasses.field(init=False)
    limit_val: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['investors']
