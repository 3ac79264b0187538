"""Indicator formulas and live bars: time per call, printed as ratios against peers.

Each registered formula runs on 2,001 bars by default (2,000 finished plus the bar in progress), against
(a) numpy/pandas code of the same maths written here, starting from the same list of bars and
computing what the formula answers (the last value where that is all it answers: a window's
statistics over that window alone; the whole recursion where the value depends on it; TD's
whole series), with its answer checked equal to the formula's, and (b) TA-Lib's functions, on
ready float arrays and again including the conversion from the bar list (TA-Lib has no
last-value form: it always computes the whole series). Each pair runs in alternate rounds,
best round of each. TA-Lib is a bench-only extra (requirements-bench.txt; `scripts/bench formulas` installs
it); without it the bench says so and goes on. `BarAggregator.update` runs per price against
the same aggregator written in Python. TD's series is one small dict per counted bar: the bench
also times making and dropping that many dicts alone from C, the floor under any formula that
answers real dicts, and prints how far pandas is above that floor. The recursive formulas (EMA,
MACD, RSI, ATR) run again at 50 to 20,001 bars against TA-Lib on ready arrays, beside the floors
under any formula that computes them from a list of bars: their arithmetic, fixed to the bit, as
their own recursion fed from ready arrays in C, both as one chain and as two chains checked to
meet (answers equal to the bit); and their input, the reading of the bars alone and one load
from each cache line the bars' fields lie in. A missed goal says which of them stands above
TA-Lib's time, or that none does; and the bench checks, to the bit, the step TA-Lib runs instead
of the formulas' own (one fused multiply-add a bar).
    .venv/bin/python bench/formulas.py [bars]
"""

import dataclasses
import math
import timeit
from collections import deque

from harness import arguments

import numpy as np
import pandas as pd

import velkor.formulas.indicators  # noqa: F401  (registers the formulas)
from _vkbench_peers import (
    atr_floor,
    atr_two_chains,
    bar_lines_floor,
    bars_read_floor,
    copy_dicts,
    ema_floor,
    ema_two_chains,
    macd_floor,
    macd_two_chains,
    rsi_floor,
    rsi_two_chains,
)
from velkor.formulas import registry
from velkor.frisolet import Bar, BarAggregator

try:
    import talib
except ImportError:
    talib = None


def make_bars(n, seed=7):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    open_ = close + rng.normal(0, 0.5, n)
    high = np.maximum(open_, close) + rng.uniform(0, 1, n)
    low = np.minimum(open_, close) - rng.uniform(0, 1, n)
    return [
        Bar(60.0 * i, float(o), float(h), float(lo), float(c))
        for i, (o, h, lo, c) in enumerate(zip(open_, high, low, close))
    ]


# ---- numpy/pandas peers: the same maths, from the list of bars -------------------------------


def closes(bars):
    return pd.Series([b.close for b in bars], dtype=float)


def hlc(bars):
    return pd.DataFrame(
        {
            "high": [b.high for b in bars],
            "low": [b.low for b in bars],
            "close": [b.close for b in bars],
        },
        dtype=float,
    )


def ewm_from_seed(values, period, alpha):
    s = pd.Series(values[period - 1 :], dtype=float)
    s.iloc[0] = values[:period].mean()
    return s.ewm(alpha=alpha, adjust=False).mean()


def pd_sma(bars, period):
    c = closes(bars)
    return {"value": None if len(c) < period else c.iloc[-period:].mean()}


def pd_ema(bars, period):
    c = closes(bars).to_numpy()
    return {
        "value": None if len(c) < period else ewm_from_seed(c, period, 2 / (period + 1)).iloc[-1]
    }


def pd_rsi(bars, period):
    change = closes(bars).diff().iloc[1:].to_numpy()
    if len(change) < period:
        return {"value": None}
    gain = ewm_from_seed(np.clip(change, 0, None), period, 1 / period).iloc[-1]
    loss = ewm_from_seed(np.clip(-change, 0, None), period, 1 / period).iloc[-1]
    return {"value": 100.0 if loss == 0 else 100 - 100 / (1 + gain / loss)}


def pd_atr(bars, period):
    f = hlc(bars)
    prev = f["close"].shift(1)
    tr = pd.concat(
        [f["high"] - f["low"], (f["high"] - prev).abs(), (f["low"] - prev).abs()], axis=1
    ).max(axis=1)
    tr = tr.iloc[1:].to_numpy()
    return {"value": None if len(tr) < period else ewm_from_seed(tr, period, 1 / period).iloc[-1]}


