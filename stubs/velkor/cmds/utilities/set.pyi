"""
Command: set

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpSetEnvironment(velkor.cmds.base.IOp):
    """
    Read or write a global environment setting for the current session.

        Usage:
            set [key] [value]

        Arguments:
            * key: Setting key name. If empty, lists all settings.
            * value: New value for the key. If empty string, deletes the key.

        Returns:
            If no arguments:
                - settings: All current settings as key-value pairs
                - action: "list"
            If key only:
                - key: The requested key
                - value: Current value
                - action: "get"
            If key and empty value:
                - key: The key being deleted
                - previous_value: Value before deletion
                - action: "delete"
            If key and value:
                - key: The key being set
                - value: New value
                - previous_value: Previous value (if any)
                - action: "set"

        Examples:
            # List all settings
            set

            # Get a specific setting
            set BP3

            # Set a setting
            set MYKEY myvalue

            # Delete a setting
            set MYKEY ""

        Notes:
            Known keys: exchange, last, hide, hidemissing, bigerror, dte, roundto.
            Run `set` with no arguments to see all current values.
    """

    key: str = dataclasses.field(init=False)
    val: list = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'key' : 'key', 'val' : 'value'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['set']
