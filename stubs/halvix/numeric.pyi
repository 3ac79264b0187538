"""
Price arithmetic: rounding to a price increment in decimal, and price text.
"""

import enum


class ROUND(enum.Enum):
    """Directions of roundnear: UP, DOWN or NEAR (the nearest multiple)."""

    UP = 1
    """Directions of roundnear: UP, DOWN or NEAR (the nearest multiple)."""

    DOWN = 2
    """Directions of roundnear: UP, DOWN or NEAR (the nearest multiple)."""

    NEAR = 3
    """Directions of roundnear: UP, DOWN or NEAR (the nearest multiple)."""

def roundnear(increment: object | None, price: object | None, direction: object | None = ROUND.NEAR, decimals: object | None = 2) -> object:
    """
    Round `price` to a multiple of `increment` in the given direction (UP, DOWN or NEAR),
    as a Decimal with `decimals` places. A price already on the grid comes back unchanged.
    """

def roundnear5(price: object | None, direction: object | None) -> object:
    """roundnear with the increment 0.05 and 2 decimals."""

def roundnear10(price: object | None, direction: object | None) -> object:
    """roundnear with the increment 0.1 and 2 decimals."""

def midpoint(a: float, b: float) -> float:
    """
    (a + b) / 2 added up in decimal from the two prices' texts, as a float: two prices on a tick
    never make a midpoint off the tick's half (229.59 and 229.61 make 229.6, not 229.60000000000002).
    """

def fmtPrice(x: object | None, decimals: object | None = 4) -> object:
    """
    Price text: two decimals with comma grouping, or up to `decimals` places when the price has more.
    """

def fmtPricePad(n: object | None, padding: object | None = 10, decimals: object | None = 4) -> object:
    """
    fmtPrice-like text right-aligned in at least `padding` characters; zero or None is a blank cell.
    """
