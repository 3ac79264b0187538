"""Live bars: the `Bar` record and `BarAggregator`."""

import copy
import dataclasses
import gc
import math
import pickle
import weakref
from collections import deque
from decimal import Decimal

import pytest

from velkor.frisolet import ATRLive, Bar, BarAggregator, NineTurn, RSILive


def fields(bar):
    return (bar.timestamp, bar.open, bar.high, bar.low, bar.close)


# ---- Bar -----------------------------------------------------------------------------------------


def test_bar_by_position_or_name():
    by_position = Bar(60, 10, 12, 9, 11)
    by_name = Bar(close=11.0, low=9.0, high=12.0, open=10.0, timestamp=60.0)
    assert fields(by_position) == fields(by_name) == (60.0, 10.0, 12.0, 9.0, 11.0)
    assert all(type(v) is float for v in fields(by_position))
    assert repr(by_position) == "Bar(timestamp=60.0, open=10.0, high=12.0, low=9.0, close=11.0)"
    assert Bar(0, Decimal("1.5"), 2, 1, True).close == 1.0


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1, 2, 3, 4), {}, TypeError),  # every field is required
        ((), {}, TypeError),
        ((1, 2, 3, 4, "5"), {}, TypeError),
        ((1, 2, 3, 4, None), {}, TypeError),
        ((1, 2, 3, 4), {"volume": 5}, TypeError),
    ],
)
def test_bar_refuses(args, kwargs, error):
    with pytest.raises(error):
        Bar(*args, **kwargs)


def test_bar_equality_is_field_wise_without_ordering_or_hash():
    a = Bar(0, 1, 2, 0.5, 1.5)
    assert a == Bar(0.0, 1.0, 2.0, 0.5, 1.5) and not (a != Bar(0, 1, 2, 0.5, 1.5))
    for i in range(5):
        other = list(fields(a))
        other[i] += 1
        assert a != Bar(*other)
    assert a != (0.0, 1.0, 2.0, 0.5, 1.5)
    assert a != dataclasses.make_dataclass("Bar", ["timestamp", "open", "high", "low", "close"])(
        *fields(a)
    )
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        _ = a < Bar(1, 1, 2, 0.5, 1.5)


def test_bar_fields_are_replaceable_and_it_has_no_slots():
    bar = Bar(0, 1, 2, 0.5, 1.5)
    bar.high, bar.low, bar.close = 3.0, 0.25, 2
    assert fields(bar) == (0.0, 1.0, 3.0, 0.25, 2.0)
    bar.volume = 100  # an instance __dict__, as a record without slots has
    assert bar.__dict__ == {"volume": 100}
    assert weakref.ref(bar)() is bar


def test_bar_is_a_dataclass_to_its_users():
    bar = Bar(0, 1, 2, 0.5, 1.5)
    assert dataclasses.is_dataclass(bar)
    assert [f.name for f in dataclasses.fields(Bar)] == [
        "timestamp",
        "open",
        "high",
        "low",
        "close",
    ]
    assert dataclasses.asdict(bar) == {
        "timestamp": 0.0,
        "open": 1.0,
        "high": 2.0,
        "low": 0.5,
        "close": 1.5,
    }
    assert dataclasses.replace(bar, close=1.75) == Bar(0, 1, 2, 0.5, 1.75)
    assert copy.replace(bar, high=4) == Bar(0, 1, 4, 0.5, 1.5)
    match bar:
        case Bar(ts, o, h, lo, c):
            assert (ts, o, h, lo, c) == fields(bar)


def test_bar_copies_and_pickles_with_its_extra_attributes():
    bar = Bar(60, 1, 2, 0.5, 1.5)
    bar.note = "x"
    for twin in (copy.copy(bar), copy.deepcopy(bar), pickle.loads(pickle.dumps(bar))):
        assert twin == bar and twin is not bar and twin.note == "x"
    plain = pickle.loads(pickle.dumps(Bar(1, 2, 3, 0, 2)))
    assert plain == Bar(1, 2, 3, 0, 2) and plain.__dict__ == {}


# ---- BarAggregator -----------------------------------------------------------------------------


def feed(agg, ticks):
    return [agg.update(price, t) for price, t in ticks]


