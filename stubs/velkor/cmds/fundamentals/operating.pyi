"""
Command: operating

Category: Fundamentals

Operating KPI trends over multiple quarters,
derived from the quarterly statements that yfinance provides.

Usage:
    operating <symbol> [periods]

Examples:
    operating AAPL
    operating AAPL p8
    operating MSFT p4
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpOperating(velkor.cmds.base.IOp):
    """
    Operating KPI trends over multiple quarters.

        Derives revenue, margins, EPS, ROE and ROA from the quarterly statements that
        yfinance provides.

        Usage:
            operating <symbol> [periods]

        Parameters:
            symbol: Stock symbol (e.g., AAPL, MSFT, NVDA)
            periods: Number of quarters: p4 (default), p8, p12 (max 20)

        Returns:
            symbol      Stock symbol (uppercase)
            source      Data source ("yfinance")
            as_of       Data timestamp (YYYY-MM-DD)
            periods     Number of quarters returned
            kpis[]      Per-quarter metrics (see below)
            currency    Unit label ("USD million")

        Each kpis[] entry includes:
            quarter               Quarter end date
            revenue               Total revenue
            gross_profit          Gross profit
            gross_margin_pct      Gross margin %
            operating_income      Operating income
            operating_margin_pct  Operating margin %
            net_income            Net income
            net_margin_pct        Net margin %
            eps_diluted           Diluted EPS
            roe_pct               ROE % (requires balance sheet data)
            roa_pct               ROA % (requires balance sheet data)
            revenue_yoy_pct       YoY revenue growth % (requires >=5 periods)

        Data source: yfinance (no IBKR gateway needed).

        Examples:
            operating AAPL
            operating AAPL p8
            operating MSFT p4
    """

    symbol: object = dataclasses.field(init=False)
    periods_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'symbol' : 'symbol', 'periods_str' : 'periods'}

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['operating']
