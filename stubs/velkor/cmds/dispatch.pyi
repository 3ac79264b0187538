"""
The command dispatcher `Dispatch`: runs a command word with its argument text.
"""

import dataclasses

import velkor


MAX_ARGUMENT_LENGTH: int = 100000

MAX_ARGUMENT_WORDS: int = 1000

@dataclasses.dataclass
class Dispatch:
    """
    Runs command lines: a word and its argument text, against a state object.

    Created without arguments once the commands package offers OP_MAP; `d` is the library dispatcher over it. A known word whose arguments do not fit answers an error map; a word that names an alias runs as the `alias` command.
    """

    def __post_init__(self) -> None: ...

    runop: velkor.coroutine_function = ...

    def knows(self, cmd: object) -> bool:
        """Whether `cmd` names a command or an alias now."""

    runopUnattended: velkor.coroutine_function = ...
