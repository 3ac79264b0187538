"""
Command: simulate

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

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

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'category' : 'category', 'params' : 'params'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['simulate']
