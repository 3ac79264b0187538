"""
Command: math

Category: Utilities
"""

import dataclasses

import velkor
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

    run: velkor.coroutine_function = ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'parts' : 'parts'}

    __usage__: str = ...

    __command_category__: str = 'Utilities'

    __command_names__: list = ['math']
