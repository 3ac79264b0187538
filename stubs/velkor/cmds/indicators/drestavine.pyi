"""
Command: drestavine

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpDrestavine(velkor.cmds.base.IOp):
    """
    Calculate max pain for an options expiration.

        Usage:
            drestavine <symbol> <expiration>

        Arguments:
            * symbol: Options symbol (e.g., NVDA, AAPL)
            * expiration: Expiration date (e.g., 04-17, 20250417)

        Returns:
            Dictionary with keys:
                - symbol: The symbol analyzed
                - expiration: Parsed expiration date
                - underlying_price: Current underlying price
                - max_pain_strike: Strike with maximum pain (minimum loss for buyers)
                - min_buyer_loss: Total loss at max pain strike
                - total_call_oi: Total open interest in calls
                - total_put_oi: Total open interest in puts
                - num_strikes: Number of strikes analyzed
                - top_strikes_by_loss: Top 5 strikes by loss for option buyers

        Examples:
            # Calculate max pain for NVDA
            drestavine NVDA 04-17

            # Calculate max pain for SPX
            drestavine SPX 04-18

            # Calculate max pain with full date
            drestavine AAPL 20250418
    """

    args: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'args' : 'args'}

    __command_category__: str = 'Indicators'

    __command_names__: list = ['drestavine']
