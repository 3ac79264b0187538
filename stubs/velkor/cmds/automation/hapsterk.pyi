"""
Command: hapsterk

Category: Schedule Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpScheduleEventList(velkor.cmds.base.IOp):
    """
    List all scheduled events.

        Usage:
            hapsterk

        Arguments:
            None

        Returns:
            Dictionary with keys:
                - events: List of scheduled event names
                - count: Number of scheduled events

        Examples:
            # List all scheduled events
            hapsterk
    """

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['hapsterk']
