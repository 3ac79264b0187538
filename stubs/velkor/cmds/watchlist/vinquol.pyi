"""
Command: vinquol

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpColors(velkor.cmds.base.IOp):
    """
    Set the color scheme for quotes display.

        Usage:
            vinquol <style>

        Arguments:
            * style: Color scheme name or style identifier

        Returns:
            Color scheme set. No return value.

        Examples:
            vinquol dark
            vinquol light
    """

    style: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'style' : 'style'}

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['vinquol']
