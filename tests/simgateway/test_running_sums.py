"""The account's running sums answer Python's own sum (compensated) and a loop's plain additions
to the bit, however their values change place by place."""

import functools
import math
import operator

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velkor.sim.broker.sums import RunningSum

# values whose additions round (a cent's figures, far apart magnitudes), signed zeros, and those
# that end the compensation (infinities, nan, an overflow)
values = st.one_of(
    st.floats(-1e7, 1e7).map(lambda v: round(v, 2)),
    st.sampled_from([1e16, -1e16, 0.1, -0.3, 3e-5, -0.0, 0.0, 1e308]),
    st.floats(allow_nan=True, allow_infinity=True),
)


def same(a: float, b: float) -> bool:
    return repr(a) == repr(b) and type(a) is type(b)


def plain(numbers: list[float]) -> float:
    return functools.reduce(operator.add, numbers, 0.0)


@settings(max_examples=300, deadline=None)
@given(
    st.lists(values, max_size=120),
    st.lists(st.tuples(st.integers(0, 200), values, st.booleans()), max_size=30),
)
def test_a_running_sum_is_sum_and_the_plain_additions_after_each_change(start, changes):
    """Values appended (long runs, added up in numpy, and short ones), then set at places
    anywhere and appended one at a time, the sums asked for after each change or only now and
    then."""
    running, mirror = RunningSum(), []
    for value in start:
        running.append(value)
        mirror.append(value)
    for place, value, asked in changes:
        if mirror and place < len(mirror):
            running[place] = value
            mirror[place] = value
        else:
            running.append(value)
            mirror.append(value)
        if asked:
            assert same(running.total(), sum(mirror))
            assert same(running.added(), plain(mirror))
    assert same(running.total(), sum(mirror))
    assert same(running.added(), plain(mirror))


@pytest.mark.parametrize(
    "numbers",
    [[], [-0.0], [-0.0, -0.0], [1e16, 1.0, -1e16], [math.inf, -math.inf], [1e308, 1e308, -1e308]],
    ids=["none", "a negative zero", "negative zeros", "cancelling", "infinities", "overflow"],
)
def test_edges_sum_as_python_does(numbers):
    """Nothing sums to the int 0, as sum does; a lone negative zero to 0.0; a compensation that
    is not finite is left out, as sum leaves it."""
    running = RunningSum()
    for value in numbers:
        running.append(value)
    assert same(running.total(), sum(numbers))
    assert same(running.added(), plain(numbers))
