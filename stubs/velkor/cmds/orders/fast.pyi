"""
Command: fast

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


FAST_QUOTE_WAIT: float = 5.0

BULK_TURN: float = 0.01

FAST_MAX_PASSES: int = 1000

FAST_MAX_PLAN_PASSES: int = 10000

FAST_MAX_PLAN_LOG: int = 20

@dataclasses.dataclass
class IOpOrderFast(velkor.cmds.base.IOp):
    """
    Place a momentum scalping order using multiple strikes with active price tracking.
    """

    symbol: str = dataclasses.field(init=False)
    direction: str = dataclasses.field(init=False)
    amount: float = dataclasses.field(init=False)
    gaps: int = dataclasses.field(init=False)
    atm: int = dataclasses.field(init=False)
    expirationAway: int = dataclasses.field(init=False)
    percentageRun: float = dataclasses.field(init=False)
    preview: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __usage__: str = ...

    __command_category__: str = 'Order Management'

    __command_names__: list = ['fast']
