"""
Command: orvastel

Category: Fundamentals

Full hierarchical financial statements from SEC EDGAR.

Returns every line item in the statement hierarchy with indentation
level, labels, and raw USD values.  No unit conversion applied —
revenue, EPS, dividends are all in raw dollars.

Two data paths:
- Single period (p1): XBRL filing (10-Q / 10-K / 20-F), full hierarchy
- Multi-period (p4/p8/all): Company Facts API, 16 quarters deep

ADR companies (ASML, TSM, etc.) are supported via 20-F filing fallback.

Usage:
    orvastel <symbol> [kind] [periods]

Examples:
    orvastel AAPL        # Full income statement
    orvastel AAPL BS     # Full balance sheet
    orvastel AAPL CF     # Full cash flow statement
    orvastel AAPL ALL    # All three statements
    orvastel AAPL IS p4  # IS with 4 quarters
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


KIND_IS: str = 'IS'

KIND_BS: str = 'BS'

KIND_CF: str = 'CF'

KIND_ALL: str = 'ALL'

STATEMENT_METHODS: dict = ...

METADATA_COLS: set = ...

FACTS_METADATA_COLS: set = ...

@dataclasses.dataclass
class IOpOrvastel(velkor.cmds.base.IOp):
    """
    Full hierarchical financial statements from SEC EDGAR.

        Returns every line item with indentation level and raw USD values.

        Usage:
            orvastel <symbol> [kind] [periods]

        Parameters:
            symbol  - Stock ticker (e.g., AAPL, MSFT, TSLA)
            kind    - IS, BS, CF, or ALL (default: IS)
            periods - p1 (single), p4, p8, all (optional, default: p8)

        Returns:
            symbol           Stock symbol
            {IS|BS|CF|ALL}:  statement, period(s)/periods[], line_count,
                             lines[]{level, label, values{period: raw_usd}}
            All values in raw USD (no unit conversion).

        Data source: SEC EDGAR XBRL data via edgartools (no IBKR gateway needed).

        Examples:
            orvastel AAPL       # Full income statement
            orvastel AAPL BS    # Balance sheet
            orvastel AAPL CF    # Cash flow
            orvastel AAPL ALL   # All statements
            orvastel AAPL IS p4 # IS with 4 quarters
    """

    symbol: object = dataclasses.field(init=False)
    kind: object = dataclasses.field(init=False)
    periods_str: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Fundamentals'

    __command_names__: list = ['orvastel']
