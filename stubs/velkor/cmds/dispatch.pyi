"""
The command dispatcher `Dispatch`: runs a command word with its argument text.
"""

from collections.abc import Coroutine
import dataclasses


MAX_ARGUMENT_LENGTH: int = 100000

MAX_ARGUMENT_WORDS: int = 1000

@dataclasses.dataclass
class Dispatch:
    """
    Runs command lines: a word and its argument text, against a state object.

    Created without arguments once the commands package offers OP_MAP; `d` is the library dispatcher over it. A known word whose arguments do not fit answers an error map; a word that names an alias runs as the `alias` command.
    """

    def __post_init__(self) -> None: ...

    def runop(self, cmd: object | None, args: object | None = '', state: object | None = None) -> Coroutine:
        """
        Runs `cmd` with the argument text `args` and the command state `state`; answers the command's result, an invalid-arguments map, the alias run's answer, or None.
        """

    def knows(self, cmd: object) -> bool:
        """Whether `cmd` names a command or an alias now."""

    def runopUnattended(self, cmd: object | None, args: object | None = '', state: object | None = None) -> Coroutine:
        """
        Runs a line as `runop` does, for a caller that shows no answer (a scheduled line, a line of an expansion): a refusal, or a word that is no command and no alias, is logged at error level naming the line.
        """
