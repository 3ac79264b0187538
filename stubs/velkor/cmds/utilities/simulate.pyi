"""
Command: simulate

Category: Utilities
"""

import dataclasses

import velkor
import velkor.cmds.base


@dataclasses.dataclass
class IOpSimulate(velkor.cmds.base.IOp):
    """
    Simulate events for testing event handlers.

        Usage:
            simulate <category> [params...]

        Arguments:
            * category: Event category to simulate (e.g., 'commission')

        Returns:
            None (triggers event handlers directly)
    """

    category: str = dataclasses.field(init=False)
    params: list = dataclasses.field(init=False)

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'category' : 'category', 'params' : 'params'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['simulate']
