"""Live indicators: nanoseconds per `update`, called from Python, against the same classes as
plain Python dataclasses.

Each indicator is fed a long stream of trade prices (a random walk on a tick grid, with runs
of equal prices); the time covers the call and its answer. The goal is under one microsecond
per tick. Both sides are checked to answer the same values before timing.
    .venv/bin/python bench/live_indicators.py [prices]
"""

import dataclasses
import random
import time
from collections import deque

from harness import arguments

from velkor.frisolet import ATRLive, NineTurn, RSILive

# ---- the peers: the same algorithms as plain Python dataclasses ------------------------------


@dataclasses.dataclass
class RSI:
    length: int = 14
    prevClose: float = 0.0
    current: float = 50.0
    updated: int = 0
    avgGain: float = 0.0
    avgLoss: float = 0.0

    def __post_init__(self):
        assert self.length >= 1

    def update(self, close: float) -> float:
        if self.prevClose == 0:
            self.prevClose = close
            self.current = 50.0
            return self.current
        change = close - self.prevClose
        gain = max(change, 0.0)
        loss = abs(min(change, 0.0))
        self.updated += 1
        if self.updated == 1:
            self.avgGain = gain
            self.avgLoss = loss
        else:
            useLength = min(self.updated, self.length)
            self.avgGain = (gain + (useLength - 1) * self.avgGain) / useLength
            self.avgLoss = (loss + (useLength - 1) * self.avgLoss) / useLength
        if self.avgLoss == 0:
            self.current = 100.0
        else:
            rs = self.avgGain / self.avgLoss
            self.current = 100.0 - 100.0 / (1.0 + rs)
        self.prevClose = close
        return self.current


@dataclasses.dataclass
class PyRSILive:
    length: int = 14
    rsi: RSI = dataclasses.field(init=False)

    def __post_init__(self):
        self.rsi = RSI(self.length)

    @property
    def current(self) -> float:
        return self.rsi.current

    def update(self, price: float) -> float:
        return self.rsi.update(price)


@dataclasses.dataclass
class ATR:
    length: int = 20
    prevClose: float = 0.0
    current: float = 0
    updated: int = 0

    def __post_init__(self):
        assert self.length >= 1

    def update(self, high: float, low: float, close: float) -> float:
        self.updated += 1
        if self.current == 0:
            self.current = high - low
        else:
            useUpdateLen = min(self.updated, self.length)
            currentTR = max(high - low, abs(high - self.prevClose), abs(low - self.prevClose))
            self.current = (currentTR + (useUpdateLen - 1) * self.current) / useUpdateLen
        self.prevClose = close
        return self.current


@dataclasses.dataclass
class PyATRLive:
    length: int = 20
    bufferLength: int = 55
    buffer: deque = dataclasses.field(init=False)
    atr: ATR = dataclasses.field(init=False)

    def __post_init__(self):
        self.buffer = deque(maxlen=self.bufferLength)
        self.atr = ATR(self.length)

    @property
    def current(self) -> float:
        return self.atr.current

    def update(self, price: float) -> float:
        self.buffer.append(price)
        return self.atr.update(max(self.buffer), min(self.buffer), price)


@dataclasses.dataclass(slots=True)
class PyNineTurn:
    buy_th: int = 9
    sell_th: int = 9
    close_diff: int = 4
    buffer_events: int = 360
    prevClose: float = 0.0
    buy_count: int = 0
    sell_count: int = 0
    buy_signal: bool = False
    sell_signal: bool = False
    updated: int = 0
    _closes: deque = dataclasses.field(init=False)

    def __post_init__(self):
        self._closes = deque(maxlen=self.buffer_events + 1)

    def update(self, close: float) -> tuple[bool, bool]:
        close = float(close)
        self.updated += 1
        if self.prevClose == 0.0:
            self.prevClose = close
            self._closes.append(close)
            return (False, False)
        self._closes.append(close)
        self.buy_signal = False
        self.sell_signal = False
        if len(self._closes) > self.close_diff:
            reference = self._closes[0]
            prevBuy, prevSell = self.buy_count, self.sell_count
            if close < reference:
                self.buy_count += 1
                self.sell_count = 0
            elif close > reference:
                self.sell_count += 1
                self.buy_count = 0
            else:
                self.buy_count = 0
                self.sell_count = 0
            if prevBuy < self.buy_th <= self.buy_count:
                self.buy_signal = True
            if prevSell < self.sell_th <= self.sell_count:
                self.sell_signal = True
        self.prevClose = close
        return (self.buy_signal, self.sell_signal)


# ---- timing ------------------------------------------------------------------------------------


def stream(n, seed=7):
    rng = random.Random(seed)
    price, out = 100.0, []
    for _ in range(n):
        if rng.random() > 0.3:
            price = round(max(price + rng.choice((-0.01, 0.01)) * rng.randrange(1, 6), 0.01), 2)
        out.append(price)
    return out


def per_tick(make, prices, repeat=5):
    """Best time of `repeat` runs over the whole stream, in nanoseconds per update."""
    best = float("inf")
    for _ in range(repeat):
        update = make().update
        start = time.perf_counter_ns()
        for p in prices:
            update(p)
        best = min(best, time.perf_counter_ns() - start)
    return best / len(prices)


def main():
    n = arguments.only(__doc__, "n", 200_000, "prices in the stream each indicator updates on")
    prices = stream(n)
    cases = [
        ("RSILive(14)", lambda: RSILive(14), lambda: PyRSILive(14)),
        ("ATRLive(20, 55)", lambda: ATRLive(20, 55), lambda: PyATRLive(20, 55)),
        ("NineTurn()", NineTurn, PyNineTurn),
    ]
    print(f"live indicators: ns per update over {n:,} prices (best of 5), called from Python")
    print(f"{'indicator':<18}{'native':>10}{'python':>10}{'ratio':>9}   under 1 us")
    for name, native, python in cases:
        a, b = native(), python()
        head = prices[:5000]
        assert [a.update(p) for p in head] == [b.update(p) for p in head], name
        fast, slow = per_tick(native, prices), per_tick(python, prices)
        print(
            f"{name:<18}{fast:>10.1f}{slow:>10.1f}{slow / fast:>8.1f}x   {'yes' if fast < 1000 else 'NO'}"
        )
    loop = per_tick(lambda: type("Empty", (), {"update": staticmethod(lambda p: p)}), prices)
    print(f"(a Python loop calling an empty function costs {loop:.1f} ns per price)")


if __name__ == "__main__":
    main()