def pd_macd(bars, fast, slow, signal):
    c = closes(bars).to_numpy()
    if len(c) < slow:
        return {"macd": None, "signal": None, "histogram": None, "value": None}
    line = (
        ewm_from_seed(c, fast, 2 / (fast + 1)).to_numpy()[slow - fast :]
        - ewm_from_seed(c, slow, 2 / (slow + 1)).to_numpy()
    )
    if len(line) < signal:
        return {"macd": line[-1], "signal": None, "histogram": None, "value": line[-1]}
    sig = ewm_from_seed(line, signal, 2 / (signal + 1)).iloc[-1]
    return {"macd": line[-1], "signal": sig, "histogram": line[-1] - sig, "value": line[-1]}


def pd_bb(bars, period, stddev):
    c = closes(bars)
    if len(c) < period:
        return {"value": None, "upper": None, "lower": None, "bandwidth": None}
    window = c.iloc[-period:]
    mean, sd = window.mean(), window.std(ddof=0)
    upper, lower = mean + stddev * sd, mean - stddev * sd
    return {
        "value": mean,
        "upper": upper,
        "lower": lower,
        "bandwidth": (upper - lower) / mean if mean else 0.0,
    }


def pd_kdj(bars, period, k_smooth, d_smooth):
    # The last D smooths the last K values, each the last RSV values: the windows they need.
    f = hlc(bars).tail(period + k_smooth + d_smooth - 2)
    hh, ll = f["high"].rolling(period).max(), f["low"].rolling(period).min()
    rsv = ((f["close"] - ll) / (hh - ll) * 100).where(hh != ll, 50.0)
    k = rsv.rolling(k_smooth).mean()
    d = k.rolling(d_smooth).mean()
    kv, dv = k.iloc[-1], d.iloc[-1]
    return {"k": kv, "d": dv, "j": 3 * kv - 2 * dv, "value": kv}


def pd_wr(bars, period):
    f = hlc(bars).tail(period)
    hh, ll, c = f["high"].max(), f["low"].min(), f["close"].iloc[-1]
    return {"value": -50.0 if hh == ll else (hh - c) / (hh - ll) * -100}


def pd_cci(bars, period):
    f = hlc(bars).tail(period)
    tp = (f["high"] + f["low"] + f["close"]) / 3
    md = (tp - tp.mean()).abs().mean()
    return {"value": 0.0 if md == 0 else (tp.iloc[-1] - tp.mean()) / (0.015 * md)}


def pd_obv(bars):
    return {"value": float(np.sign(closes(bars).diff().iloc[1:]).sum() * 100000.0)}


def pd_td9(bars):
    c = closes(bars).to_numpy()
    side = pd.Series(np.sign(c[4:] - c[:-4]).astype(int))
    run = side.ne(side.shift()).cumsum()
    counts = np.minimum(side.groupby(run).cumcount().to_numpy() + 1, 9) * (side.to_numpy() != 0)
    names = {-1: "buy", 1: "sell"}
    series = [{"count": int(n), "direction": names[s]} for n, s in zip(counts, side) if s != 0]
    last = int(counts[-1]) if len(counts) else 0
    return {
        "value": last,
        "direction": names[side.iloc[-1]] if last else None,
        "completed": last == 9,
        "series": series,
    }


PANDAS = {
    "SMA_20": lambda b: pd_sma(b, 20),
    "SMA_50": lambda b: pd_sma(b, 50),
    "SMA_200": lambda b: pd_sma(b, 200),
    "EMA_12": lambda b: pd_ema(b, 12),
    "EMA_26": lambda b: pd_ema(b, 26),
    "RSI_14": lambda b: pd_rsi(b, 14),
    "RSI_7": lambda b: pd_rsi(b, 7),
    "ATR_14": lambda b: pd_atr(b, 14),
    "MACD_12_26_9": lambda b: pd_macd(b, 12, 26, 9),
    "BB_20_2": lambda b: pd_bb(b, 20, 2.0),
    "KDJ_9_3_3": lambda b: pd_kdj(b, 9, 3, 3),
    "WR_14": lambda b: pd_wr(b, 14),
    "CCI_20": lambda b: pd_cci(b, 20),
    "OBV": pd_obv,
    "TD9": pd_td9,
    "TD_SEQ": pd_td9,
}


# ---- TA-Lib: the same indicators on float arrays ---------------------------------------------

