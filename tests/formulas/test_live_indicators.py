"""Live indicators fed one price at a time: `RSI`, `RSILive`, `ATR`, `ATRLive`, `NineTurn`."""

import copy
import dataclasses
import math
import pickle
import random
import sys
from collections import deque

import pytest

from velkor.frisolet import ATR, RSI, ATRLive, NineTurn, RSILive
from support import bounds

# ---- the same algorithms in plain Python, step by step, to hold the native ones to every bit --------


@dataclasses.dataclass
class PyRSI:
    length: int = 14
    prevClose: float = 0.0
    current: float = 50.0
    updated: int = 0
    avgGain: float = 0.0
    avgLoss: float = 0.0

    def update(self, close):
        if self.prevClose == 0:
            self.prevClose = close
            self.current = 50.0
            return self.current
        change = close - self.prevClose
        gain, loss = max(change, 0.0), abs(min(change, 0.0))
        self.updated += 1
        if self.updated == 1:
            self.avgGain, self.avgLoss = gain, loss
        else:
            n = min(self.updated, self.length)
            self.avgGain = (gain + (n - 1) * self.avgGain) / n
            self.avgLoss = (loss + (n - 1) * self.avgLoss) / n
        self.current = (
            100.0 if self.avgLoss == 0 else 100.0 - 100.0 / (1.0 + self.avgGain / self.avgLoss)
        )
        self.prevClose = close
        return self.current


@dataclasses.dataclass
class PyATR:
    length: int = 20
    prevClose: float = 0.0
    current: float = 0
    updated: int = 0

    def update(self, high, low, close):
        self.updated += 1
        if self.current == 0:
            self.current = high - low
        else:
            n = min(self.updated, self.length)
            tr = max(high - low, abs(high - self.prevClose), abs(low - self.prevClose))
            self.current = (tr + (n - 1) * self.current) / n
        self.prevClose = close
        return self.current


class PyATRLive:
    def __init__(self, length=20, bufferLength=55):
        self.buffer = deque(maxlen=bufferLength)
        self.atr = PyATR(length)

    def update(self, price):
        self.buffer.append(price)
        return self.atr.update(max(self.buffer), min(self.buffer), price)


class PyNineTurn:
    def __init__(self, buy_th=9, sell_th=9, close_diff=4, buffer_events=360):
        self.buy_th, self.sell_th, self.close_diff = buy_th, sell_th, close_diff
        self.prevClose, self.buy_count, self.sell_count = 0.0, 0, 0
        self.buy_signal = self.sell_signal = False
        self.closes = deque(maxlen=buffer_events + 1)

    def update(self, close):
        if self.prevClose == 0.0:
            self.prevClose = close
            self.closes.append(close)
            return (False, False)
        self.closes.append(close)
        self.buy_signal = self.sell_signal = False
        if len(self.closes) > self.close_diff:
            ref, pb, ps = self.closes[0], self.buy_count, self.sell_count
            if close < ref:
                self.buy_count, self.sell_count = self.buy_count + 1, 0
            elif close > ref:
                self.sell_count, self.buy_count = self.sell_count + 1, 0
            else:
                self.buy_count = self.sell_count = 0
            self.buy_signal = pb < self.buy_th <= self.buy_count
            self.sell_signal = ps < self.sell_th <= self.sell_count
        self.prevClose = close
        return (self.buy_signal, self.sell_signal)


def prices(seed, n=3000):
    """A walk with repeats, exact zeros, negatives and the odd NaN or infinity."""
    rng = random.Random(seed)
    price, out = 100.0, []
    for _ in range(n):
        roll = rng.random()
        if roll < 0.01:
            out.append(0.0)
        elif roll < 0.012:
            out.append(rng.choice([math.nan, math.inf, -math.inf]))
        elif roll < 0.2:
            out.append(price)  # an unchanged price
        else:
            price = round(price + rng.gauss(0, 0.5), rng.choice([2, 4, 12]))
            out.append(price)
    return out


def same(a, b):
    """Equal to the bit, NaN equal to NaN."""
    return [x.hex() if isinstance(x, float) else x for x in a] == [
        x.hex() if isinstance(x, float) else x for x in b
    ]


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize(
    "native, python",
    [
        (lambda: RSI(), lambda: PyRSI()),
        (lambda: RSI(3), lambda: PyRSI(3)),
        (lambda: RSILive(1), lambda: PyRSI(1)),
        (lambda: ATRLive(), lambda: PyATRLive()),
        (lambda: ATRLive(5, 3), lambda: PyATRLive(5, 3)),
        (lambda: ATRLive(4, 1), lambda: PyATRLive(4, 1)),
        (lambda: NineTurn(), lambda: PyNineTurn()),
        (lambda: NineTurn(3, 2, 1, 6), lambda: PyNineTurn(3, 2, 1, 6)),
    ],
    ids=["rsi", "rsi3", "rsilive1", "atrlive", "atrlive5x3", "atrlive4x1", "nine", "nine-small"],
)
def test_every_update_matches_the_plain_algorithm_to_the_bit(native, python, seed):
    n, p = native(), python()
    stream = prices(seed)
    assert same([n.update(x) for x in stream], [p.update(x) for x in stream])


