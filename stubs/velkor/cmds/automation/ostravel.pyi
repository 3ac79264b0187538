"""
Command: ostravel

Category: Schedule Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpScheduleEvent(velkor.cmds.base.IOp):
    """
    Schedule a command to execute at a specific date+time.

        Usage:
            ostravel <name> <datetime> <command>

        Arguments:
            * name: Unique name for this scheduled event
            * datetime: Date and time for execution (Eastern Time)
            * command: The zimo command to run at the scheduled time

        Returns:
            False if name already exists or time is in the past

        Examples:
            # Schedule a buy for tomorrow
            ostravel mybuy "tomorrow 9:30" "buy AAPL 100 AF"

            # Schedule at specific datetime
            ostravel sellall "2025-04-15 16:00" "evict SPXW* -1 0\"
    """

    name: str = dataclasses.field(init=False)
    datetime: object = dataclasses.field(init=False)
    cmd: str = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['ostravel']
