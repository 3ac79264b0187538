"""
Command: say

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


SPEECH_REACH_TIMEOUT: float = 5.0

@dataclasses.dataclass
class IOpSay(velkor.cmds.base.IOp):
    """
    Speak a custom phrase using text-to-speech.

        Usage:
            say <phrase>

        Arguments:
            * phrase: The text to speak

        Examples:
            # Speak a message
            say Hello world

            # Speak with scheduled events
            say Position closed
    """

    what: list = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'what' : 'phrase'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['say']
