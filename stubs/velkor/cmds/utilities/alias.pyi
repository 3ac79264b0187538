"""
Command: alias

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses
import pathlib._local

import velkor.cmds.base


ALIASES_FILE: pathlib._local.PosixPath = ...

MAX_FILE_BYTES: int = 4194304

def is_alias(name: object | None) -> bool:
    """
    True when `name` is a built-in alias or a member of the user alias file (read afresh).
    """

@dataclasses.dataclass
class IOpAlias(velkor.cmds.base.IOp):
    """
    Define, list, and execute command aliases.

        Usage:
            alias                           List all aliases
            alias <name>                    Execute an alias
            alias <name> <command...>       Create or update an alias
            alias <name> ""                 Delete a custom alias

        Arguments:
            * name: Alias name. With no name, lists all aliases.
            * command: Command string to store (set mode), empty to delete.

        Template variables (set mode only):
            $1..$9   Positional arguments substituted when the alias is executed
            $@       All arguments joined by spaces

        Returns:
            If no name:
                - aliases: Merged builtin + custom aliases
                - builtin: List of builtin-only alias names
                - custom: List of user-defined alias names
                - action: "list"
            If name only:
                - alias: Executed alias name
                - command: Resolved command string (after template substitution)
                - result: Execution result from the target command
                - action: "execute"
            If name + command:
                - alias: Created/updated alias name
                - command: Stored command string
                - action: "set"
            If name + empty command:
                - alias: Removed alias name
                - action: "delete"

        Notes:
            Custom aliases are persisted to ~/.velkor/aliases.json.
            A custom alias with the same name as a builtin overrides it.
            Delete a custom alias to restore the builtin.
            Template variables ($1, $2, $@) are only substituted when
            arguments are passed at execution time. Builtin :1/:2* syntax
            is resolved by the target command (fast), not by alias.

        Examples:
            # List all aliases
            alias

            # Execute an alias
            alias buy-spx

            # Create a custom alias
            alias daytrade "buy AAPL 100"

            # Create with template variables
            alias scan-range "scan $1 $2"

            # Execute with template substitution
            alias scan-range AAPL MSFT

            # Delete a custom alias (builtin with same name reappears)
            alias daytrade "\"
    """

    cmd: str = dataclasses.field(init=False)
    args: object = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'cmd' : 'name', 'args' : 'command'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['alias']
