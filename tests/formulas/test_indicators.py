"""The built-in indicator formulas against references computed here with numpy and pandas.

The references take a different road to the same maths (rolling windows, ewm recursions,
vectorised true ranges and run lengths), so agreement to 1e-9 relative checks the formulas'
windows, seeds, steps and guards rather than restating their code.
"""

import math
import types

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import velkor.formulas.indicators as ind
from velkor.formulas import registry
from velkor.frisolet import Bar, BarAggregator


def make_bars(n, seed=1):
    """A random walk of n bars around 100 with a range around each close."""
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    open_ = close + rng.normal(0, 0.5, n)
    high = np.maximum(open_, close) + rng.uniform(0, 1, n)
    low = np.minimum(open_, close) - rng.uniform(0, 1, n)
    return [
        Bar(60.0 * i, *map(float, (o, h, lo, c)))
        for i, (o, h, lo, c) in enumerate(zip(open_, high, low, close))
    ]


def bar(close, high=None, low=None):
    return Bar(0.0, close, close if high is None else high, close if low is None else low, close)


def closes_of(values):
    return [bar(float(c)) for c in values]


def frame(bars):
    return pd.DataFrame([(b.high, b.low, b.close) for b in bars], columns=["high", "low", "close"])


# ---- references ------------------------------------------------------------------------------


def seeded_ewm(values, period, alpha):
    """An exponential recursion seeded with the mean of the first `period` values: the series from
    bar `period` on (pandas' adjust=False recursion started at the seed)."""
    s = pd.Series(np.asarray(values[period - 1 :], dtype=float))
    s.iloc[0] = np.mean(values[:period])
    return s.ewm(alpha=alpha, adjust=False).mean().to_numpy()


def ref_sma(bars, period):
    return {"value": frame(bars)["close"].rolling(period).mean().iloc[-1]}


def ref_ema(bars, period):
    return {"value": seeded_ewm(frame(bars)["close"].to_numpy(), period, 2 / (period + 1))[-1]}


def ref_macd(bars, fast, slow, signal):
    c = frame(bars)["close"].to_numpy()
    line = seeded_ewm(c, fast, 2 / (fast + 1))[slow - fast :] - seeded_ewm(c, slow, 2 / (slow + 1))
    if len(line) < signal:
        return {"macd": line[-1], "signal": None, "histogram": None, "value": line[-1]}
    sig = seeded_ewm(line, signal, 2 / (signal + 1))[-1]
    return {"macd": line[-1], "signal": sig, "histogram": line[-1] - sig, "value": line[-1]}


def wilder(values, period):
    return seeded_ewm(values, period, 1 / period)[-1]


def ref_rsi(bars, period):
    change = np.diff(frame(bars)["close"].to_numpy())
    gain, loss = wilder(np.clip(change, 0, None), period), wilder(np.clip(-change, 0, None), period)
    return {"value": 100.0 if loss == 0 else 100 - 100 / (1 + gain / loss)}


def ref_atr(bars, period):
    f = frame(bars)
    prev = f["close"].shift(1)
    tr = pd.concat(
        [f["high"] - f["low"], (f["high"] - prev).abs(), (f["low"] - prev).abs()], axis=1
    ).max(axis=1)
    return {"value": wilder(tr.to_numpy()[1:], period)}


def ref_bb(bars, period, stddev):
    c = frame(bars)["close"]
    mean, sd = c.rolling(period).mean().iloc[-1], c.rolling(period).std(ddof=0).iloc[-1]
    upper, lower = mean + stddev * sd, mean - stddev * sd
    return {
        "value": mean,
        "upper": upper,
        "lower": lower,
        "bandwidth": (upper - lower) / mean if mean else 0.0,
    }


def ref_cci(bars, period):
    f = frame(bars).tail(period)
    tp = ((f["high"] + f["low"] + f["close"]) / 3).to_numpy()
    md = np.mean(np.abs(tp - tp.mean()))
    return {"value": 0.0 if md == 0 else (tp[-1] - tp.mean()) / (0.015 * md)}


def ref_kdj(bars, period, k_smooth, d_smooth):
    f = frame(bars)
    hh, ll = f["high"].rolling(period).max(), f["low"].rolling(period).min()
    rsv = ((f["close"] - ll) / (hh - ll) * 100).where(hh != ll, 50.0)
    k = rsv.rolling(k_smooth).mean()
    d = k.rolling(d_smooth).mean()
    kv, dv = k.iloc[-1], d.iloc[-1]
    return {"k": kv, "d": dv, "j": 3 * kv - 2 * dv, "value": kv}


def ref_wr(bars, period):
    f = frame(bars).tail(period)
    hh, ll, c = f["high"].max(), f["low"].min(), f["close"].iloc[-1]
    return {"value": -50.0 if hh == ll else (hh - c) / (hh - ll) * -100}


