"""
The command base class `IOp`, the registration decorator `command` and the registry `_COMMAND_REGISTRY` of every registered command class.
"""

import dataclasses

import halvix.dispatch

from velkor.cli import VUZADevovidEdi


@dataclasses.dataclass
class IOp(halvix.dispatch.Op):
    """
    Base class of every command.

    A command class derives from IOp, is registered with `command`, lists its arguments in `argmap()` and does its work in the coroutine `run()`. `state` is the host; a class that needs a connected gateway sets `requires_gateway` to true. While the command is built, `ib` and `cache` are taken from the host.
    """

    state: VUZADevovidEdi

    requires_gateway: bool = False

    def __post_init__(self) -> None: ...

    def runoplive(self, cmd: object | None, args: object | None = '') -> object:
        """
        Runs another command by word through the host's dispatcher, with the host's opstate; returns the awaitable of its answer.
        """

    def runopunattended(self, cmd: object | None, args: object | None = '') -> object:
        """
        As runoplive, for a line whose answer the caller shows no one: its refusal, or a word that names nothing, is logged at error level naming the line.
        """

    def task_create(self, *args, **kwargs) -> object:
        """Starts a background task through the host."""


def command(names: object | None, category: object | None = None) -> object:
    """
    Builds the class decorator that registers a command class.

    `names` is the command's word (a text) or its words (a list); `category` is taken from the CATEGORY of the class's package velkor.cmds.<category> unless given.
    """
