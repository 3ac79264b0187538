"""A float read as the decimal the interpreter's Decimal(str(x)) holds, without its text: each
sign, coefficient and exponent as Decimal has them, across the edges where str changes form."""

import math
import random
import struct
from decimal import Decimal

import _vkruntime_test as rt


def held_by_decimal(x: float):
    sign, digits, exponent = Decimal(str(x)).as_tuple()
    return bool(sign), int("".join(map(str, digits))), exponent


EDGES = [
    0.0, -0.0, 1.0, -1.0, 120.0, 0.1, 229.6, 229.60000000000002, 1e-4, 1e-5, 9.999e-5, 1.5e-5,
    1e15, 1e16, 9999999999999998.0, 1.2345678901234567e15, 1.5e16, 123456789012345678.0,
    5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.30000000000000004, 100.0, 1e22,
    -3.5e-7, 0.05, 590.5,
]  # fmt: skip


def test_each_float_is_the_decimal_its_text_reads_as():
    rng = random.Random(7)
    bits = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0] for _ in range(50_000)]
    prices = [round(rng.uniform(0, 5000), rng.randrange(0, 5)) for _ in range(50_000)]
    wrong = [
        x
        for x in EDGES + bits + prices
        if math.isfinite(x) and rt.float_decimal(x, False) != held_by_decimal(x)
    ]
    assert not wrong, wrong[:5]
    for x in (math.nan, math.inf, -math.inf):
        assert rt.float_decimal(x, False) is None and rt.float_decimal(x, True) is None
