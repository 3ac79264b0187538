"""
The expression calculator: prefix expressions over decimal numbers, quote rows, account values and quote symbols.
"""

import abc
import dataclasses
from typing import Generic

import lark.exceptions
import lark.visitors


grammar: str = ...

MAX_EXPRESSION_LENGTH: int = 10000

class ExpressionSyntaxError(lark.exceptions.UnexpectedInput):
    """
    An expression the calculator cannot read: the message names the column, what stands there and what may; lark's own error is its cause.
    """

@dataclasses.dataclass
class CalculatorTransformer(lark.visitors._Decoratable, abc.ABC, Generic[_Leaf_T, _Return_T]):
    """
    Computes each rule of the calculator's grammar as the parser recognises it.
    """

    state: object

    __parameters__: tuple = ()

    __abstractmethods__: frozenset = ...

    symbol_to_func: dict = ...

    def abs(self, v: object | None) -> object: ...

    def round(self, value: object | None) -> object:
        """Convert current value to a rounded integer"""

    def averagecost(self, value: object | None) -> object:
        """
        Calculate average cost across multiple purchases.

        Format is: (ac [size price]+)
        """

    def positionlookup(self, value: object | None) -> object: ...

    def portfoliovaluelookup(self, value: object | None) -> object: ...

    def stringlookup(self, value: object | None) -> object: ...

    def number(self, value: object | None) -> object: ...

    def operation(self, exprs: object | None) -> object: ...

    def add(self, numbers: object | None) -> object:
        """(+ a b c ...)"""

    def sub(self, numbers: object | None) -> object:
        """(- a b c ...)"""

    def mul(self, numbers: object | None) -> object:
        """(* a b c ...)"""

    def div(self, numbers: object | None) -> object:
        """(/ a b c ...)"""

    def optgains(self, args: object | None) -> object:
        """(o qty contract-price)"""

    def optgainsdiff(self, args: object | None) -> object:
        """(og qty contract-price-entry contract-price-exit)"""

    def gains(self, args: object | None) -> object:
        """(gains a b)"""

    def grow(self, args: object | None) -> object:
        """(grow base percent duration)"""


@dataclasses.dataclass
class Calculator:
    """Evaluates calculator expressions over the host's live state."""

    state: object
    parser: object = dataclasses.field(init=False)

    def __post_init__(self) -> None: ...

    def calc(self, expression: object | None) -> object: ...

    __slots__: tuple = ('state', 'parser')
