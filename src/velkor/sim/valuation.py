"""Many options valued in one pass: the model price, Greeks and quoted prices (bid, ask, last,
previous close, on the option's tick) of a whole account's options at once, and the implied
volatilities of their quoted prices, for a market step that moves them all.

The figures are the very ones `market.blackScholes`, `smile`, `increment`, `roundTo` and
`impliedVol` give one option at a time, to the last bit: the arithmetic is numpy's, whose
+ - * / and square root round as Python's floats do, done in the same order; the logarithms,
exponentials and error functions are the math module's own, element by element (numpy's may
differ from the C library's in the last bit on some processors); the rounding to a number of
decimals is Python's `round`. A case the formula does not cover (no time or volatility left) is
valued one at a time.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .market import IMPLIED_SEARCH, MARKET_RULES, RATE, blackScholes, impliedVol

_ROOT_TWO = math.sqrt(2.0)
_ROOT_TWO_PI = math.sqrt(2.0 * math.pi)
_CLOSE_DAYS = 1 / 365  # the previous close is valued a day further from expiry


@dataclass(frozen=True)
class Priced:
    """Options valued together, each figure an array in the order they were given."""

    iv: np.ndarray
    price: np.ndarray
    delta: np.ndarray
    gamma: np.ndarray
    vega: np.ndarray
    theta: np.ndarray
    step: np.ndarray
    bid: list[float]
    ask: list[float]
    last: list[float]
    close: list[float]


def _each(fn, values: np.ndarray) -> np.ndarray:
    return np.fromiter(map(fn, values.tolist()), float, len(values))


def _cdf(x: np.ndarray) -> np.ndarray:
    return 0.5 * (1.0 + _each(math.erf, x / _ROOT_TWO))


def blackScholesMany(
    call: np.ndarray,
    S: np.ndarray,
    K: np.ndarray,
    T: np.ndarray,
    iv: np.ndarray,
    greeks: bool = True,
) -> tuple[np.ndarray, ...]:
    """(price, delta, gamma, vega, theta) of each option, as `blackScholes` gives them (without
    `greeks`, the price alone is figured and the rest left at zero)."""
    n = len(S)
    price, delta, gamma, vega, theta = (np.zeros(n) for _ in range(5))
    formula = (T > 0) & (iv > 0) & (S > 0)
    for k in np.flatnonzero(~formula).tolist():  # at or after expiry: the intrinsic value
        g = blackScholes("C" if call[k] else "P", S[k], K[k], T[k], iv[k])
        price[k], delta[k] = g.price, g.delta
    at = np.flatnonzero(formula)
    if not len(at):
        return price, delta, gamma, vega, theta
    c, s, k, t, v = call[at], S[at], K[at], T[at], iv[at]
    rootT = np.sqrt(t)
    sq = v * rootT
    d1 = (_each(math.log, s / k) + (RATE + 0.5 * v * v) * t) / sq
    d2 = d1 - sq
    disc = _each(math.exp, -RATE * t)
    # a call's value takes N(d1) and N(d2), a put's N(-d1) and N(-d2)
    near, far = _cdf(np.where(c, d1, -d1)), _cdf(np.where(c, d2, -d2))
    price[at] = np.where(c, s * near - k * disc * far, k * disc * far - s * near)
    if not greeks:
        return price, delta, gamma, vega, theta
    puts = np.flatnonzero(~c)
    up = near.copy()  # N(d1): a put's delta is N(d1) - 1
    up[puts] = _cdf(d1[puts])
    pdf = _each(math.exp, -0.5 * d1 * d1) / _ROOT_TWO_PI
    gamma[at] = pdf / (s * sq)
    vega[at] = s * pdf * rootT / 100.0
    decay = -s * pdf * v / (2 * rootT)
    delta[at] = np.where(c, up, up - 1.0)
    theta[at] = np.where(
        c, (decay - RATE * k * disc * far) / 365.0, (decay + RATE * k * disc * far) / 365.0
    )
    return price, delta, gamma, vega, theta


def impliedVolMany(
    call: np.ndarray, S: np.ndarray, K: np.ndarray, T: np.ndarray, price: np.ndarray
) -> np.ndarray:
    """`market.impliedVol` of each option's `price`, NaN where it finds none: the same
    bisection, its steps taken for all the options at once (what stays fixed through them, the
    log-moneyness and the discount, figured once)."""
    iv = np.full(len(S), np.nan)
    lo, hi, steps = IMPLIED_SEARCH
    asked = np.flatnonzero((T > 0) & (price > 0) & (S > 0))
    for k in np.flatnonzero((T > 0) & (price > 0) & ~(S > 0)).tolist():  # no formula: alone
        found = impliedVol("C" if call[k] else "P", S[k], K[k], T[k], price[k])
        iv[k] = np.nan if found is None else found
    if not len(asked):
        return iv
    c, s, k, t, p = call[asked], S[asked], K[asked], T[asked], price[asked]
    low = blackScholesMany(c, s, k, t, np.full(len(s), lo), greeks=False)[0]
    high = blackScholesMany(c, s, k, t, np.full(len(s), hi), greeks=False)[0]
    inside = (low <= p) & (p <= high)
    asked, c, s, k, t, p = asked[inside], c[inside], s[inside], k[inside], t[inside], p[inside]
    n = len(s)
    rootT, moneyness = np.sqrt(t), _each(math.log, s / k)
    owed = k * _each(math.exp, -RATE * t)  # the strike's present value
    sign = np.where(c, 1.0, -1.0)  # a call's value takes N(d1) and N(d2), a put's N(-d1), N(-d2)
    low, high = np.full(n, lo), np.full(n, hi)
    d = np.empty(2 * n)  # each step's d1 then d2, their distributions figured in one pass
    signs = np.tile(sign, 2)
    for _ in range(steps):
        mid = 0.5 * (low + high)
        sq = mid * rootT
        d[:n] = (moneyness + (RATE + 0.5 * mid * mid) * t) / sq
        np.subtract(d[:n], sq, out=d[n:])
        d *= signs
        cdf = _cdf(d)
        # a put's value is the call's difference the other way round: negated, to the bit
        below = sign * (s * cdf[:n] - owed * cdf[n:]) < p
        low, high = np.where(below, mid, low), np.where(below, high, mid)
    iv[asked] = 0.5 * (low + high)
    return iv


def smileMany(baseVol: np.ndarray, S: np.ndarray, K: np.ndarray) -> np.ndarray:
    """`market.smile` of each strike."""
    m = _each(math.log, K / S)
    return np.minimum(np.maximum(baseVol * (1.0 - 0.8 * m + 3.0 * m * m), 0.05), 3.0)


def incrementMany(ruleIds: np.ndarray, price: np.ndarray) -> np.ndarray:
    """`market.increment` of each price under its rule."""
    step = np.zeros(len(price))
    size = np.abs(price)
    for ruleId in np.unique(ruleIds).tolist():
        bands = MARKET_RULES[ruleId]
        mine = ruleIds == ruleId
        ruled = np.full(len(price), bands[0].increment)
        for band in bands:
            ruled = np.where(size >= band.lowEdge, band.increment, ruled)
        step = np.where(mine, ruled, step)
    return step


def roundMany(price: np.ndarray, step: np.ndarray, how=np.rint) -> list[float]:
    """`market.roundTo` of each price on its step (`how`: np.rint, np.floor or np.ceil where
    the scalar form takes round, math.floor or math.ceil)."""
    # + 0.0: the scalar form rounds to an int, whose zero has no sign
    ticks = how(price / step) + 0.0
    digits = {s: _digits(s) for s in set(step.tolist())}
    return [round(value, digits[s]) for value, s in zip((ticks * step).tolist(), step.tolist())]


def _digits(step: float) -> int:
    """The decimals `roundTo` keeps for a tick of `step`."""
    return max(0, -int(math.floor(math.log10(step))) + 1)


def valueMany(
    call: np.ndarray,
    S: np.ndarray,
    K: np.ndarray,
    T: np.ndarray,
    baseVol: np.ndarray,
    close: np.ndarray,
    ruleIds: np.ndarray,
) -> Priced:
    """The options' model figures at the underlying's price `S` (their implied volatility on
    the underlying's smile) and their quoted prices: the bid and ask a percent of the price
    (at least a tick) below and above it, on the tick, the last at the price and the close at
    the value a day before at the underlying's close, as `MarketDataMixin` quotes an option."""
    iv = smileMany(baseVol, S, K)
    price, delta, gamma, vega, theta = blackScholesMany(call, S, K, T, iv)
    step = incrementMany(ruleIds, price)
    half = np.maximum(step, price * 0.01)
    bid = np.maximum(np.array(roundMany(price - half, step, np.floor)), 0.0)
    ask = np.maximum(np.array(roundMany(price + half, step, np.ceil)), bid + step)
    closeValue = blackScholesMany(call, close, K, T + _CLOSE_DAYS, iv, greeks=False)[0]
    return Priced(
        iv,
        price,
        delta,
        gamma,
        vega,
        theta,
        step,
        bid.tolist(),
        ask.tolist(),
        roundMany(price, step),
        roundMany(closeValue, step),
    )
