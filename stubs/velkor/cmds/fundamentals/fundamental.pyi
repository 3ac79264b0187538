"""
Command: fundamental

Category: Fundamentals
"""

from collections.abc import Coroutine
import dataclasses
from typing import Literal, TypeAlias

import velkor.cmds.base


VALID_REPORT_TYPES: list = ...

FUNDAMENTAL_REPORT_TYPES: TypeAlias = Literal[ReportsFinSummary, ReportsOwnership, ReportSnapshot, ReportsFinStatements, RESC, CalendarReport]

@dataclasses.dataclass
class IOpFundamental(velkor.cmds.base.IOp):
    """
    Fetch fundamental data for a stock from IBKR.

        Usage:
            fundamental <symbol> [report_type]

        Parameters:
            symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
            report_type: One of the six report types below (default: ReportSnapshot)

        Report types:
            ReportsFinSummary    - Financial summary
            ReportsOwnership     - Company's ownership structure
            ReportSnapshot       - Company's financial overview (default)
            ReportsFinStatements - Financial statements
            RESC                 - Analyst estimates
            CalendarReport       - Company's calendar

        Returns:
            symbol       The symbol requested
            report_type  The report type fetched
            data         Raw XML report
            count        Number of contracts processed (1)

        Data source: IBKR fundamental data (requires a connected gateway).

        Examples:
            fundamental AAPL
            fundamental AAPL ReportsFinSummary
            fundamental MSFT RESC
    """

    symbol: str = dataclasses.field(init=False)
    report_type: Literal[ReportsFinSummary, ReportsOwnership, ReportSnapshot, ReportsFinStatements, RESC, CalendarReport] = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['fundamental', 'fund']
