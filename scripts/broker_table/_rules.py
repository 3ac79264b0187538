"""What a broker does with an order, worked out from the quotes the client saw: where a trigger
fires, where a trailing stop stands, where a fill may happen."""

from __future__ import annotations

import math

from ._desk import Quote, Watched, price_text


def fires(quotes: list[Quote], start: int, reached, in_a_row: int = 1) -> int | None:
    """The first quote from `start` at which `reached` has held `in_a_row` quotes in a row."""
    streak = 0
    for i in range(start, len(quotes)):
        streak = streak + 1 if reached(quotes[i]) else 0
        if streak >= in_a_row:
            return i
    return None


def watched_price(q: Quote, method: str, buy: bool) -> float:
    return {"last": q.last, "bid/ask": q.touch(buy), "mid": (q.bid + q.ask) / 2}[method]


def trail_fires(quotes, start, buy, amount=None, percent=None, tick=0.01):
    """Where a trailing stop fires, and its stop then: the stop follows the best last price
    since it began to work, on the tick away from the market, only in the trader's favour."""
    best = stop = None
    for i in range(start, len(quotes)):
        price = quotes[i].last
        best = price if best is None else (min(best, price) if buy else max(best, price))
        trail = best * percent / 100 if percent else amount
        raw = (best + trail) / tick if buy else (best - trail) / tick
        level = (math.ceil(raw - 1e-6) if buy else math.floor(raw + 1e-6)) * tick
        stop = level if stop is None else (min(stop, level) if buy else max(stop, level))
        if (price >= stop) if buy else (price <= stop):
            return i, round(stop, 4)
    return None, stop


def fill_after(quotes, fired: int, buy: bool, limit: float | None) -> int | None:
    """Once triggered, the first quote at which its touch is within its limit (None: market)."""
    for i in range(fired, len(quotes)):
        touch = quotes[i].touch(buy)
        if limit is None or (touch <= limit + 1e-9 if buy else touch >= limit - 1e-9):
            return i
    return None


def expect_trigger(w: Watched, fired: int | None, buy: bool, limit: float | None, qty) -> str:
    """What the rule makes of the steps from the order's start to its end: the step it fills
    at, at the touch it meets there."""
    quotes = w.tape.quotes[: w.end + 1]
    at = None if fired is None or fired > w.end else fill_after(quotes, fired, buy, limit)
    if at is None:
        return "Cancelled, no fill"
    met = w.fills[0][4] if w.fills and w.fills[0][2] == at else quotes[at]
    return f"fills {qty:g} @ {price_text(met.touch(buy))} at quote +{at - w.start}"
