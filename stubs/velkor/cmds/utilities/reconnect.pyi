"""
Command: reconnect

Category: Utilities
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'shutdown' : 'stop'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['reconnect']
