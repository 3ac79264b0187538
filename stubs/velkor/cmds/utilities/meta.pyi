"""
Command: meta

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpMeta(velkor.cmds.base.IOp):
    """
    Show internal command system state and debug information.

        Usage:
            meta [mode]

        Arguments:
            * mode: 'summary' (default), 'detail', 'files', 'stats', or 'all'

        Returns:
            - mode: The display mode used
            - commands: Command listing rows (summary, detail, all)
            - files: Commands grouped by source file (files, all)
            - statistics: Counts per category (stats, all)

        Examples:
            meta
            meta stats
            meta detail
    """

    mode: str = dataclasses.field(init=False)

    def show_command_listing(self, detailed: bool = False) -> Coroutine:
        """Show all commands organized by category with their source files."""

    def show_files_listing(self) -> Coroutine:
        """Show commands grouped by source file."""

    def show_statistics(self) -> Coroutine:
        """Command statistics: categories, commands, classes, aliases."""

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'mode' : 'mode'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['meta']
