"""
Command: dex

Category: Utilities

Calculate Delta Exposure (DEX) for an options expiration.

DEX = Sum of (Delta * OI * 100 * S) for all strikes
Where S is the spot price of the underlying asset.
DEX represents the dollar amount of shares dealers must trade
for a $1 move in the underlying.

Usage:
    dex <symbol> <expiration> [method...]

Arguments:
    * symbol: Underlying symbol (e.g., AAPL, SPY)
    * expiration: Expiration date (YYYY-MM-DD or OCC format like 26AUG15)
    * method: Calculation method (optional). Use "money" for estimation when Greeks unavailable

Returns:
    Dictionary with keys:
        - symbol: Underlying symbol
        - expiration: Expiration used
        - dex: Total Delta Exposure
        - dex_by_call: Call contribution to DEX
        - dex_by_put: Put contribution to DEX
        - total_call_oi: Total call open interest
        - total_put_oi: Total put open interest
        - num_strikes: Number of strikes with OI
        - dex_per_strike: Top 20 strikes by DEX

Examples:
    # Calculate DEX for AAPL
    dex AAPL 2025-04-18

    # Use moneyness-based estimation when IBKR Greeks unavailable
    dex SPY 2025-05-16 money
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpDex(velkor.cmds.base.IOp):
    """Calculate Delta Exposure (DEX) for an options expiration."""

    symbol: object = dataclasses.field(init=False)
    expiration: object = dataclasses.field(init=False)
    method: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __usage__: str = ...

    __command_category__: str = 'Indicators'

    __command_names__: list = ['dex']
