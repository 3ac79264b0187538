"""
Command: math

Category: Utilities
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpCalculator(velkor.cmds.base.IOp):
    """
    Evaluate expressions with live portfolio data and market prices.

    Uses prefix (Lisp-style) notation: (OPERATOR arg1 arg2 ...)

    Requires a live gateway — without it all forms fail with 503.
    """

    parts: object = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'parts' : 'parts'}

    __usage__: str = ...

    __command_category__: str = 'Utilities'

    __command_names__: list = ['math']
