"""
Command: paper

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPaper(velkor.cmds.base.IOp):
    """
    Run a paper trading simulation for buying/selling instruments.

        Usage:
            paper <symbol> <qty> [price]

        Arguments:
            * symbol: Symbol to simulate trading for
            * qty: Quantity to trade (positive = buy, negative = sell)
            * price: Optional price (uses live quote midpoint if not provided)

        Examples:
            # Paper trade 100 shares at live price
            paper AAPL 100

            # Paper trade with specific price
            paper AAPL 100 150.00

            # Paper sell
            paper AAPL -50
    """

    symbol: str = dataclasses.field(init=False)
    qty: float = dataclasses.field(init=False)
    price: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Utilities'

    __command_names__: list = ['paper']