def test_one_window_then_the_next():
    agg = BarAggregator(60)
    assert agg.current is None and list(agg.history) == []
    assert feed(agg, [(10.0, 0), (12.0, 30), (9.0, 59.9)]) == [None, None, None]
    assert fields(agg.current) == (0.0, 10.0, 12.0, 9.0, 9.0)
    assert list(agg.history) == []
    finished = agg.update(11.0, 60)
    assert fields(finished) == (0.0, 10.0, 12.0, 9.0, 9.0)
    assert (
        list(agg.history) == [finished] and agg.history[0] is finished and agg._last_bar is finished
    )
    assert fields(agg.current) == (60.0, 11.0, 11.0, 11.0, 11.0)


def test_defaults_and_fields():
    agg = BarAggregator(60)
    assert (agg.period_seconds, agg.alignment, agg.max_history) == (60, 0, 500)
    assert agg.current_bar is None and agg._last_bar is None
    assert isinstance(agg.history, deque) and agg.history.maxlen == 500
    named = BarAggregator(period_seconds=30, alignment=5, max_history=7)
    assert (named.period_seconds, named.alignment, named.max_history, named.history.maxlen) == (
        30,
        5,
        7,
        7,
    )
    assert (BarAggregator(60.9).period_seconds, BarAggregator(60, -2.5).alignment) == (60, -2)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (
            {"period_seconds": None},
            TypeError,
            "argument 'period_seconds' must be a number, not NoneType",
        ),
        (
            {"period_seconds": "60"},
            TypeError,
            "argument 'period_seconds' must be a number, not str",
        ),
        (
            {"period_seconds": 60, "alignment": None},
            TypeError,
            "argument 'alignment' must be a number",
        ),
        (
            {"period_seconds": 60, "max_history": "5"},
            TypeError,
            "argument 'max_history' must be a number",
        ),
        ({"period_seconds": 60, "max_history": -1}, ValueError, "maxlen must be non-negative"),
    ],
)
def test_constructor_refuses(kwargs, error, message):
    with pytest.raises(error, match=message):
        BarAggregator(**kwargs)


@pytest.mark.parametrize(
    "period, alignment, times, starts",
    [
        (60, 0, [0, 59.9, 60, 119.999, 120, 250], [0, 0, 60, 60, 120, 240]),
        (60, 30, [89, 30, 90, 29, 0], [30, 30, 90, 30, 30]),  # before the alignment: toward it
        (60, 0, [-0.5, -59, -60, -61], [0, 0, -60, -60]),  # truncated toward zero, not floored
        (60.9, 0, [60.5, 121], [60, 120]),
        (1, 0, [1.7e9 + 0.25], [1_700_000_000]),
    ],
)
def test_window_start(period, alignment, times, starts):
    agg = BarAggregator(period, alignment)
    got = [agg._get_bar_start(t) for t in times]
    assert got == starts and all(type(s) is int for s in got)


def test_boundaries_gaps_and_late_prices():
    agg = BarAggregator(60)
    feed(agg, [(1.0, 60), (2.0, 119.5)])
    boundary = agg.update(3.0, 120)  # a time on the boundary opens the new window
    assert boundary.timestamp == 60.0 and agg.current.timestamp == 120.0
    feed(agg, [(5.0, 250)])  # a gap: the next bar starts at its own window
    assert [b.timestamp for b in agg.history] == [60.0, 120.0] and agg.current.timestamp == 240.0
    feed(agg, [(6.0, 251), (4.0, 252)])
    finished = list(agg.history)
    snapshot = [fields(b) for b in finished]
    assert agg.update(7.0, 100) is None  # late: folded into the bar in progress
    assert fields(agg.current) == (240.0, 5.0, 7.0, 4.0, 7.0)
    assert [fields(b) for b in agg.history] == snapshot and list(agg.history) == finished
    assert (
        agg.update(7.0, 260) is None and agg.update(4.0, 261) is None
    )  # equal to high/low: unchanged
    assert fields(agg.current) == (240.0, 5.0, 7.0, 4.0, 4.0)


def test_current_is_the_live_bar_and_finished_bars_never_change():
    agg = BarAggregator(10)
    agg.update(1.0, 0)
    live = agg.current
    agg.update(2.0, 5)
    assert agg.current is live and live.high == 2.0 and live.close == 2.0
    finished = agg.update(3.0, 10)
    assert finished is live
    kept = fields(finished)
    feed(agg, [(9.0, 11), (0.5, 12), (4.0, 25)])
    assert fields(finished) == kept


