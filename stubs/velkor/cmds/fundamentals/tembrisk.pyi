"""
Command: tembrisk

Category: Fundamentals

Financial KPI summary from SEC EDGAR.

Extracts key metrics (revenue, gross profit, EPS, assets, cash flow, etc.)
from income statements, balance sheets, and cash flow statements.

Single-period path: XBRL filing (10-Q / 10-K)
Multi-period path: Company Facts API

Unit: USD million. Per-share metrics: USD/share.

Usage:
    tembrisk <symbol> [kind] [periods]

Examples:
    tembrisk AAPL           # Key KPIs (IS+BS+CF summary)
    tembrisk AAPL IS        # Income statement KPIs
    tembrisk AAPL BS        # Balance sheet KPIs
    tembrisk AAPL CF        # Cash flow KPIs
    tembrisk AAPL IS p4     # IS KPIs, 4 quarters
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


KIND_IS: str = 'IS'

KIND_BS: str = 'BS'

KIND_CF: str = 'CF'

@dataclasses.dataclass
class IOpTembrisk(velkor.cmds.base.IOp):
    """
    Financial KPI summary from SEC EDGAR.

        Extracts key metrics (revenue, gross profit, EPS, assets, cash flow, etc.)
        from income statements, balance sheets, and cash flow statements. Returns
        only high-level KPIs, not full line-item hierarchies.

        Supports single-period (XBRL filing) or multi-period (Facts API) views.
        Multi-period CF falls back to single-period XBRL (Facts API has no CF).
        ADR 20-F not supported yet; use orvastel for ADR.

        Usage:
            tembrisk <symbol> [kind] [periods]

        Parameters:
            symbol   Stock ticker (e.g., AAPL, MSFT, NVDA)
            kind     Statement kind: IS, BS, CF, or omit for all (default: all)
            periods  Number of periods: p1 (default), p4, p8, all

        Returns:
            symbol           Stock symbol
            IS/BS/CF         Per-kind response (see below)

            Each kind returns:
            period(s)        Period label(s) (single) or array (multi)
            metrics          {KPI_name: {values: {period: value}, unit}}

            Unit: USD million (per-share metrics: USD/share)

        Data source: SEC EDGAR XBRL data via edgartools (no IBKR gateway needed).

        Examples:
            tembrisk AAPL
            tembrisk AAPL IS
            tembrisk AAPL BS
            tembrisk AAPL CF
            tembrisk AAPL IS p4
    """

    symbol: object = dataclasses.field(init=False)
    kind: object = dataclasses.field(init=False)
    periods_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['tembrisk']
