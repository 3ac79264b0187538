"""
Command: tolvenix

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpQuoteSaveClientSnapshot(velkor.cmds.base.IOp):
    """
    Save current live quote state to auto-reload on next startup.

        Usage:
            tolvenix

        Returns:
            Quote state saved. No return value.

        Examples:
            tolvenix
    """

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['tolvenix']
