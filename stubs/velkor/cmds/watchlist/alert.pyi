"""
Command: alert

Category: Quote Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpAlert(velkor.cmds.base.IOp):
    """
    Configure alert settings for crossovers and level breaches.

        Usage:
            alert <symbol> <mode> [data ...]

        Arguments:
            * symbol: Symbol (or row ID) of a live quote
            * mode: How to configure ('on', 'off', 'show', etc.)
            * data: Which field of data to edit alert settings for

        Examples:
            # Show the alert levels of a quote
            alert SPY show bar

            # Switch off every level alert of a quote
            alert SPY off bar

            # Switch on the alerts of the 60 s and 300 s bars
            alert SPY on bar 60 300
    """

    symbol: str = dataclasses.field(init=False)
    mode: str = dataclasses.field(init=False)
    data: list[str] = dataclasses.field(init=False)

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Quote Management'

    __command_names__: list = ['alert']
