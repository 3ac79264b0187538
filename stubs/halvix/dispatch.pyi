"""
Command parsing: `Op` is the base of every command, `DArg` describes one argument, and `Dispatch` runs a command line by its word.
"""

from collections.abc import Coroutine
import dataclasses


NO_DEFAULT: _NoDefault = ...

def split_words(text: object | None) -> list:
    """
    The words of an argument text as `Dispatch.runop` splits it: at blanks, a double-quoted stretch belonging to its word without the quotes ("" alone is one empty word).
    """

@dataclasses.dataclass
class Op:
    """
    Base of every command: built with its host alone; `argmap()` lists its arguments and the coroutine `run()` does its work.
    """

    def argmap(self) -> list:
        """The command's arguments: none."""


@dataclasses.dataclass
class DArg:
    """
    One argument of a command.

    `name` is the field it fills: a plain name takes one word, a leading "*" (last argument only) takes every remaining word as a list, a trailing "?" makes the word optional. `convert` (also the second positional argument) makes the stored value from the word, or from the whole list; `verify` checks the converted value; `default` is stored unconverted when no word is left; `errmsg` is shown when a value is refused; `desc` is the help text.
    """

    name: str
    convert: object = ...
    verify: object = ...
    default: object = ...
    errmsg: object = ...
    desc: object = ...

    def __post_init__(self) -> None: ...

    @property
    def field(self) -> str: ...

    @property
    def rest(self) -> bool: ...

    @property
    def optional(self) -> bool: ...


@dataclasses.dataclass
class Dispatch:
    """
    Runs command lines over an operation map (category -> word -> command class).

    `totalOps` maps every word to its class, `fullOps` each class's primary word.
    """

    ops: object

    def __post_init__(self) -> None: ...

    def runop(self, word: object | None, text: object | None, state: object | None, *, refused: object | None = None) -> Coroutine:
        """
        Builds the command for `word` with `state`, fills its arguments from `text` and answers what its `run()` answers. An unknown word answers None; a line whose arguments do not fit answers `refused` (None unless given) without running.
        """

    def help(self, word: object | None = None) -> object:
        """
        Help on `word` (its description, usage and argument texts), or the list of every word by category when no word is given; None for an unknown word.
        """
