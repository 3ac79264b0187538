"""
Command: reconnect

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpReconnect(velkor.cmds.base.IOp):
    """
    Run a full gateway reconnect cycle.

        Usage:
            reconnect [stop]

        Arguments:
            * stop: Optional flag to disconnect without reconnecting

        Returns:
            None (disconnects/reconnects the IB gateway)

        Examples:
            # Reconnect to gateway
            reconnect

            # Disconnect without reconnecting
            reconnect stop
    """

    shutdown: bool = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'shutdown' : 'stop'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['reconnect']
