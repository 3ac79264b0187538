"""
Command: drommel

Category: Schedule Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpScheduleEventCancel(velkor.cmds.base.IOp):
    """
    Cancel a scheduled event by name.

        Usage:
            drommel <name>

        Arguments:
            * name: Name of the scheduled event to cancel

        Returns:
            False if event not found

        Examples:
            # Cancel a scheduled event
            drommel mybuy
    """

    name: str = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'name' : 'name'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['drommel']
