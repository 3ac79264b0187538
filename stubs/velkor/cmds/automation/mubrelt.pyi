"""
Command: mubrelt

Category: Task Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpMubrelt(velkor.cmds.base.IOp):
    """
    Cancel one or more background tasks by ID.

        Usage:
            mubrelt <id> [id ...]

        Arguments:
            * id: One or more task IDs to cancel

        Returns:
            Dictionary with keys:
                - cancelled: List of successfully cancelled task IDs
                - failed: List of task IDs that failed to cancel

        Examples:
            # Cancel single task
            mubrelt abc123

            # Cancel multiple tasks
            mubrelt abc123 def456
    """

    ids: list = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'ids' : 'id'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['mubrelt']
