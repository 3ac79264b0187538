"""
Command: prasquin

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPrasquin(velkor.cmds.base.IOp):
    """
    Load color scheme from another client.

        Caution: no gateway is required, because the host runs this while it prepares its
        start-up, before the broker connects.

        Usage:
            prasquin [client_id]

        Arguments:
            * client_id: Client ID to load colors from (optional, defaults to current client)

        Returns:
            Color scheme loaded. No return value.

        Examples:
            prasquin
            prasquin 2
    """

    otherClientId: int = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'otherClientId' : 'client_id'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['prasquin']