@pytest.mark.parametrize("seed", [4, 5])
def test_atr_bars_match_the_plain_algorithm_to_the_bit(seed):
    rng = random.Random(seed)
    n, p = ATR(7), PyATR(7)
    for close in prices(seed):
        high, low = close + rng.choice([0.0, abs(rng.gauss(0, 1))]), close - rng.choice([0.0, 0.5])
        assert same([n.update(high, low, close)], [p.update(high, low, close)])
    assert (n.prevClose, n.updated) == (p.prevClose, p.updated)


# ---- RSI ------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "length, closes, expected",
    [
        (14, [10, 11, 10], [50.0, 100.0, 50.0]),
        (2, [10, 11, 10, 12], [50.0, 100.0, 50.0, 83.33333333333333]),
        (14, [5, 5, 5, 5], [50.0, 100.0, 100.0, 100.0]),  # no loss: 100, not 50
        (14, [9, 8, 7, 6], [50.0, 0.0, 0.0, 0.0]),
        (1, [10, 11, 11, 10, 12], [50.0, 100.0, 100.0, 0.0, 100.0]),  # the last change alone
        (14, [10, 0, 5, 6], [50.0, 0.0, 50.0, 9.090909090909093]),  # a close of 0 primes again
    ],
)
def test_rsi_worked_examples(length, closes, expected):
    for indicator in (RSI(length), RSILive(length)):
        assert [indicator.update(c) for c in closes] == expected


def test_rsi_states_and_fields():
    rsi = RSI()
    assert (rsi.length, rsi.prevClose, rsi.current, rsi.updated, rsi.avgGain, rsi.avgLoss) == (
        14,
        0.0,
        50.0,
        0,
        0.0,
        0.0,
    )
    assert rsi.update(10) == 50.0 and (rsi.prevClose, rsi.updated) == (
        10.0,
        0,
    )  # primed, nothing counted
    rsi.update(0.0)
    assert (rsi.prevClose, rsi.updated, rsi.avgLoss) == (0.0, 1, 10.0)
    assert rsi.update(5) == 50.0 and (rsi.updated, rsi.avgLoss) == (
        1,
        10.0,
    )  # primed again, averages kept
    # every field is the caller's to set, by position or name, and updates read what was set
    rsi = RSI(3, 10.0, 42.0, 5, 1.0, 2.0)
    assert rsi == RSI(length=3, prevClose=10.0, current=42.0, updated=5, avgGain=1.0, avgLoss=2.0)
    rsi.avgLoss, rsi.length = 0.0, 2
    assert rsi.update(9) == 50.0 and (rsi.updated, rsi.avgGain, rsi.avgLoss) == (6, 0.5, 0.5)


def test_rsilive_owns_an_rsi_and_current_is_read_only():
    live = RSILive(7)
    assert type(live.rsi) is RSI and live.rsi.length == 7 and live.current == 50.0
    live.update(10)
    live.update(12)
    assert live.current == live.rsi.current == 100.0
    with pytest.raises(AttributeError):
        live.current = 1.0
    with pytest.raises(TypeError):
        RSILive(7, live.rsi)  # the inner RSI is made, never given


# ---- ATR ------------------------------------------------------------------------------------------


def test_atr_worked_examples():
    atr = ATR(3)
    bars = [(10, 8, 9), (11, 9, 10), (12, 10, 11.5), (11, 7, 8)]
    assert [atr.update(*bar) for bar in bars] == [2.0, 2.0, 2.0, 2.8333333333333335]
    assert ATR(prevClose=50.0).update(10, 8, 9) == 2.0  # the first bar ignores prevClose


def test_atr_starts_over_at_zero_while_updated_counts_on():
    atr = ATR()
    assert atr.update(5, 5, 5) == 0 and atr.update(5, 5, 5) == 0  # zero ranges: no average yet
    assert atr.update(10, 8, 9) == 2.0 and atr.updated == 3
    # averaged over min(updated, length) = 4, not over the two bars since the restart
    assert atr.update(12, 9, 10) == (3 + 3 * 2.0) / 4


