"""
Command: say

Category: Utilities
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'what' : 'phrase'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['say']
