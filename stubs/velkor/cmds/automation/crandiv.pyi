"""
Command: crandiv

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateCreate(velkor.cmds.base.IOp):
    """
    Create an if-then predicate that triggers a command on condition.

        Usage:
            crandiv <predicate_expression>

        Arguments:
            * predicate_expression: Predicate in format 'if SYMBOL CONDITION: COMMAND'

        Returns:
            None (creates running predicate that auto-executes)

        Examples:
            # Trigger buy on price condition
            crandiv AAPL last > 300: buy AAPL 100 AF

            # Trigger on EMA crossover
            crandiv SPY ema 120 < ema 300: buy SPY 50 MID
    """

    predicate: str = dataclasses.field(init=False)

    requires_gateway: bool = True

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = {'predicate' : 'predicate_expression'}

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['crandiv']
