"""
Command: evict

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


EVICT_WAIT: float = 5.0

BULK_TURN: float = 0.01

@dataclasses.dataclass
class IOpPositionEvict(velkor.cmds.base.IOp):
    """
    Usage:
        evict *  (evict all positions)

    Arguments:
        * symbol: Symbol to evict (accepts wildcards like AAPL*). For futures, use MES* not MES.
        * qty: Quantity to evict. Default: -1 (entire position). Use -1 for full eviction.

    Examples:
        # Evict entire AAPL position
        evict AAPL

        # Evict specific quantity
        evict AAPL 50

        # Evict all positions
        evict *

        # Evict futures (use wildcard)
        evict MES*
    """

    sym: str = dataclasses.field(init=False)
    qty: float = dataclasses.field(init=False)
    delta: float = dataclasses.field(init=False)
    algo: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Order Management'

    __command_names__: list = ['evict']
