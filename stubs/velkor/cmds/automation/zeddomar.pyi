"""
Command: zeddomar

Category: Task Management
"""

import dataclasses

import velkor
import velkor.cmds.base


@dataclasses.dataclass
class IOpZeddomar(velkor.cmds.base.IOp):
    """
    List all running background tasks.

        Usage:
            zeddomar

        Arguments:
            None

        Returns:
            Dictionary with keys:
                - tasks: List of tasks with name and id

        Examples:
            # List all tasks
            zeddomar
    """

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['zeddomar']
