"""
Command: zeddomar

Category: Task Management
"""

from collections.abc import Coroutine
import dataclasses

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

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['zeddomar']
