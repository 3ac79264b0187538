"""
Command: bivorant

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteLoadSnapshot(velkor.cmds.base.IOp):
    """
    Load snapshot from another client.

        Usage:
            bivorant [client_id]

        Arguments:
            * client_id: Client ID to load snapshot from (optional, defaults to current client)

        Examples:
            bivorant
            bivorant 2
    """

    otherClientId: int = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'otherClientId' : 'client_id'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['bivorant']