TALIB = {
    "SMA_20": lambda h, lo, c: talib.SMA(c, 20),
    "SMA_50": lambda h, lo, c: talib.SMA(c, 50),
    "SMA_200": lambda h, lo, c: talib.SMA(c, 200),
    "EMA_12": lambda h, lo, c: talib.EMA(c, 12),
    "EMA_26": lambda h, lo, c: talib.EMA(c, 26),
    "RSI_14": lambda h, lo, c: talib.RSI(c, 14),
    "RSI_7": lambda h, lo, c: talib.RSI(c, 7),
    "ATR_14": lambda h, lo, c: talib.ATR(h, lo, c, 14),
    "MACD_12_26_9": lambda h, lo, c: talib.MACD(c, 12, 26, 9),
    "BB_20_2": lambda h, lo, c: talib.BBANDS(c, 20, 2.0, 2.0),
    "KDJ_9_3_3": lambda h, lo, c: talib.STOCH(h, lo, c, 9, 3, 0, 3, 0),
    "WR_14": lambda h, lo, c: talib.WILLR(h, lo, c, 14),
    "CCI_20": lambda h, lo, c: talib.CCI(h, lo, c, 20),
}


def arrays(bars):
    return (
        np.array([b.high for b in bars]),
        np.array([b.low for b in bars]),
        np.array([b.close for b in bars]),
    )


# ---- the aggregator in Python ------------------------------------------------------------------


@dataclasses.dataclass
class PyBar:
    timestamp: float
    open: float
    high: float
    low: float
    close: float


class PyBarAggregator:
    def __init__(self, period_seconds, alignment=0, max_history=500):
        self.period_seconds, self.alignment, self.max_history = (
            int(period_seconds),
            int(alignment),
            int(max_history),
        )
        self.current_bar = self._last_bar = None
        self.history = deque(maxlen=self.max_history)

    def _get_bar_start(self, timestamp):
        return (
            int((timestamp - self.alignment) / self.period_seconds) * self.period_seconds
            + self.alignment
        )

    def update(self, price, timestamp):
        start = self._get_bar_start(timestamp)
        bar = self.current_bar
        if bar is None:
            self.current_bar = PyBar(
                timestamp=start, open=price, high=price, low=price, close=price
            )
            return None
        if start > bar.timestamp:
            self._last_bar = bar
            self.history.append(bar)
            self.current_bar = PyBar(
                timestamp=start, open=price, high=price, low=price, close=price
            )
            return self._last_bar
        if price > bar.high:
            bar.high = price
        if price < bar.low:
            bar.low = price
        bar.close = price
        return None


# ---- the floor under a series of dicts ----------------------------------------------------------


def series_floor(bars, pandas_seconds):
    """TD's answer is mostly its series, one small dict per counted bar. Making and dropping that
    many dicts alone, by the quickest copy CPython has, from C, is a floor no formula answering
    real dicts can go under; pandas / floor is the most such a formula could reach."""
    td9 = registry.get("TD9")
    count = len(td9(bars)["series"])
    entry = {"count": 1, "direction": "buy"}
    td9_seconds, floor = alternate(lambda: td9(bars), lambda: copy_dicts(entry, count))
    print(
        f"\nTD9's {count} series entries alone (dicts copied from C, made and dropped): "
        f"{floor * 1e6:.1f} us; TD9 takes {td9_seconds / floor:.2f}x that floor, and pandas "
        f"{pandas_seconds / floor:.1f}x: the most any formula answering real dicts can reach"
    )


# ---- timing ------------------------------------------------------------------------------------


def alternate(ours, peer, budget=0.2, rounds=5):
    """Best seconds per call of each side, the two timed in alternate rounds."""
    numbers = [
        max(1, int(budget / rounds / max(timeit.timeit(fn, number=1), 1e-7))) for fn in (ours, peer)
    ]
    best = [float("inf"), float("inf")]
    for _ in range(rounds):
        for side, (fn, number) in enumerate(zip((ours, peer), numbers)):
            best[side] = min(best[side], timeit.timeit(fn, number=number) / number)
    return best[0], best[1]


