"""
Command: expand

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


MAX_COMBINATIONS: int = 1000

MAX_TEXT_LENGTH: int = 1000000

BULK_TURN: float = 0.01

@dataclasses.dataclass
class IOpExpand(velkor.cmds.base.IOp):
    """
    Schedule multiple commands to run based on expansion of all inputs.

        Usage:
            expand <command> [parts...]

        Arguments:
            * command: Command to expand and execute
            * parts: Arguments with brace expansion support

        Returns:
            List of results from all executed commands

        Examples:
            # Buy for multiple symbols
            expand buy {AAPL,MSFT} $10_000 AF

            # Multiple price points and algos
            expand buy {NVDA,AMD} {$5_000,$9_000} {AF,LIM}
    """

    parts: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'parts' : 'parts'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['expand']
