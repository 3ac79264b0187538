"""
Command: dge - Dealer Gamma Exposure analysis.

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base
from velkor.helpers import (
    fetch_chain_oi_from_tradier as fetch_chain_oi_from_tradier,
    optionChainFromTradier as option_chain_from_tradier
)


def bsm_gamma(spot: object, strike: object, iv: object, t_years: object, rate: object = 0.05) -> float:
    """Calculate option Gamma using Black-Scholes formula."""

@dataclasses.dataclass
class IOpDGE(velkor.cmds.base.IOp):
    """
    Calculate Dealer Gamma Exposure (DGE) for an options expiration.

        DGE = Gamma × OpenInterest × SpotPrice × 100
        Gamma is computed via Black-Scholes using ATM implied volatility from IBKR.
        OI comes from Tradier.

        Usage:
            dge <SYMBOL> <EXPIRATION>

        Arguments:
            * symbol: Underlying symbol (e.g., AAPL, NVDA, SPY)
            * expiration: Expiration date (e.g., 04-17, 2026-04-17)

        Requires:
            - Symbol must be added via 'add <symbol>' first (for IBKR live quote + IV)
            - TRADIER_KEY env var set (for OI data)

        Examples:
            dge AAPL 04-17
            dge NVDA 05-01
    """

    args: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'args' : 'args'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['dge']