def ref_obv(bars):
    return {"value": float(np.sign(np.diff(frame(bars)["close"].to_numpy())).sum() * 100000.0)}


def ref_td9(bars):
    c = frame(bars)["close"].to_numpy()
    side = np.sign(c[4:] - c[:-4]).astype(int)  # -1 buy, +1 sell, 0 reset
    run = pd.Series(side).ne(pd.Series(side).shift()).cumsum()
    counts = np.minimum(pd.Series(side).groupby(run).cumcount().to_numpy() + 1, 9) * (side != 0)
    names = {-1: "buy", 1: "sell"}
    series = [{"count": int(n), "direction": names[s]} for n, s in zip(counts, side) if s != 0]
    last = int(counts[-1]) if len(counts) else 0
    direction = names[side[-1]] if last else None
    return {"value": last, "direction": direction, "completed": last == 9, "series": series}


# Registered name, reference, fewest bars for a result that is not the short one.
REGISTERED = [
    ("SMA_20", lambda b: ref_sma(b, 20), 20),
    ("SMA_50", lambda b: ref_sma(b, 50), 50),
    ("SMA_200", lambda b: ref_sma(b, 200), 200),
    ("EMA_12", lambda b: ref_ema(b, 12), 12),
    ("EMA_26", lambda b: ref_ema(b, 26), 26),
    ("RSI_14", lambda b: ref_rsi(b, 14), 15),
    ("RSI_7", lambda b: ref_rsi(b, 7), 8),
    ("ATR_14", lambda b: ref_atr(b, 14), 15),
    ("MACD_12_26_9", lambda b: ref_macd(b, 12, 26, 9), 26),
    ("BB_20_2", lambda b: ref_bb(b, 20, 2.0), 20),
    ("KDJ_9_3_3", lambda b: ref_kdj(b, 9, 3, 3), 13),
    ("WR_14", lambda b: ref_wr(b, 14), 14),
    ("CCI_20", lambda b: ref_cci(b, 20), 20),
    ("OBV", ref_obv, 0),
    ("TD9", ref_td9, 5),
    ("TD_SEQ", ref_td9, 5),
]

SHORT = {
    "MACD_12_26_9": {"macd": None, "signal": None, "histogram": None, "value": None},
    "BB_20_2": {"value": None, "upper": None, "lower": None, "bandwidth": None},
    "KDJ_9_3_3": {"k": None, "d": None, "j": None, "value": None},
    "OBV": {"value": 0.0},
    "TD9": {"value": 0, "direction": None, "completed": False, "series": []},
    "TD_SEQ": {"value": 0, "direction": None, "completed": False, "series": []},
}


def assert_matches(got, want):
    assert list(got) == list(want), "keys and their order"
    for key, expected in want.items():
        value = got[key]
        if isinstance(expected, (float, np.floating)):
            assert type(value) is float, key
            assert math.isclose(value, expected, rel_tol=1e-9, abs_tol=1e-12), (
                key,
                value,
                expected,
            )
        else:
            assert value == expected and type(value) is type(expected), (key, value, expected)


# ---- registration ----------------------------------------------------------------------------


def test_the_sixteen_names_in_load_order():
    assert registry.list() == [name for name, _, _ in REGISTERED]
    assert registry.get("TD9") is registry.get("TD_SEQ") is ind._td9
    assert registry.get("OBV") is ind._obv


@pytest.mark.parametrize(
    "name, call",
    [
        ("SMA_50", lambda b: ind._sma(b, 50)),
        ("EMA_26", lambda b: ind._ema(b, 26)),
        ("RSI_7", lambda b: ind._rsi(b, 7)),
        ("ATR_14", lambda b: ind._atr(b, 14)),
        ("MACD_12_26_9", lambda b: ind._macd(b, 12, 26, 9)),
        ("BB_20_2", lambda b: ind._bb(b, 20, 2.0)),
        ("KDJ_9_3_3", lambda b: ind._kdj(b, 9, 3, 3)),
        ("WR_14", lambda b: ind._wr(b, 14)),
        ("CCI_20", lambda b: ind._cci(b, 20)),
    ],
)
def test_registered_callables_bind_their_parameters(name, call):
    bars = make_bars(120, seed=3)
    assert registry.get(name)(bars) == call(bars)
    assert registry.get(name)(bars=bars) == call(bars)


# ---- numerics against the references ------------------------------------------------------


