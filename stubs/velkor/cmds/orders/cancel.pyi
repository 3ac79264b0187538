"""
Command: cancel

Category: Order Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


BULK_TURN: float = 0.01

@dataclasses.dataclass
class IOpOrderCancel(velkor.cmds.base.IOp):
    """
    Cancel waiting orders via order IDs or interactive prompt.

        Usage:
            cancel [order_id... | glob_pattern... | safe]
            cancel :N  (cancel order by quote row number)

        Arguments:
            * order_id: Specific order ID to cancel (optional)
            * glob_pattern: Glob pattern to match symbol names (e.g., "AAPL*")
            * safe: Only cancel parent orders, not attached child orders
            * :N: Cancel order by quote row number N

        Returns:
            None. Orders are cancelled directly via IBKR API.

        Examples:
            # Cancel specific order
            cancel 123

            # Cancel all orders for AAPL
            cancel AAPL*

            # Cancel all parent orders (safe mode)
            cancel safe

            # Interactive cancel (no args)
            cancel
    """

    orderids: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'orderids' : 'orderids'}

    __command_category__: str = 'Order Management'

    __command_names__: list = ['cancel']
