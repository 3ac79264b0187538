"""Black-Scholes gamma (`velkor.cmds.indicators.dge.bsm_gamma`): nanoseconds per call from
Python, against the same steps written in Python with the math module.

The inputs sweep strikes around the money, volatilities and times to expiry as a chain of one
expiration does. Both sides are checked to answer the same values before timing.
    .venv/bin/python bench/indicators_gamma.py [calls]
"""

import math
import time

from harness import arguments

from velkor.cmds.indicators.dge import bsm_gamma


def python_gamma(spot, strike, iv, t_years, rate=0.05):
    if t_years <= 0 or iv <= 0 or spot <= 0:
        return 0.0
    x = spot / strike
    log = math.log(x)
    m = ((0.5 * iv) * iv + rate) * t_years
    s = math.sqrt(t_years)
    d1 = (log + m) / (iv * s)
    n = math.exp((-0.5 * d1) * d1) / math.sqrt(2 * math.pi)
    return n / ((spot * iv) * s)


def inputs(count):
    rows = []
    for i in range(count):
        strike = 150.0 + (i % 101)
        iv = 0.1 + (i % 7) * 0.05
        t = (1 + i % 60) / 365.0
        rows.append((200.0, strike, iv, t))
    return rows


def per_call(function, rows):
    start = time.perf_counter()
    for spot, strike, iv, t in rows:
        function(spot, strike, iv, t)
    return (time.perf_counter() - start) / len(rows) * 1e9


def main():
    count = arguments.only(__doc__, "count", 500_000, "calls a round, on as many inputs")
    rows = inputs(count)
    for row in rows[:1000]:
        assert bsm_gamma(*row) == python_gamma(*row), row
    native, python = (
        min(per_call(bsm_gamma, rows) for _ in range(3)),
        min(per_call(python_gamma, rows) for _ in range(3)),
    )
    print(
        f"bsm_gamma: {native:8.1f} ns/call  python: {python:8.1f} ns/call  ratio python/native: {python / native:5.2f}"
    )


if __name__ == "__main__":
    main()
