"""
Command: gex

Category: Utilities

Calculate Gamma Exposure (GEX) for an options expiration.

GEX = Sum of (Gamma * OI * 100 * S^2 * 0.01) for all strikes
Where S is the spot price of the underlying asset.
GEX represents the dollar amount dealers must trade
for a 1% move in the underlying.

Usage:
    gex <symbol> <expiration> [method...]

Arguments:
    * symbol: Underlying symbol (e.g., AAPL, SPY)
    * expiration: Expiration date (YYYY-MM-DD or OCC format like 26AUG15)
    * method: Calculation method (optional). Use "money" for estimation when Greeks unavailable

Returns:
    Dictionary with keys:
        - symbol: Underlying symbol
        - expiration: Expiration used
        - gex: Total Gamma Exposure
        - gex_by_call: Call contribution to GEX
        - gex_by_put: Put contribution to GEX
        - total_call_oi: Total call open interest
        - total_put_oi: Total put open interest
        - num_strikes: Number of strikes with OI
        - gex_per_strike: Top 20 strikes by GEX

Examples:
    # Calculate GEX for AAPL
    gex AAPL 2025-04-18

    # Use moneyness-based estimation when IBKR Greeks unavailable
    gex SPY 2025-05-16 money
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpGex(velkor.cmds.base.IOp):
    """Calculate Gamma Exposure (GEX) for an options expiration."""

    symbol: object = dataclasses.field(init=False)
    expiration: object = dataclasses.field(init=False)
    method: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __usage__: str = ...

    __command_category__: str = 'Indicators'

    __command_names__: list = ['gex']
