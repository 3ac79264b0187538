"""
Command: sec

Category: Fundamentals

Note: To list SEC filings (10-K, 10-Q, 8-K, etc.), use the `filings` command.
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpSec(velkor.cmds.base.IOp):
    """
    SEC EDGAR financial data from SEC XBRL filings.

        Fetches income statement data, key metrics and segment breakdowns from SEC EDGAR
        XBRL data through edgartools.

        Usage:
            sec <symbol> [year] [quarter] [periods]

        Parameters:
            symbol:  Stock symbol (e.g., MSFT, GOOGL, AAPL)
            year:    Year in YYYY format (optional, e.g., 2025)
            quarter: Quarter in q1-q4 format (optional, e.g., q1, q2)
            periods: Number of periods: p1 (single, default), p4, p8, all

        Modes:
            Single period (p1, default): uses the XBRL data of one filing for a detailed
                segment breakdown; returns the consolidated metrics and the segment data.
                Supports Revenue, Operating Income, Net Income and EPS.
            Multi-period (p4, p8, all): uses the company facts for historical trend data;
                returns trends with year-over-year and quarter-over-quarter comparisons,
                without a segment breakdown.

        Supported:
            US companies with 10-Q and 10-K filings (MSFT, GOOGL, META, AMZN, AAPL, NVDA,
            TSLA, PLTR and others); foreign issuers with 20-F filings (TSM, ASML and others).

        Returns:
            Single period: consolidated Revenue, Operating Income, Net Income and EPS;
                segments with revenue, cost and operating_income.
            Multi-period: the consolidated figures with the comparisons, and the filter
                information (year, quarters, periods).

        Data comes from SEC EDGAR XBRL through edgartools; no IBKR gateway is needed.
        SEC asks for a contact: the e-mail address in VELKOR_EDGAR_EMAIL is declared.

        Examples:
            sec MSFT            # latest quarter with segments
            sec MSFT p8         # last 8 quarters, trend
            sec MSFT 2025 q1    # Q1 2025
            sec GOOGL           # latest quarter with segments
            sec TSM             # foreign issuer with 20-F filings
    """

    symbol: object = dataclasses.field(init=False)
    year_input: object = dataclasses.field(init=False)
    quarter_input: object = dataclasses.field(init=False)
    periods_input: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['sec']
