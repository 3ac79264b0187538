"""halvix.numeric's price arithmetic (roundnear, fmtPrice, fmtPricePad) against the same rules
written in plain Python over the interpreter's decimal, on a table's worth of prices (floats of
two to five decimals, ints, a few on the grid). The two run in alternate rounds, best round of
each, and their answers are checked equal first. Printed as calls per second and the ratio ours
/ Python (above 1: ours is faster; target 1: crossing into C++ never costs more than the
plainest Python doing the same work).
    .venv/bin/python bench/helpers_numeric.py [calls]
"""

import enum
import random
import time
from decimal import ROUND_HALF_EVEN, Decimal

from harness import arguments

from halvix import numeric

TARGET = 1.0


class ROUND(enum.Enum):
    UP = 1
    DOWN = 2
    NEAR = 3


def to_decimal(value):
    return value if isinstance(value, Decimal) else Decimal(str(value))


def roundnear(increment, price, direction=ROUND.NEAR, decimals=2):
    price, increment = to_decimal(price), to_decimal(increment)
    remainder = price.remainder_near(increment)
    if remainder == 0:
        return price
    half = increment / 2
    if direction is ROUND.NEAR:
        price = price + half if remainder < 0 else price - half
    elif direction is ROUND.UP:
        price = price + half
    elif direction is ROUND.DOWN:
        price = price - half
    remainder = price.remainder_near(increment)
    return (price - remainder).quantize(Decimal((0, (1,), -decimals)), rounding=ROUND_HALF_EVEN)


def fmtPrice(x, decimals=4):
    dec = to_decimal(x)
    if dec.is_nan():
        return str(x)
    shape = dec.as_tuple()
    e = abs(shape.exponent)
    if e < 3:
        return format(x, ",.2f")
    d = max(2, min(decimals, e))
    return format(x, f",.{max(1, d + (len(shape.digits) - e))}g")


def fmtPricePad(n, padding=10, decimals=4):
    padding = max(padding, 1)
    if not n:
        return " " * padding
    if abs(n) < 0.005:
        return format(n, f">{padding},.2f")
    rounded = to_decimal(round(n, decimals))
    if rounded.is_nan():
        return format(str(rounded), f">{padding}")
    e = abs(rounded.as_tuple().exponent)
    return format(rounded, f">{padding}" + (",.2f" if e < 3 else ",.20g"))


def prices(count: int) -> list:
    rng = random.Random(7)
    made = []
    for i in range(count):
        kind = i % 5
        if kind == 4:
            made.append(rng.randrange(1, 5000))
        else:
            made.append(round(rng.uniform(0.01, 900.0), 2 + kind))
    return made


def cases():
    ours = numeric
    return [
        (
            "roundnear(0.01, p, UP)",
            lambda p: ours.roundnear(0.01, p, ours.ROUND.UP),
            lambda p: roundnear(0.01, p, ROUND.UP),
        ),
        ("roundnear(0.05, p)", lambda p: ours.roundnear(0.05, p), lambda p: roundnear(0.05, p)),
        ("fmtPrice(p)", ours.fmtPrice, fmtPrice),
        ("fmtPricePad(p)", ours.fmtPricePad, fmtPricePad),
    ]


def rate(function, values) -> float:
    start = time.perf_counter()
    for value in values:
        function(value)
    return len(values) / (time.perf_counter() - start)


def main():
    calls = arguments.only(__doc__, "calls", 50_000, "calls a case and round, on as many prices")
    values = prices(calls)
    for name, ours, peer in cases():
        same = [str(ours(v)) == str(peer(v)) for v in values]
        assert all(same), f"{name}: ours and Python differ at {values[same.index(False)]!r}"
        best_ours = best_peer = 0.0
        for _ in range(7):
            best_ours = max(best_ours, rate(ours, values))
            best_peer = max(best_peer, rate(peer, values))
        ratio = best_ours / best_peer
        print(
            f"{name:<24} ours {best_ours:12,.0f}/s   Python {best_peer:12,.0f}/s   x{ratio:.2f}"
            f"   target >= {TARGET}: {'met' if ratio >= TARGET else 'NOT MET'}"
        )


if __name__ == "__main__":
    main()
