"""The host's interim live indicators of a quote entry: RSI, ATR and the nine-turn counter.

Fed with trade prices by `ITicker.processTicker`; `info` reads their `current`. Small,
plain computations with the field names the commands read, until the formula library's
own live indicators take their place.
"""

from __future__ import annotations

from collections import deque


class RSILive:
    """Wilder's relative-strength index over trade prices; 50.0 until two prices arrived."""

    def __init__(self, length: int = 14):
        self.length = length
        self._prev: float | None = None
        self._gain: float | None = None
        self._loss = 0.0
        self._current = 50.0

    @property
    def current(self) -> float:
        return self._current

    def update(self, price: float) -> float:
        if self._prev is not None:
            change = price - self._prev
            gain, loss = max(change, 0.0), max(-change, 0.0)
            if self._gain is None:
                self._gain, self._loss = gain, loss
            else:
                self._gain += (gain - self._gain) / self.length
                self._loss += (loss - self._loss) / self.length
            if self._loss:
                self._current = 100.0 - 100.0 / (1.0 + self._gain / self._loss)
            else:
                self._current = 100.0 if self._gain else 50.0
        self._prev = price
        return self._current


class ATRLive:
    """Average true range of trade prices (the move from the previous price); 0 before any move."""

    def __init__(self, length: int = 20, bufferLength: int = 55):
        self.length = length
        self.bufferLength = bufferLength
        self.buffer: deque[float] = deque(maxlen=bufferLength)
        self._current = 0.0

    @property
    def current(self) -> float:
        return self._current

    def update(self, price: float) -> float:
        if self.buffer:
            move = abs(price - self.buffer[-1])
            seen = min(len(self.buffer), self.length)
            self._current += (move - self._current) / seen
        self.buffer.append(price)
        return self._current


class NineTurn:
    """Counts consecutive prices below (buy) or above (sell) the price four updates back; a
    signal marks the update on which a count reaches nine."""

    def __init__(self, buffer_events: int = 4, threshold: int = 9):
        self.buy_count = 0
        self.sell_count = 0
        self.buy_signal = False
        self.sell_signal = False
        self.threshold = threshold
        self._closes: deque[float] = deque(maxlen=buffer_events + 1)

    @property
    def current(self) -> dict:
        return {
            "buy_count": self.buy_count, "sell_count": self.sell_count,
            "buy_signal": self.buy_signal, "sell_signal": self.sell_signal,
        }

    def update(self, price: float) -> tuple[bool, bool]:
        self._closes.append(price)
        self.buy_signal = self.sell_signal = False
        if len(self._closes) == self._closes.maxlen:
            reference = self._closes[0]
            self.buy_count = self.buy_count + 1 if price < reference else 0
            self.sell_count = self.sell_count + 1 if price > reference else 0
            self.buy_signal = self.buy_count == self.threshold
            self.sell_signal = self.sell_count == self.threshold
        return self.buy_signal, self.sell_signal
