"""
Command: drommel

Category: Schedule Management
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'name' : 'name'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['drommel']