@pytest.mark.parametrize("name, reference, minimum", REGISTERED, ids=[r[0] for r in REGISTERED])
def test_registered_formula_matches_reference(name, reference, minimum):
    formula = registry.get(name)
    short = SHORT.get(name, {"value": None})
    for n in sorted({max(minimum - 1, 0), minimum, minimum + 1, minimum + 8, 501}):
        bars = make_bars(n, seed=n)
        got = formula(bars)
        if n < minimum:
            assert got == short and list(got) == list(short)
        else:
            assert_matches(got, reference(bars))
        assert formula(bars) is not got, "a new dict per call"


def test_short_results_on_an_empty_list():
    for name in registry.list():
        assert registry.get(name)([]) == SHORT.get(name, {"value": None})


@pytest.mark.parametrize("n", [26, 30, 33])
def test_macd_line_before_the_signal_exists(n):
    bars = make_bars(n, seed=n)
    got = registry.get("MACD_12_26_9")(bars)
    assert got["signal"] is None and got["histogram"] is None
    assert got["macd"] == got["value"] == ind._ema(bars, 12)["value"] - ind._ema(bars, 26)["value"]
    assert math.isclose(got["macd"], ref_macd(bars, 12, 26, 9)["macd"], rel_tol=1e-9)


@pytest.mark.parametrize(
    "call, reference",
    [
        (lambda b: ind._macd(b, 5, 5, 1), lambda b: ref_macd(b, 5, 5, 1)),
        (lambda b: ind._macd(b, 3, 40, 20), lambda b: ref_macd(b, 3, 40, 20)),
        (lambda b: ind._kdj(b, 1, 3, 3), lambda b: ref_kdj(b, 1, 3, 3)),
        (lambda b: ind._kdj(b, 20, 1, 1), lambda b: ref_kdj(b, 20, 1, 1)),
        (lambda b: ind._kdj(b, 5, 30, 12), lambda b: ref_kdj(b, 5, 30, 12)),
        (lambda b: ind._bb(b, 50, 0.5), lambda b: ref_bb(b, 50, 0.5)),
        (lambda b: ind._rsi(b, 1), lambda b: ref_rsi(b, 1)),
        (lambda b: ind._atr(b, 1), lambda b: ref_atr(b, 1)),
        (lambda b: ind._sma(b, 1), lambda b: ref_sma(b, 1)),
        (lambda b: ind._ema(b, 1), lambda b: ref_ema(b, 1)),
    ],
)
def test_other_parameters_match_reference(call, reference):
    bars = make_bars(200, seed=11)
    assert_matches(call(bars), reference(bars))


def test_sums_are_compensated_in_list_order():
    # A plain left-to-right sum loses the small closes next to 1e16; Neumaier's sum (Python's
    # sum() of floats) keeps them.
    closes = [1e16, 1.0, -1e16, 1.0, 3.0]
    assert ind._sma(closes_of(closes), 5) == {"value": sum(closes) / 5} == {"value": 1.0}
    assert ind._bb(closes_of([1e16, 1.0, -1e16]), 3, 0.0)["value"] == sum([1e16, 1.0, -1e16]) / 3


def same_double(a, b):
    return (math.isnan(a) and math.isnan(b)) or (
        a == b and math.copysign(1, a) == math.copysign(1, b)
    )


@given(
    st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), min_size=1, max_size=40),
    st.data(),
)
def test_window_means_are_pythons_sum_exactly(closes, data):
    # Python's sum() of floats is the same compensated sum, special values included.
    period = data.draw(st.integers(1, len(closes)))
    window = closes[-period:]
    assert same_double(ind._sma(closes_of(closes), period)["value"], sum(window) / period)
    typical = [(c + c + c) / 3.0 for c in window]
    cci = ind._cci(closes_of(closes), period)["value"]
    mean = sum(typical) / period
    deviation = sum(abs(t - mean) for t in typical) / period
    assert same_double(cci, 0.0 if deviation == 0 else (typical[-1] - mean) / (0.015 * deviation))


def test_exponential_step_forms_both_products_first():
    # c*k + e*(1-k) and e + k*(c-e) differ in the last bits on these closes.
    closes = [109.31, 98.72, 102.53, 96.02, 100.14, 97.72, 97.02, 101.7]
    k, e, other = 2.0 / 5, sum(closes[:4]) / 4, sum(closes[:4]) / 4
    for c in closes[4:]:
        e = c * k + e * (1 - k)
        other = other + k * (c - other)
    assert e != other
    assert ind._ema(closes_of(closes), 4) == {"value": e}


def wilder(values, period):
    average = sum(values[:period]) / period
    for x in values[period:]:
        average = (average * (period - 1) + x) / period
    return average


def rsi_as_written(closes, period):
    changes = [b - a for a, b in zip(closes, closes[1:])]
    gain = wilder([d if d > 0 else 0.0 for d in changes], period)
    loss = wilder([-d if d < 0 else 0.0 for d in changes], period)
    return 100.0 if loss == 0.0 else 100.0 - 100.0 / (1.0 + gain / loss)


