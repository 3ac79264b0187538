"""
Command: meta

Category: Utilities
"""

import dataclasses

import velkor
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

    show_command_listing: velkor.coroutine_function = ...

    show_files_listing: velkor.coroutine_function = ...

    show_statistics: velkor.coroutine_function = ...

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'mode' : 'mode'}

    __command_category__: str = 'Utilities'

    __command_names__: list = ['meta']
