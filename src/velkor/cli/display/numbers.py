"""A number's plain form: grouped in thousands, no exponent, the broker's unset marks and NaN
(not arrived) said as such."""

from __future__ import annotations

import decimal
import math
import sys

# The broker library marks a price or size that was never set with these (its UNSET_DOUBLE and
# UNSET_INTEGER): they are no amounts, whatever their size says.
UNSET_DOUBLE = sys.float_info.max
UNSET_INTEGER = 2**31 - 1

UNSET = "unset"
# The most significant digits a double's shortest form takes.
_DOUBLE_DIGITS = 17
NOT_ARRIVED = "n/a"


def isNumber(value) -> bool:
    return isinstance(value, (int, float, decimal.Decimal)) and not isinstance(value, bool)


def plainFloat(x: float, grouped: bool = True) -> str:
    size = abs(x)
    if 1 <= size < UNSET_DOUBLE:  # most numbers (NaN fails every comparison)
        return (f"{x:,.4f}" if grouped else f"{x:.4f}").rstrip("0").rstrip(".")
    if x != x:
        return NOT_ARRIVED
    if size == math.inf:
        return "infinite" if x > 0 else "-infinite"
    if size == UNSET_DOUBLE:
        return UNSET
    if size >= 1 or size == 0:
        text = f"{x:,.4f}" if grouped else f"{x:.4f}"
    else:  # four significant digits, never an exponent
        text = f"{x:.{min(3 - math.floor(math.log10(size)), 12)}f}"
    text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def plainDecimal(d: decimal.Decimal, grouped: bool = True) -> str:
    if d.is_nan():
        return NOT_ARRIVED
    if d.is_infinite():
        return "infinite" if d > 0 else "-infinite"
    if len(d.as_tuple().digits) > _DOUBLE_DIGITS and decimal.Decimal(held := float(d)) == d:
        # made from a double, every binary digit of it (169.275 held as 169.27500000000000568…):
        # its fraction shown as the double reads, the broker's unset double as such; a whole
        # number keeps its digits, all of them its own
        if abs(held) == UNSET_DOUBLE:
            return UNSET
        if d.as_tuple().exponent < 0:
            d = decimal.Decimal(repr(held))
    text = (
        f"{d:,f}" if grouped else f"{d:f}"
    )  # its own digits: a price rounded to a tick keeps them
    return text[1:] if text.startswith("-") and not d else text