@pytest.mark.parametrize(
    "kwargs, feed, expected",
    [
        ({}, [100, 101, 99], [0.0, 1.0, 1.3333333333333333]),
        ({"bufferLength": 2}, [100, 101, 99, 99], [0.0, 1.0, 1.3333333333333333, 1.0]),
        ({"bufferLength": 1}, [100, 101, 99, 105], [0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_atrlive_worked_examples(kwargs, feed, expected):
    live = ATRLive(**kwargs)
    assert live.current == 0
    assert [live.update(p) for p in feed] == expected
    assert live.current == expected[-1]


def test_atrlive_window_and_a_replaced_inner_atr():
    class Recorder:
        def __init__(self):
            self.bars = []

        def update(self, high, low, close):
            self.bars.append((high, low, close))
            return len(self.bars)

    live = ATRLive(bufferLength=3)
    assert type(live.atr) is ATR and live.atr.length == 20 and live.buffer.maxlen == 3
    live.atr = recorder = Recorder()
    assert [live.update(p) for p in (120, 100, 101, 102)] == [1, 2, 3, 4]
    assert recorder.bars[-1] == (102.0, 100.0, 102.0)  # 120 has left the window
    assert list(live.buffer) == [100.0, 101.0, 102.0]
    live.buffer = deque([7, 3], maxlen=3)  # the caller's own deque, ints and all
    live.update(5)
    assert recorder.bars[-1] == (7, 3, 5.0)
    with pytest.raises(AttributeError):
        live.current = 0.0


@pytest.mark.parametrize("width", [0, -1])
def test_atrlive_refuses_a_window_that_keeps_no_price(width):
    with pytest.raises(ValueError, match="bufferLength"):
        ATRLive(bufferLength=width)


# ---- construction rules shared by the four ----------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda: RSI(0),
        lambda: RSI(length=-3),
        lambda: RSILive(0),
        lambda: ATR(0),
        lambda: ATRLive(0),
        lambda: ATRLive(length=-1, bufferLength=5),
    ],
)
def test_a_period_below_one_is_refused(make):
    with pytest.raises(AssertionError):
        make()


def test_the_period_is_checked_under_python_optimisations_too():
    code = (
        "from velkor.frisolet import RSI, RSILive, ATR, ATRLive\n"
        "for make in (RSI, RSILive, ATR, ATRLive):\n"
        "    try:\n        make(0)\n    except AssertionError:\n        continue\n"
        "    raise SystemExit(make.__name__)\n"
    )
    done = bounds.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize(
    "cls, names, defaults",
    [
        (
            RSI,
            ["length", "prevClose", "current", "updated", "avgGain", "avgLoss"],
            [14, 0.0, 50.0, 0, 0.0, 0.0],
        ),
        (ATR, ["length", "prevClose", "current", "updated"], [20, 0.0, 0, 0]),
        (RSILive, ["length", "rsi"], [14, RSI(14)]),
        (ATRLive, ["length", "bufferLength", "buffer", "atr"], [20, 55, deque(maxlen=55), ATR(20)]),
        (
            NineTurn,
            [
                "buy_th",
                "sell_th",
                "close_diff",
                "buffer_events",
                "prevClose",
                "buy_count",
                "sell_count",
                "buy_signal",
                "sell_signal",
                "updated",
                "_closes",
            ],
            [9, 9, 4, 360, 0.0, 0, 0, False, False, 0, deque(maxlen=361)],
        ),
    ],
)
def test_records_keep_their_fields_in_order_with_defaults(cls, names, defaults):
    fresh = cls()
    assert [f.name for f in dataclasses.fields(cls)] == names
    assert [getattr(fresh, name) for name in names] == defaults
    assert repr(fresh).startswith(f"{cls.__name__}({names[0]}=")
    # a record with state is copied and pickled by value, and compares field-wise
    fresh.update(*([101.5] * (3 if cls is ATR else 1)))
    for twin in (copy.deepcopy(fresh), pickle.loads(pickle.dumps(fresh))):
        assert twin == fresh and twin is not fresh and repr(twin) == repr(fresh)
    assert fresh != cls() and fresh != tuple(getattr(fresh, n) for n in names)
    with pytest.raises(TypeError):
        hash(fresh)


# ---- NineTurn ---------------------------------------------------------------------------------------


def feed(counter, closes):
    return [counter.update(c) for c in closes]


def test_nine_turn_worked_example():
    nine = NineTurn()
    answers = feed(nine, [100 - i for i in range(14)])
    assert answers[:12] == [(False, False)] * 12
    assert answers[12:] == [(True, False), (False, False)]  # the thirteenth close reaches 9
    assert (nine.buy_count, nine.sell_count, nine.updated) == (10, 0, 14)
    assert nine.current == {
        "buy_count": 10,
        "sell_count": 0,
        "buy_signal": False,
        "sell_signal": False,
    }


def test_nine_turn_warm_up_keeps_counts():
    nine = NineTurn()
    assert nine.update(100) == (False, False)
    assert (nine.updated, nine.prevClose, list(nine._closes)) == (1, 100.0, [100.0])
    assert feed(nine, [50, 150, 50]) == [(False, False)] * 3
    assert (nine.buy_count, nine.sell_count) == (0, 0)


@pytest.mark.parametrize(
    "closes, counts",
    [
        (
            [100, 90, 80, 70, 60, 95],
            (2, 0),
        ),  # 95 is below the oldest close (100), not above 90 four back
        ([100, 99, 98, 97, 96, 100], (0, 0)),  # equal to the reference: both reset
        ([100, 99, 98, 97, 96, 101], (0, 1)),  # above after a falling run
        ([100, 99, 98, 97, 96, math.nan], (0, 0)),  # not comparable
    ],
)
def test_nine_turn_compares_with_the_oldest_close_kept(closes, counts):
    nine = NineTurn()
    feed(nine, closes)
    assert (nine.buy_count, nine.sell_count) == counts


def test_nine_turn_reference_moves_once_the_buffer_is_full():
    nine = NineTurn()
    feed(nine, [100, 50] + [75] * 359)  # 361 closes: the buffer is full, the reference still 100
    assert len(nine._closes) == nine._closes.maxlen == 361 and nine.buy_count == 357
    nine.update(60)  # the 362nd close meets the second one fed (50)
    assert (nine.buy_count, nine.sell_count) == (0, 1) and nine._closes[0] == 50.0


@pytest.mark.parametrize(
    "buy_th, closes, signals",
    [
        (1, [100, 99, 98, 97, 96, 95], [False] * 4 + [True, False]),
        (0, [100, 99, 98, 97, 96, 95], [False] * 6),  # a previous count is never below 0
        (-1, [100, 99, 98, 97, 96, 95], [False] * 6),
        (
            2,
            [100, 99, 98, 97, 96, 95, 101, 96, 95],
            [False] * 5 + [True, False, False, True],
        ),  # fires again
    ],
)
def test_nine_turn_signal_fires_on_the_update_that_reaches_the_threshold(buy_th, closes, signals):
    assert [buy for buy, _ in feed(NineTurn(buy_th=buy_th), closes)] == signals


def test_nine_turn_close_of_zero_primes_again():
    nine = NineTurn(buy_th=1)
    feed(nine, [100, 99, 98, 97, 96])
    assert nine.buy_signal and nine.buy_count == 1
    nine.update(0.0)  # below the reference: counted, and it leaves prevClose at 0
    assert (nine.buy_count, nine.buy_signal, nine.prevClose) == (2, False, 0.0)
    nine.sell_signal = True
    assert nine.update(500) == (False, False)  # only stored: counts and signal fields untouched
    assert nine.current == {
        "buy_count": 2,
        "sell_count": 0,
        "buy_signal": False,
        "sell_signal": True,
    }
    assert (nine.updated, nine.prevClose, nine._closes[-1]) == (7, 500.0, 500.0)


def test_nine_turn_refuses_a_non_number_before_anything_changes():
    nine = NineTurn()
    feed(nine, [100, 99])
    for bad in ("98", None, [98]):
        with pytest.raises(TypeError):
            nine.update(bad)
    assert (nine.updated, list(nine._closes), nine.prevClose) == (2, [100.0, 99.0], 99.0)
    assert nine.update(98) == (False, False) and type(nine._closes[-1]) is float


def test_nine_turn_has_fixed_fields_and_a_fixed_buffer():
    nine = NineTurn(buffer_events=3)
    with pytest.raises(AttributeError):
        nine.extra = 1
    with pytest.raises(AttributeError):
        nine.current = {}
    nine.buffer_events = 10  # the buffer keeps the capacity it was made with
    assert nine._closes.maxlen == 4
    assert NineTurn(buffer_events=-1)._closes.maxlen == 0
    with pytest.raises(ValueError):
        NineTurn(buffer_events=-2)
    first = nine.current
    assert first is not nine.current and list(first) == [
        "buy_count",
        "sell_count",
        "buy_signal",
        "sell_signal",
    ]


def test_nine_turn_never_compares_when_the_buffer_is_shorter_than_the_warm_up():
    nine = NineTurn(close_diff=4, buffer_events=3, buy_count=2)
    assert feed(nine, [100 - i for i in range(20)]) == [(False, False)] * 20
    assert (nine.buy_count, nine.sell_count) == (2, 0)