@pytest.mark.parametrize(
    "capacity, kept", [(2, [20.0, 30.0]), (0, []), (10, [0.0, 10.0, 20.0, 30.0])]
)
def test_history_is_bounded(capacity, kept):
    agg = BarAggregator(10, max_history=capacity)
    returned = feed(agg, [(float(t), t) for t in (0, 10, 20, 30, 40)])
    assert [b.timestamp for b in agg.history] == kept
    assert [b.timestamp for b in returned if b is not None] == [0.0, 10.0, 20.0, 30.0]
    assert agg._last_bar is returned[-1]
    timestamps = [b.timestamp for b in agg.history] + [agg.current.timestamp]
    assert timestamps == sorted(set(timestamps))


@pytest.mark.parametrize(
    "period, price, time, error",
    [
        (0, 1.0, 5.0, ZeroDivisionError),
        (60, 1.0, math.nan, ValueError),
        (60, 1.0, math.inf, OverflowError),
        (60, 1.0, -math.inf, OverflowError),
        (60, "1.0", 5.0, TypeError),
        (60, 1.0, None, TypeError),
    ],
)
def test_a_refused_update_changes_nothing(period, price, time, error):
    agg = BarAggregator(60)
    feed(agg, [(1.0, 0), (2.0, 60)])
    agg.period_seconds = period
    before = (fields(agg.current), [fields(b) for b in agg.history], agg._last_bar)
    with pytest.raises(error):
        agg.update(price, time)
    assert (fields(agg.current), [fields(b) for b in agg.history], agg._last_bar) == before


def test_update_takes_any_number_by_position_or_name():
    agg = BarAggregator(60)
    agg.update(Decimal("1.5"), 0)
    agg.update(timestamp=True, price=2)
    assert fields(agg.current) == (0.0, 1.5, 2.0, 1.5, 2.0)
    with pytest.raises(TypeError, match=r"update\(\) argument 'price' must be a number, not str"):
        agg.update("2", 0)


def test_a_price_that_is_not_a_number():
    agg = BarAggregator(60)
    feed(agg, [(1.0, 0), (math.nan, 1)])
    bar = agg.current
    assert (bar.high, bar.low) == (1.0, 1.0) and math.isnan(bar.close)
    feed(agg, [(math.nan, 60), (5.0, 61)])
    assert math.isnan(agg.current.high) and math.isnan(agg.current.low) and agg.current.close == 5.0


def test_replaced_fields_are_checked():
    agg = BarAggregator(60)
    with pytest.raises(TypeError, match="current_bar must be a Bar or None, not tuple"):
        agg.current_bar = (0, 1, 1, 1, 1)
    agg.current_bar = Bar(120, 1, 1, 1, 1)
    assert agg.update(2.0, 150) is None and agg.current.high == 2.0
    agg.current.high = 5  # Python may put another number there
    assert agg.update(4.0, 151) is None and agg.current.high == 5
    del agg.current.low
    with pytest.raises(AttributeError, match="low"):
        agg.update(0.5, 152)
    assert agg.current.close == 4.0
    agg.current.low = 1.0
    agg.history = []
    assert agg.update(3.0, 180).timestamp == 120.0 and len(agg.history) == 1
    agg.tag = "ES"  # a plain class: attributes of its own are welcome
    assert agg.tag == "ES"


def aggregator_cycle():
    agg = BarAggregator(60)
    agg.update(1.0, 0)
    agg.current.owner = agg
    agg.history.append(agg)
    return agg


def bar_cycle():
    bar = Bar(0.0, 1.0, 1.0, 1.0, 1.0)
    bar.close = [bar]
    return bar


def rsi_cycle():
    live = RSILive(14)
    live.rsi = [live]
    return live


def atr_cycle():
    live = ATRLive()
    live.buffer.append(live)
    return live


def nine_turn_cycle():
    class Held:  # NineTurn takes no weak references: watch what only the cycle holds
        pass

    nine = NineTurn()
    held = Held()
    nine._closes.extend([nine, held])
    return held


@pytest.mark.parametrize(
    "make", [aggregator_cycle, bar_cycle, rsi_cycle, atr_cycle, nine_turn_cycle]
)
def test_an_object_in_a_cycle_through_its_own_fields_is_collected(make):
    gone = weakref.ref(make())
    gc.collect()
    assert gone() is None