def same(a, b) -> bool:
    """Answers equal, numbers to 1e-9 relative (the two sum in different orders)."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float | int | np.number) and isinstance(b, float | int | np.number):
        if isinstance(a, bool) or isinstance(b, bool):
            return a == b
        return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-9)
    return a == b


RECURSIVE = ("EMA_12", "EMA_26", "MACD_12_26_9", "RSI_14", "ATR_14")
LENGTHS = (50, 501, 2001, 20001)
PANDAS_GOAL = 50.0  # times faster than pandas, every formula
TALIB_GOAL = 1.0  # times TA-Lib's speed on ready arrays, every formula it has, at every length


# The floors under each recursive formula, from the same bars: (a) its own recursion as one chain,
# the code the formula runs on a list too short for two, fed from ready float arrays in C (the
# formula's work but its reading; answers equal to the bit): what its arithmetic, fixed to the bit,
# costs as one chain; (b) the same recursion in
# two chains (bench/native: a second chain from a copy of the state, started early enough to reach
# the first's state to the bit where the first ends, which it is checked to do; answers equal to
# the bit): what that arithmetic costs when one step's latency covers two values; (c) the reading
# of the bars alone, as the formulas read them (the fields it needs): what its input, a list of Bar
# records, costs; and (d) one load from each cache line those fields lie in, with no test: what the
# memory under the list costs, whatever reads it. Each is timed less the cost of calling it with
# nothing to do (empty arrays, an empty list), so that what is left is the work on the bars. No
# formula computing these doubles from a list of bars can go under the higher of its arithmetic
# (the quicker of a and b) and its input (c, above d).
FLOORS = {
    "EMA_12": (lambda h, lo, c: {"value": ema_floor(c, 12)}, 1),
    "EMA_26": (lambda h, lo, c: {"value": ema_floor(c, 26)}, 1),
    "MACD_12_26_9": (lambda h, lo, c: dict(zip(("macd", "signal"), macd_floor(c, 12, 26, 9))), 1),
    "RSI_14": (lambda h, lo, c: {"value": rsi_floor(c, 14)}, 1),
    "ATR_14": (lambda h, lo, c: {"value": atr_floor(h, lo, c, 14)}, 3),
}
TWO_CHAINS = {
    "EMA_12": lambda h, lo, c: {"value": ema_two_chains(c, 12)},
    "EMA_26": lambda h, lo, c: {"value": ema_two_chains(c, 26)},
    "MACD_12_26_9": lambda h, lo, c: dict(zip(("macd", "signal"), macd_two_chains(c, 12, 26, 9))),
    "RSI_14": lambda h, lo, c: {"value": rsi_two_chains(c, 14)},
    "ATR_14": lambda h, lo, c: {"value": atr_two_chains(h, lo, c, 14)},
}
NOTHING = np.array([], dtype=float)


def equal_to_the_bit(ours, floor):
    return all(np.float64(ours[k]).tobytes() == np.float64(v).tobytes() for k, v in floor.items())


def headline(answer):
    return answer["macd"] if "macd" in answer else answer["value"]


def talib_last(name, h, lo, c):
    series = TALIB[name](h, lo, c)
    return float((series[0] if isinstance(series, tuple) else series)[-1])


# What TA-Lib steps, read from its machine code and checked here to the bit: from its own first
# value on, one fused multiply-add a bar (its chain's whole latency). The formulas' steps, fixed
# to the bit, are two roundings (EMA: both products, then their sum) or three (ATR: times p - 1,
# plus the range, over p) on the chain.
def talib_steps_ema(c, period):
    series = talib.EMA(c, period)
    k = 2.0 / (period + 1)
    e = series[period - 1]
    for close in c[period:]:
        e = math.fma(e, 1.0 - k, close * k)
    return e == series[-1]


def talib_steps_atr(h, lo, c, period):
    series = talib.ATR(h, lo, c, period)
    keep = (period - 1) / period
    a = series[period]
    for i in range(period + 1, len(c)):
        tr = max(h[i] - lo[i], abs(h[i] - c[i - 1]), abs(lo[i] - c[i - 1]))
        a = math.fma(a, keep, tr * (1.0 - keep))
    return a == series[-1]


TALIB_STEPS = {
    "EMA_12": ("e = fma(e, 1 - k, close * k)", lambda h, lo, c: talib_steps_ema(c, 12)),
    "EMA_26": ("e = fma(e, 1 - k, close * k)", lambda h, lo, c: talib_steps_ema(c, 26)),
    "ATR_14": (
        "A = fma(A, (p - 1) / p, range * (1 - (p - 1) / p))",
        lambda h, lo, c: talib_steps_atr(h, lo, c, 14),
    ),
}


def floors_on(formula, name, bars, h, lo, c):
    """Seconds of the recursion on ready arrays as (a) one chain and (b) two, (c) the reading of the
    bars and (d) their cache lines alone, each less its call with nothing to do; each timed in rounds
    alternating with the formula."""
    floor, fields = FLOORS[name]
    two = TWO_CHAINS[name]
    timed = {
        "chain": (lambda: floor(h, lo, c), lambda: floor(NOTHING, NOTHING, NOTHING)),
        "chains": (lambda: two(h, lo, c), lambda: two(NOTHING, NOTHING, NOTHING)),
        "reading": (lambda: bars_read_floor(bars, fields), lambda: bars_read_floor([], fields)),
        "lines": (lambda: bar_lines_floor(bars, fields), lambda: bar_lines_floor([], fields)),
    }
    seconds = {}
    for what, (work, nothing) in timed.items():
        _, full = alternate(lambda: formula(bars), work)
        _, empty = alternate(lambda: formula(bars), nothing)
        seconds[what] = max(full - empty, 0.0)
    return seconds


def why_missed(ours, ready, floors):
    """What holds a formula under TA-Lib's time: the floors that stand above it, or none."""
    arithmetic = min(floors["chain"], floors["chains"])
    above = [
        f"{what} alone takes {seconds / ready:.2f}x TA-Lib's time"
        for what, seconds in (
            (
                "its arithmetic (its recursion on ready arrays, the quicker of one chain and two)",
                arithmetic,
            ),
            ("reading the list of Bar records it is given", floors["reading"]),
            ("one load from each cache line of those records", floors["lines"]),
        )
        if seconds > ready
    ]
    if above:
        return f"{' and '.join(above)}, velkor {ours / ready:.2f}x"
    return (
        f"no floor stands above TA-Lib's time (the arithmetic {arithmetic / ready:.2f}x, the reading "
        f"{floors['reading'] / ready:.2f}x): velkor's own {ours / ready:.2f}x is the miss"
    )