def atr_as_written(rows, period):
    ranges = []
    for (_, _, previous), (high, low, _) in zip(rows, rows[1:]):
        r = high - low
        if abs(high - previous) > r:
            r = abs(high - previous)
        if abs(low - previous) > r:
            r = abs(low - previous)
        ranges.append(r)
    return wilder(ranges, period)


@pytest.mark.parametrize(
    "scale",
    [1.0, 1e-300, 1e-310, 1e300, 3.0**-700],
    ids=["1", "1e-300", "1e-310", "1e300", "3^-700"],
)
def test_wilder_steps_are_the_written_division_to_the_last_bit(scale):
    # The step is (A * (p - 1) + x) / p with each operation rounded, at every magnitude: values
    # that sink to subnormals, values near the largest double, periods that are powers of two,
    # a long one, and series with gaps, flat runs and infinities. A step rounded otherwise shows
    # in the last bits of a short series (a long one forgets it): every length is checked.
    rng = np.random.default_rng(11)
    for n, period, lengths in [
        (90, 1, range(2, 90)),
        (90, 2, range(3, 90)),
        (90, 7, range(8, 90)),
        (100, 14, range(15, 100)),
        (100, 16, range(17, 100)),
        (110, 29, range(30, 110)),
        (1500, 14, [1500]),
        (1100, 1000, [1001, 1100]),
    ]:
        close = (100 + np.cumsum(rng.normal(0, 1, n))) * scale
        close[rng.integers(0, n, n // 30)] = rng.choice([np.nan, np.inf, 0.0], n // 30)
        close[n // 3 : n // 3 + 8] = close[n // 3]
        high = close + rng.uniform(-0.1, 1, n) * scale
        low = close - rng.uniform(-0.1, 1, n) * scale
        rows = [tuple(map(float, r)) for r in zip(high, low, close)]
        bars = [bar(c, h, lo) for h, lo, c in rows]
        for m in lengths:
            closes = [c for _, _, c in rows[:m]]
            assert same_double(ind._rsi(bars[:m], period)["value"], rsi_as_written(closes, period))
            assert same_double(
                ind._atr(bars[:m], period)["value"], atr_as_written(rows[:m], period)
            )


def exponential_as_written(values, period):
    """The series from value `period` on: the seed's mean, then c * k + e * (1 - k) for each."""
    k = 2.0 / (period + 1)
    series = [sum(values[:period]) / period]
    for c in values[period:]:
        series.append(c * k + series[-1] * (1.0 - k))
    return series


def macd_as_written(closes, fast, slow, signal):
    line = [
        f - s
        for f, s in zip(
            exponential_as_written(closes, fast)[slow - fast :],
            exponential_as_written(closes, slow),
        )
    ]
    return line[-1], exponential_as_written(line, signal)[-1]


def long_rows(kind, n, seed):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    high = close + rng.uniform(0, 1, n)
    low = close - rng.uniform(0, 1, n)
    if kind == "an infinity early":  # met only by the first of two chains
        close[40] = np.inf
    elif kind == "a long flat run":  # no change and no range hold two chains' gap as it is
        flat = slice(n // 3, n // 3 + 1500)
        high[flat] = low[flat] = close[flat] = close[n // 3]
    elif kind == "gaps":
        close[rng.integers(0, n, n // 50)] = np.nan
    elif kind == "tiny":
        close, high, low = close * 1e-300, high * 1e-300, low * 1e-300
    return [tuple(map(float, r)) for r in zip(high, low, close)]


RECURSIVE = ("EMA_12", "EMA_26", "MACD_12_26_9", "RSI_14", "RSI_7", "ATR_14")
LONG_LISTS = [(1211, 14), (1212, 14), (2413, 14), (6001, 14), (3000, 7), (3000, 2), (3000, 1)]


@pytest.mark.parametrize("kind", ["a walk", "an infinity early", "a long flat run", "gaps", "tiny"])
def test_long_lists_are_the_written_steps_to_the_last_bit(kind):
    # RSI and ATR run a long list in two chains, the second started early enough to meet the
    # first's state to the bit where the first ends; values that keep them apart leave the first to
    # go on. Either way the answer is the one chain's: lengths around where two chains begin, and
    # longer (EMA and MACD, one chain throughout, beside them).
    for n, period in LONG_LISTS:
        rows = long_rows(kind, n, seed=n + period)
        bars = [bar(c, h, lo) for h, lo, c in rows]
        rsi = ind._rsi(bars, period)["value"]
        atr = ind._atr(bars, period)["value"]
        closes = [c for _, _, c in rows]
        assert same_double(rsi, rsi_as_written(closes, period)), (n, period)
        assert same_double(atr, atr_as_written(rows, period)), (n, period)
        ema = ind._ema(bars, 2 * period)["value"]
        assert same_double(ema, exponential_as_written(closes, 2 * period)[-1]), (n, period)
        macd = ind._macd(bars, period, 2 * period, 9)
        line, signal = macd_as_written(closes, period, 2 * period, 9)
        assert same_double(macd["macd"], line) and same_double(macd["signal"], signal), (n, period)


def test_one_other_item_anywhere_in_a_list_of_two_chains_reads_the_same():
    # Two chains read only Bars that hold the floats they were made with: an object of another
    # kind, or a field Python replaced by an equal float, anywhere (the seed, either chain, around
    # where they meet, the end) leaves the list to the one chain, with the same answers.
    bars = make_bars(3000, seed=8)
    expected = {name: registry.get(name)(bars) for name in RECURSIVE}
    for at in [0, 14, 15, 700, 1500, 1700, 1800, 2400, 2999]:
        b = bars[at]
        other = types.SimpleNamespace(high=b.high, low=b.low, close=b.close)
        replaced = Bar(b.timestamp, b.open, b.high, b.low, b.close)
        replaced.close = float(str(b.close))  # an equal float, not the one it was made with
        for item in (other, replaced):
            mixed = bars[:at] + [item] + bars[at + 1 :]
            for name, answer in expected.items():
                assert registry.get(name)(mixed) == answer, (name, at, type(item))


# ---- worked examples -----------------------------------------------------------------------


def hlc(rows):
    return [bar(c, h, lo) for h, lo, c in rows]


@pytest.mark.parametrize(
    "call, bars, expected",
    [
        (lambda b: ind._sma(b, 3), closes_of([1, 2, 3, 4]), {"value": 3.0}),
        (lambda b: ind._ema(b, 3), closes_of([1, 2, 3, 4]), {"value": 3.0}),
        (lambda b: ind._ema(b, 3), closes_of([1, 2, 3, 4, 6]), {"value": 4.5}),
        (lambda b: ind._sma(b, 3), closes_of([1, 2, 3, 4, 6]), {"value": 13 / 3}),
        (lambda b: ind._rsi(b, 2), closes_of([1, 2, 1, 3]), {"value": 100.0 - 100.0 / 6.0}),
        (
            lambda b: ind._atr(b, 2),
            hlc([(15, 5, 9), (11, 9, 10), (12, 10, 11.5), (11, 7, 8)]),
            {"value": 3.25},
        ),
        (
            lambda b: ind._bb(b, 20, 1),
            closes_of(range(1, 21)),
            {
                "value": 10.5,
                "upper": 10.5 + math.sqrt(33.25),
                "lower": 10.5 - math.sqrt(33.25),
                "bandwidth": 2 * math.sqrt(33.25) / 10.5,
            },
        ),
        (
            lambda b: ind._bb(b, 20, 2.0),
            closes_of([-1.0, 1.0] * 10),
            {"value": 0.0, "upper": 2.0, "lower": -2.0, "bandwidth": 0.0},
        ),
        (
            lambda b: ind._bb(b, 20, 2.0),
            closes_of([100.0] * 20),
            {"value": 100.0, "upper": 100.0, "lower": 100.0, "bandwidth": 0.0},
        ),
        (
            lambda b: ind._cci(b, 20),
            hlc([(i + 1, i - 1, i) for i in range(1, 21)]),
            {"value": 9.5 / 0.075},
        ),
        (
            lambda b: ind._cci(b, 20),
            hlc([(i + 1, i - 1, i) for i in range(20, 0, -1)]),
            {"value": -9.5 / 0.075},
        ),
        (lambda b: ind._cci(b, 20), hlc([(101.0, 99.0, 100.0)] * 20), {"value": 0.0}),
        (
            lambda b: ind._kdj(b, 1, 3, 3),
            hlc([(2, 1, 1), (2, 1, 1), (2, 1, 1), (2, 1, 2), (2, 1, 2)]),
            {"k": 200 / 3, "d": 100 / 3, "j": 400 / 3, "value": 200 / 3},
        ),
        (
            lambda b: ind._kdj(b, 9, 3, 3),
            hlc([(5, 5, 5)] * 13),
            {"k": 50.0, "d": 50.0, "j": 50.0, "value": 50.0},
        ),
        (
            lambda b: ind._kdj(b, 9, 3, 3),
            hlc([(i, i - 1, i) for i in range(13)]),
            {"k": 100.0, "d": 100.0, "j": 100.0, "value": 100.0},
        ),
        (
            lambda b: ind._kdj(b, 9, 3, 3),
            hlc([(20 - i, 19 - i, 19 - i) for i in range(13)]),
            {"k": 0.0, "d": 0.0, "j": 0.0, "value": 0.0},
        ),
        (lambda b: ind._wr(b, 14), hlc([(5, 5, 5)] * 14), {"value": -50.0}),
        (
            lambda b: ind._wr(b, 14),
            hlc([(20 - i, 19 - i, 19 - i) for i in range(14)]),
            {"value": -100.0},
        ),
        (lambda b: ind._obv(b), closes_of([10, 11, 11, 10.5]), {"value": 0.0}),
        (lambda b: ind._obv(b), closes_of([1, 2, 3, 4]), {"value": 300000.0}),
        (lambda b: ind._obv(b), closes_of([4, 3, 2, 1]), {"value": -300000.0}),
        (lambda b: ind._obv(b), closes_of([1, 1000, 1000.5]), {"value": 200000.0}),
        (lambda b: ind._obv(b), closes_of([7]), {"value": 0.0}),
        (lambda b: ind._rsi(b, 14), closes_of([5.0] * 20), {"value": 100.0}),
        (lambda b: ind._rsi(b, 14), closes_of(range(20)), {"value": 100.0}),
        (lambda b: ind._rsi(b, 14), closes_of(range(20, 0, -1)), {"value": 0.0}),
    ],
)
def test_worked_examples(call, bars, expected):
    assert_matches(call(bars), expected)


def test_macd_on_a_ramp_and_on_flat_closes():
    for n in (26, 34, 60):
        got = ind._macd(closes_of(range(1, n + 1)), 12, 26, 9)
        assert math.isclose(got["macd"], 7.0, rel_tol=1e-12)
        if n >= 34:
            assert math.isclose(got["signal"], 7.0, rel_tol=1e-12) and abs(got["histogram"]) < 1e-12
    flat = ind._macd(closes_of([100.0] * 34), 12, 26, 9)
    assert flat == {"macd": 0.0, "signal": 0.0, "histogram": 0.0, "value": 0.0}
    at_34 = make_bars(34, seed=5)
    full = ind._macd(at_34, 12, 26, 9)
    line = ref_macd(at_34, 12, 26, 9)
    assert math.isclose(full["signal"], line["signal"], rel_tol=1e-9)


def test_williams_r_is_negative_zero_at_the_high():
    value = ind._wr(hlc([(i, i - 1, i) for i in range(14)]), 14)["value"]
    assert value == 0.0 and math.copysign(1.0, value) == -1.0


def test_windows_ignore_older_bars_but_the_ema_seed_does_not():
    tail = make_bars(40, seed=8)
    longer = make_bars(10, seed=9) + tail
    for call in (
        lambda b: ind._sma(b, 20),
        lambda b: ind._bb(b, 20, 2.0),
        lambda b: ind._cci(b, 20),
        lambda b: ind._wr(b, 14),
        lambda b: ind._kdj(b, 9, 3, 3),
    ):
        assert call(longer) == call(tail)
    assert ind._ema(longer, 20) != ind._ema(tail, 20)


def test_extremes_only_change_on_exact_inequality():
    # The smallest difference still divides; only exact equality takes the guard value.
    lo = 100.0
    hi = math.nextafter(lo, 200.0)
    bars = hlc([(hi, lo, hi)] * 14)
    assert ind._wr(bars, 14)["value"] == 0.0
    assert ind._kdj(bars, 9, 3, 3)["k"] == 100.0


@pytest.mark.parametrize(
    "closes, expected",
    [
        ([5, 4, 3, 2], {"value": 0, "direction": None, "completed": False, "series": []}),
        (
            [5, 4, 3, 2, 1],
            {
                "value": 1,
                "direction": "buy",
                "completed": False,
                "series": [{"count": 1, "direction": "buy"}],
            },
        ),
        (
            list(range(13, 0, -1)),
            {
                "value": 9,
                "direction": "buy",
                "completed": True,
                "series": [{"count": n, "direction": "buy"} for n in range(1, 10)],
            },
        ),
        (
            list(range(15, 0, -1)),
            {
                "value": 9,
                "direction": "buy",
                "completed": True,
                "series": [{"count": n, "direction": "buy"} for n in [*range(1, 10), 9, 9]],
            },
        ),
        (
            list(range(13)),
            {
                "value": 9,
                "direction": "sell",
                "completed": True,
                "series": [{"count": n, "direction": "sell"} for n in range(1, 10)],
            },
        ),
        (
            [10, 9, 8, 7, 6, 5, 4, 3, 2, 9],
            {
                "value": 1,
                "direction": "sell",
                "completed": False,
                "series": [{"count": n, "direction": "buy"} for n in range(1, 6)]
                + [{"count": 1, "direction": "sell"}],
            },
        ),
        (
            [10, 9, 8, 7, 6, 5, 4, 3, 2, 5],
            {
                "value": 0,
                "direction": None,
                "completed": False,
                "series": [{"count": n, "direction": "buy"} for n in range(1, 6)],
            },
        ),
        ([3.0] * 12, {"value": 0, "direction": None, "completed": False, "series": []}),
    ],
)
def test_td_sequential(closes, expected):
    got = ind._td9(closes_of(closes))
    assert got == expected and list(got) == list(expected)
    assert all(list(entry) == ["count", "direction"] for entry in got["series"])
    assert got == ref_td9(closes_of(closes))


def test_a_close_that_is_not_a_number_counts_as_no_change():
    nan = float("nan")
    assert ind._obv(closes_of([1, 2, nan, 3, 4])) == {"value": 200000.0}
    # Both changes next to the NaN are neither gain nor loss: RSI over +1, 0, 0, +1 is 100.
    assert ind._rsi(closes_of([1, 2, nan, 3, 4]), 2) == {"value": 100.0}
    assert ind._rsi(closes_of([4, 3, nan, 2, 1]), 2) == {"value": 0.0}
    # A NaN previous close leaves the true range at high - low.
    assert ind._atr([bar(nan, 2, 1), bar(5.0, 7.0, 4.0)], 1) == {"value": 3.0}
    # A NaN close four bars back resets both counts.
    assert ind._td9(closes_of([nan, 4, 3, 2, 1, 0]))["series"] == [{"count": 1, "direction": "buy"}]


# ---- arguments and bars ------------------------------------------------------------------------

FUNCTIONS = [
    (ind._sma, ("period",)),
    (ind._ema, ("period",)),
    (ind._rsi, ("period",)),
    (ind._atr, ("period",)),
    (ind._macd, ("fast", "slow", "signal")),
    (ind._bb, ("period", "stddev")),
    (ind._kdj, ("period", "k_smooth", "d_smooth")),
    (ind._wr, ("period",)),
    (ind._cci, ("period",)),
    (ind._obv, ()),
    (ind._td9, ()),
]
GOOD = {"period": 5, "fast": 3, "slow": 5, "signal": 2, "stddev": 2.0, "k_smooth": 2, "d_smooth": 2}


@pytest.mark.parametrize("function, params", FUNCTIONS, ids=[f.__name__ for f, _ in FUNCTIONS])
def test_bars_must_be_a_list(function, params):
    args = [GOOD[p] for p in params]
    for wrong, kind in [
        (tuple(make_bars(10)), "tuple"),
        (None, "NoneType"),
        (iter([]), "list_iterator"),
    ]:
        with pytest.raises(
            TypeError, match=rf"^{function.__name__}\(\) argument 'bars' must be list, not {kind}$"
        ):
            function(wrong, *args)
    assert function(bars=make_bars(10), **{p: GOOD[p] for p in params}) == function(
        make_bars(10), *args
    )


@pytest.mark.parametrize(
    "function, params", [f for f in FUNCTIONS if f[1]], ids=[f.__name__ for f, p in FUNCTIONS if p]
)
def test_integer_parameters(function, params):
    bars = make_bars(60, seed=2)
    for name in params:
        if name == "stddev":
            continue
        args = dict(GOOD)
        fractional = dict(args, **{name: args[name] + 0.9})
        assert function(bars, *[fractional[p] for p in params]) == function(
            bars, *[args[p] for p in params]
        )
        for wrong, kind in [("5", "str"), (None, "NoneType"), ([5], "list")]:
            with pytest.raises(TypeError, match=rf"argument '{name}' must be a number, not {kind}"):
                function(bars, *[dict(args, **{name: wrong})[p] for p in params])
        for below in (0, -3, 0.5):
            with pytest.raises(
                ValueError, match=rf"argument '{name}' must be at least 1, not {below}"
            ):
                function(bars, *[dict(args, **{name: below})[p] for p in params])


def test_sma_period_is_cut_toward_zero_and_huge_periods_are_short():
    bars = make_bars(30)
    assert ind._sma(bars, 20.7) == ind._sma(bars, 20)
    assert ind._sma(bars, 10**30) == {"value": None}
    assert ind._macd(bars, 10**30, 10**31, 10**40)["macd"] is None


def test_stddev_is_any_number():
    from decimal import Decimal
    from fractions import Fraction

    bars = make_bars(30)
    assert (
        ind._bb(bars, 20, 1)
        == ind._bb(bars, 20, 1.0)
        == ind._bb(bars, 20, Decimal(1))
        == ind._bb(bars, 20, Fraction(1))
    )
    with pytest.raises(TypeError, match=r"^_bb\(\) argument 'stddev' must be a number, not str$"):
        ind._bb(bars, 20, "2")


def test_macd_refuses_fast_above_slow():
    with pytest.raises(ValueError, match=r"argument 'fast' \(27\) must not exceed 'slow' \(26\)"):
        ind._macd(make_bars(40), 27, 26, 9)


def test_any_object_with_the_fields_is_a_bar():
    bars = make_bars(60, seed=4)
    plain = [types.SimpleNamespace(high=b.high, low=b.low, close=b.close) for b in bars]
    mixed = [p if i % 3 else b for i, (p, b) in enumerate(zip(plain, bars))]
    for name in registry.list():
        formula = registry.get(name)
        assert formula(plain) == formula(bars) == formula(mixed), name


def test_one_other_object_anywhere_in_a_long_list_reads_the_same():
    # The reading switches loops at the end of a seed, a few dozen bars before the end (where
    # nothing is left to fetch ahead) and at the first object that is not a Bar: one such object
    # at each of those places, and at the ends, must leave every answer as it is.
    bars = make_bars(400, seed=6)
    expected = {name: registry.get(name)(bars) for name in registry.list()}
    for at in [0, 1, 12, 13, 14, 15, 26, 33, 34, 200, 335, 336, 337, 368, 398, 399]:
        b = bars[at]
        mixed = (
            bars[:at]
            + [types.SimpleNamespace(high=b.high, low=b.low, close=b.close)]
            + bars[at + 1 :]
        )
        for name in registry.list():
            assert registry.get(name)(mixed) == expected[name], (name, at)


def test_subclass_fields_are_read_as_attributes():
    class Shifted(Bar):
        @property
        def close(self):
            return 1000.0

    bars = [Shifted(0, 1, 2, 0, 1) for _ in range(3)]
    assert ind._sma(bars, 3) == {"value": 1000.0}


def test_a_missing_or_unusable_field_raises():
    closes_only = [types.SimpleNamespace(close=float(i)) for i in range(20)]
    assert ind._sma(closes_only, 20) == {"value": 9.5}
    with pytest.raises(AttributeError, match="high"):
        ind._atr(closes_only, 14)
    with pytest.raises(TypeError):
        ind._sma([types.SimpleNamespace(close=None)], 1)


def test_reading_a_field_that_changes_the_list_is_safe():
    bars = make_bars(30)

    class Mutating:
        high, low = 2.0, 1.0

        @property
        def close(self):
            bars.clear()  # drops every other bar while the formula reads
            return 1.5

    bars.insert(0, Mutating())
    expected_tail = [b.close for b in make_bars(30)]
    got = ind._ema(bars, 31)["value"]
    assert bars == []
    assert math.isclose(got, ref_ema(closes_of([1.5, *expected_tail]), 31)["value"], rel_tol=1e-12)


def test_formulas_leave_their_bars_unchanged():
    bars = make_bars(80)
    before = [(b.timestamp, b.open, b.high, b.low, b.close) for b in bars]
    for name in registry.list():
        registry.get(name)(bars)
    assert [(b.timestamp, b.open, b.high, b.low, b.close) for b in bars] == before


def test_replaced_bar_fields_are_read_as_python_reads_them():
    bars = make_bars(20)
    expected = ind._sma(bars, 20)["value"]
    bars[3].close = int(bars[3].close * 0 + 7)  # an int where a float was
    shift = 7 - make_bars(20)[3].close
    assert math.isclose(ind._sma(bars, 20)["value"], expected + shift / 20, rel_tol=1e-12)
    bars[5].close = "7"
    with pytest.raises(TypeError):
        ind._sma(bars, 20)
    del bars[5].close
    with pytest.raises(AttributeError, match="close"):
        ind._sma(bars, 20)
    with pytest.raises(AttributeError):
        ind._sma([Bar.__new__(Bar)], 1)  # a Bar whose __init__ never ran has no fields


def test_the_float_a_field_holds_now_is_the_one_read():
    # However often a field changes, and whoever changes it (Python, or the aggregator on the bar
    # in progress), the formulas read what it holds now: read as attributes, the answers are the
    # same. The second change of a close makes its float where the float before the first change
    # was freed, when nothing else holds that one.
    bars = make_bars(120, seed=9)
    for b in bars[::3]:
        b.close = b.close + 0.5
        b.close = b.close - 0.25
        b.high, b.low = b.high + 1.0, b.low - 1.0
    bars[7].low = int(bars[7].low)
    agg = BarAggregator(60)
    for t, price in enumerate([100.0, 101.5, 99.25, 100.5, 102.0, 98.0] * 8):
        agg.update(price, 25.0 * t)
    agg.current.high = 200.0  # Python's own float in the bar the aggregator then updates
    agg.update(97.0, 25.0 * 48)
    bars += [*agg.history, agg.current]
    plain = [types.SimpleNamespace(high=b.high, low=b.low, close=b.close) for b in bars]
    for name in registry.list():
        assert registry.get(name)(bars) == registry.get(name)(plain), name
