"""
Command: auto

Category: Predicate Management
"""

from collections.abc import Coroutine
import dataclasses

import velkor.cmds.base


@dataclasses.dataclass
class IOpPredicateAutoRunner(velkor.cmds.base.IOp):
    """
    Create/enable or stop named predicate DSL configurations.

        Usage:
            auto <action> <template> <name> [properties...]

        Arguments:
            * action: Action to perform (start, stop, preview, report, report-all)
            * template: Template name (builtin:name or file:name)
            * name: Instance name for this configuration
            * properties: Key-value pairs for template variables

        Returns:
            None (manages predicate templates)

        Examples:
            # Start a predicate
            auto start builtin:algo_flipper.dsl spy-flipper watch_symbol=SPY

            # Stop a predicate
            auto stop builtin:algo_flipper.dsl spy-flipper

            # Preview a template
            auto preview builtin:algo_flipper.dsl spy-flipper
    """

    action: str = dataclasses.field(init=False)
    templateName: str = dataclasses.field(init=False)
    name: str = dataclasses.field(init=False)
    properties: dict = dataclasses.field(init=False)

    requires_gateway: bool = True

    def parseProperties(self) -> object: ...

    def run(self) -> Coroutine: ...

    def argmap(self) -> list: ...

    __shown_as__: dict = ...

    __command_category__: str = 'Predicate Management'

    __command_names__: list = ['auto']