def recursive_at_lengths(most, missed):
    lengths = [n for n in LENGTHS if n <= 10 * most]
    print(
        "\nThe recursive formulas at each length: microseconds per call; x = TA-Lib's time (ready arrays) / velkor's"
    )
    print(f"{'formula':<14}" + "".join(f"{n:>18,}" for n in lengths))
    rows = {}
    other_doubles = {}
    steps_held = {}
    for name in RECURSIVE:
        formula, ta = registry.get(name), TALIB[name]
        floor, _ = FLOORS[name]
        cells = []
        for n in lengths:
            bars = make_bars(n)
            h, lo, c = arrays(bars)
            answer = formula(bars)
            assert equal_to_the_bit(answer, floor(h, lo, c)), (name, n)
            assert equal_to_the_bit(answer, TWO_CHAINS[name](h, lo, c)), (name, n)
            differs = headline(answer) != talib_last(name, h, lo, c)
            other_doubles[name] = other_doubles.get(name, 0) + differs
            if name in TALIB_STEPS:
                steps_held[name] = steps_held.get(name, 0) + TALIB_STEPS[name][1](h, lo, c)
            ours, ready = alternate(lambda: formula(bars), lambda: ta(h, lo, c))
            floors = floors_on(formula, name, bars, h, lo, c)
            cells.append(f"{fmt(ours)} x{ready / ours:6.2f}")
            rows.setdefault(name, []).append((n, ours, ready, floors))
            if ready / ours < TALIB_GOAL:
                missed.append(
                    f"{name} at {n:,} bars runs at x{ready / ours:.2f} of TA-Lib on ready arrays "
                    f"(goal: at least x{TALIB_GOAL:.1f}): {why_missed(ours, ready, floors)}"
                )
        print(f"{name:<14}" + "".join(f"{cell:>18}" for cell in cells))
    print(
        "\nThe floors under them, nanoseconds per bar (each less its call with nothing to do): the "
        "formula's own recursion on ready arrays in C as one chain / as two chains / reading the bars "
        "alone / one load from each of their cache lines / velkor / TA-Lib on ready arrays"
    )
    for name, cells in rows.items():
        print(f"{name}")
        for n, ours, ready, f in cells:
            figures = (f["chain"], f["chains"], f["reading"], f["lines"], ours, ready)
            print(f"  {n:>8,}: " + " / ".join(per_bar(seconds, n) for seconds in figures))
    print(
        "TA-Lib's last value is another double than the formula's at "
        + ", ".join(f"{name} {count} of {len(lengths)}" for name, count in other_doubles.items())
        + " lengths: its steps are not the formulas' own"
    )
    for name, (step, _) in TALIB_STEPS.items():
        print(
            f"TA-Lib's {name} is, to the bit, {step} from its first value on, at "
            f"{steps_held[name]} of {len(lengths)} lengths: one fused multiply-add on its chain"
        )


