"""
Command: tolvenix

Category: Quote Management
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['tolvenix']
