"""
Command: dge - Dealer Gamma Exposure analysis.

Category: Utilities
"""

import dataclasses

import velkor
import velkor.cmds.base


fetch_chain_oi_from_tradier: velkor.coroutine_function = ...

option_chain_from_tradier: velkor.coroutine_function = ...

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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'args' : 'args'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['dge']