def per_bar(seconds, n):
    return f"{seconds / n * 1e9:.2f}"


def fmt(seconds):
    return f"{seconds * 1e6:9.2f}"


# Below it the longest look-back (CCI's 20 bars) has no answer, which the peers give otherwise.
FEWEST_BARS = 20


def main():
    n = arguments.only(
        __doc__, "n", 2001, "bars the formulas run on", arguments.at_least(FEWEST_BARS)
    )
    bars = make_bars(n)
    h, lo, c = arrays(bars)
    if talib is None:
        print(
            "TA-Lib is not installed: its columns are left out (pip install -r requirements-bench.txt).\n"
        )

    print(f"Formulas on {n} bars: microseconds per call, and how many times faster velkor is")
    print(
        "(TA-Lib 'ready': on float arrays made beforehand; 'from bars': the arrays built from the list each call)\n"
    )
    header = f"{'formula':<14}{'velkor':>9}{'pandas':>10}{'x':>8}"
    if talib is not None:
        header += f"{'TA ready':>10}{'x':>7}{'TA bars':>10}{'x':>7}"
    print(header)
    worst_pandas, worst_ready = float("inf"), float("inf")
    missed = []
    pandas_seconds = {}
    for name in registry.list():
        formula, peer = registry.get(name), PANDAS[name]
        assert same(formula(bars), peer(bars)), (name, formula(bars), peer(bars))
        ours, theirs = alternate(lambda: formula(bars), lambda: peer(bars))
        worst_pandas = min(worst_pandas, theirs / ours)
        pandas_seconds[name] = theirs
        line = f"{name:<14}{fmt(ours)}{fmt(theirs):>10}{theirs / ours:8.1f}"
        if talib is not None and name in TALIB:
            ta = TALIB[name]
            _, ready = alternate(lambda: formula(bars), lambda: ta(h, lo, c))
            _, from_bars = alternate(lambda: formula(bars), lambda: ta(*arrays(bars)))
            worst_ready = min(worst_ready, ready / ours)
            line += (
                f"{fmt(ready):>10}{ready / ours:7.2f}{fmt(from_bars):>10}{from_bars / ours:7.2f}"
            )
        print(line)

    series_floor(bars, pandas_seconds["TD9"])

    prices = [(100 + (i % 37) * 0.01, 1_700_000_000 + i * 0.25) for i in range(20_000)]

    def run(make):
        def body():
            agg = make(60)
            update = agg.update
            for price, t in prices:
                update(price, t)

        return body

    ours, theirs = alternate(run(BarAggregator), run(PyBarAggregator), budget=0.5)
    ours, theirs = ours / len(prices), theirs / len(prices)
    print(
        f"\nBarAggregator.update: {ours * 1e9:.0f} ns per price; the Python aggregator {theirs * 1e9:.0f} ns "
        f"({theirs / ours:.1f}x)"
    )
    if talib is not None:
        recursive_at_lengths(n, missed)
    print(
        f"\nSlowest ratio against pandas: {worst_pandas:.1f}x (goal: at least {PANDAS_GOAL:.0f}x)"
    )
    if worst_pandas < PANDAS_GOAL:
        missed.insert(
            0,
            f"the slowest ratio against pandas is {worst_pandas:.1f}x (goal: at least {PANDAS_GOAL:.0f}x)",
        )
    if talib is not None:
        print(
            f"Slowest ratio against TA-Lib on ready arrays, {n:,} bars: {worst_ready:.2f}x "
            f"(goal: at least {TALIB_GOAL:.1f}x)"
        )
        if worst_ready < TALIB_GOAL:
            missed.insert(
                1,
                f"the slowest ratio against TA-Lib on ready arrays at {n:,} bars is {worst_ready:.2f}x (goal: at least {TALIB_GOAL:.1f}x)",
            )
    for line in missed:
        print(f"missed: {line}")
    goals = "every goal" if talib is not None else "the goals measured without TA-Lib"
    print(f"verdict: {len(missed)} goal(s) missed" if missed else f"verdict: {goals} met")


if __name__ == "__main__":
    main()
